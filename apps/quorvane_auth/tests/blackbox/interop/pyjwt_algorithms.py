#!/usr/bin/python3
"""RSA and ECDSA keys, and the claims beyond the program's own, against PyJWT.

Both directions. Tokens quorvane-auth issues under keys of `keys generate
--alg EdDSA|HS256|RS256|ES256`, with custom claims, a scope, a not-before time
and several audiences, verify in PyJWT with nothing but the set `keys public`
prints (or an HMAC key's k), and so do their refresh tokens under the key
derived from the private key. Tokens PyJWT makes with RSA and P-256 keys of
python3-cryptography (RS256, PS256, ES256) verify in `quorvane-auth verify
--jwks FILE` with their claims unchanged, while the forged ones, the ones no
key of the set may verify and the ones of another issuer are refused.
Every token made here goes to PyJWT first, so that a verdict of ours that
differs from PyJWT's is one this program means to reach.
Run as: pyjwt_algorithms.py PATH-TO-quorvane-auth
"""

import functools
import hashlib
import hmac
import json
import os
import secrets
import tempfile
import time
import unittest

import jwt
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

import interop_common
from interop_common import b64url, b64url_decode, issue, refresh_mac_key, run, thumbprint

# The algorithm a key verifies when it names none.
DEFAULT_ALGORITHM = {"RSA": "RS256", "EC": "ES256", "OKP": "EdDSA", "oct": "HS256"}
PRIVATE_MEMBERS = ("d", "p", "q", "dp", "dq", "qi", "oth", "k")


def algorithm_of(jwk) -> str:
    return jwk.get("alg", DEFAULT_ALGORITHM[jwk["kty"]])


def compact(value) -> str:
    return json.dumps(value, separators=(",", ":"))


def payload_text(token) -> str:
    return b64url_decode(token.split(".")[1]).decode()


def pyjwt_decode(token, jwks, **checks):
    """PyJWT's verdict as a careful service reaches it: the key the token's kid
    names (without a kid, the one key of the set for the token's algorithm),
    and that key's algorithm alone, whatever the header says."""
    header = jwt.get_unverified_header(token)
    if "kid" in header:
        fits = [jwk for jwk in jwks["keys"] if jwk.get("kid") == header["kid"]]
    else:
        fits = [jwk for jwk in jwks["keys"] if algorithm_of(jwk) == header.get("alg")]
    if len(fits) != 1:
        raise jwt.InvalidTokenError("no one key of the set is the token's")
    return jwt.decode(token, jwt.PyJWK(fits[0]).key, algorithms=[algorithm_of(fits[0])], **checks)


# Keys of python3-cryptography. RSA keys take a while to make: each is made
# once per run, by its name.
@functools.cache
def rsa_key(name, bits):
    return rsa.generate_private_key(public_exponent=65537, key_size=bits)


@functools.cache
def p256_key(name):
    return ec.generate_private_key(ec.SECP256R1())


def uint(value, size=None) -> str:
    """A base64urlUInt (RFC 7518 section 2): big-endian, as short as the value
    unless a size is given."""
    return b64url(value.to_bytes(size or max(1, (value.bit_length() + 7) // 8), "big"))


def public_jwk(private, kid=None, **members):
    numbers = private.public_key().public_numbers()
    if isinstance(private, rsa.RSAPrivateKey):
        jwk = {"kty": "RSA", "n": uint(numbers.n), "e": uint(numbers.e)}
    else:
        jwk = {"kty": "EC", "crv": "P-256", "x": uint(numbers.x, 32), "y": uint(numbers.y, 32)}
    if kid is not None:
        jwk["kid"] = kid
    return {**jwk, **members}


def rsa_private_members(private):
    numbers = private.private_numbers()
    return {"d": uint(numbers.d), "p": uint(numbers.p), "q": uint(numbers.q), "dp": uint(numbers.dmp1),
            "dq": uint(numbers.dmq1), "qi": uint(numbers.iqmp)}


def hand_signed(header, claims, sign) -> str:
    """A token PyJWT would not make: `sign` takes the signing input's bytes."""
    signing_input = f"{b64url(compact(header).encode())}.{b64url(compact(claims).encode())}"
    return f"{signing_input}.{b64url(sign(signing_input.encode()))}"


def resigned(token, sign) -> str:
    """The token's header and claims under another signature."""
    signing_input = token.rsplit(".", 1)[0]
    return f"{signing_input}.{b64url(sign(signing_input.encode()))}"


# PyJWT's signers: one key per algorithm, so that a token without kid names
# its key by its algorithm alone. The P-256 key says what it is for.
def signers():
    rsa_2048, rsa_3072, p256 = rsa_key("signer", 2048), rsa_key("signer", 3072), p256_key("signer")
    return {
        "RS256": (rsa_2048, public_jwk(rsa_2048, "rsa-2048")),
        "PS256": (rsa_3072, public_jwk(rsa_3072, "rsa-3072-pss", alg="PS256")),
        "ES256": (p256, public_jwk(p256, "p-256", use="sig")),
    }


# Claims of every JSON kind, in an order no sorting gives, a number no double
# holds and a text with an escape.
CUSTOM_CLAIMS = {"plan": "pro", "name": "zo\u00eb \"q\"", "limits": {"rps": 5, "burst": [1, 2.5], "a": {}},
                 "tags": ["b", 1, None, [True]], "seats": 12, "ratio": 0.25, "big": 2**53 + 1, "beta": True,
                 "trial": False, "note": None}


class PyJwtIssuesWeVerify(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.signers = signers()
        self.published = {"keys": [jwk for _, jwk in self.signers.values()]}
        self.now = int(time.time())
        self.full = {"iss": "https://idp.example", "sub": "svc-7", "aud": ["api", "web"], "iat": self.now,
                     "nbf": self.now - 60, "exp": self.now + 600, "scope": "read write", **CUSTOM_CLAIMS}
        self.least = {"sub": "svc-8", "exp": self.now + 600}

    def tearDown(self):
        self.folder.cleanup()

    def write_set(self, keys, name="jwks.json"):
        path = os.path.join(self.folder.name, name)
        with open(path, "w") as out:
            json.dump({"keys": keys}, out)
        return path

    def token(self, algorithm, claims, kid=True, signer=None, header=None):
        private, jwk = self.signers[algorithm]
        headers = {**({"kid": jwk["kid"]} if kid else {}), **(header or {})}
        return jwt.encode(claims, signer or private, algorithm=algorithm, headers=headers or None)

    def verify(self, token, jwks, *options):
        """`verify --json` of the token on standard input, each of `jwks` a --jwks."""
        args = ["verify", "--json"]
        for key_set in [jwks] if isinstance(jwks, str) else jwks:
            args += ["--jwks", key_set]
        return run([*args, *options], stdin=token + "\n")

    def assert_refused(self, result, code=None):
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertTrue(result.stderr.startswith("Error: "), result.stderr)
        verdict = json.loads(result.stdout)
        self.assertFalse(verdict["verified"])
        if code is not None:
            self.assertEqual(verdict["error"]["code"], code, verdict)

    def assert_claims_unchanged(self, shown, claims):
        """The claims as given, the custom ones in their order and with their
        objects' members in theirs."""
        self.assertEqual(shown, claims)
        custom = [name for name in claims if name in CUSTOM_CLAIMS]
        self.assertEqual([name for name in shown if name in CUSTOM_CLAIMS], custom)
        for name in custom:
            self.assertEqual(compact(shown[name]), compact(claims[name]), name)

    def test_rs256_ps256_and_es256_tokens_verify_with_their_claims(self):
        path = self.write_set(self.published["keys"])
        cases = [
            ("RS256", True, self.full, ["--aud", "web", "--scope", "read"]),
            ("RS256", False, self.full, ["--aud", "other", "--aud", "api", "--scope", "write", "--scope", "read"]),
            ("PS256", True, self.full, ["--aud", "api", "--iss", "https://idp.example", "--scope", "write"]),
            ("PS256", False, self.least, []),
            ("ES256", True, self.full, ["--aud", "web", "--scope", "read"]),
            ("ES256", False, self.least, []),
        ]
        for algorithm, kid, claims, options in cases:
            token = self.token(algorithm, claims, kid)
            with self.subTest(header=jwt.get_unverified_header(token), options=options):
                audience = "api" if "aud" in claims else None
                self.assertEqual(pyjwt_decode(token, self.published, audience=audience), claims)
                result = self.verify(token, path, *options)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assert_claims_unchanged(json.loads(result.stdout), claims)
        # decode shows them as they are too.
        result = run(["decode", "--json"], stdin=self.token("ES256", self.full) + "\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_claims_unchanged(json.loads(result.stdout)["claims"], self.full)

    def test_audience_scope_and_issuer_checks_refuse_what_the_token_lacks(self):
        path = self.write_set(self.published["keys"])
        full, least = self.token("ES256", self.full), self.token("ES256", self.least)
        cases = [
            (full, ["--aud", "other"], "wrong_audience"),
            (full, ["--aud", "other", "--aud", "more"], "wrong_audience"),
            (full, ["--aud", "web", "--iss", "https://other.example"], "wrong_issuer"),
            (full, ["--aud", "web", "--scope", "admin"], "insufficient_scope"),
            (full, ["--aud", "web", "--scope", "read", "--scope", "admin"], "insufficient_scope"),
            (full, ["--aud", "web", "--scope", "rea"], "insufficient_scope"),
            (least, ["--scope", "read"], "insufficient_scope"),
        ]
        for token, options, code in cases:
            with self.subTest(claims=payload_text(token), options=options):
                self.assertEqual(pyjwt_decode(token, self.published, audience="api" if token == full else None),
                                 json.loads(payload_text(token)))
                self.assert_refused(self.verify(token, path, *options), code)

    def test_forged_tokens_and_keys_that_may_not_verify_them_are_refused(self):
        rs, ps, es = (self.token(algorithm, self.full) for algorithm in ("RS256", "PS256", "ES256"))
        rsa_2048, rsa_jwk = self.signers["RS256"]
        p256, p256_jwk = self.signers["ES256"]
        rsa_1024 = rsa_key("weak", 1024)
        weak_jwk = public_jwk(rsa_1024, "rsa-1024")
        rsa_unnamed = public_jwk(rsa_2048, "rsa-2048")  # no alg: RS256 alone
        pem = rsa_2048.public_key().public_bytes(serialization.Encoding.PEM,
                                                 serialization.PublicFormat.SubjectPublicKeyInfo)
        jwk_text = compact(rsa_jwk).encode()
        stranger = p256_key("other")

        def tampered(token):
            header, _, signature = token.split(".")
            return f"{header}.{b64url(compact({**self.full, 'scope': 'admin'}).encode())}.{signature}"

        def hs256(secret, kid=True):
            header = {"alg": "HS256", "typ": "JWT", **({"kid": rsa_jwk["kid"]} if kid else {})}
            return hand_signed(header, self.full, lambda data: hmac.new(secret, data, hashlib.sha256).digest())

        def der(data):
            return p256.sign(data, ec.ECDSA(hashes.SHA256()))

        main_set = self.published["keys"]
        # name: (token, the set, what PyJWT says, our error code). PyJWT takes
        # some of them: there the key set itself is what this program refuses.
        cases = {
            "RS256 tampered": (tampered(rs), main_set, False, "bad_signature"),
            "PS256 tampered": (tampered(ps), main_set, False, "bad_signature"),
            "ES256 tampered": (tampered(es), main_set, False, "bad_signature"),
            "RS256 of another key": (self.token("RS256", self.full, signer=rsa_key("other", 2048)), main_set,
                                     False, "bad_signature"),
            "PS256 of another key": (self.token("PS256", self.full, signer=rsa_2048), main_set, False,
                                     "bad_signature"),
            "ES256 of another key": (self.token("ES256", self.full, signer=stranger), main_set, False,
                                     "bad_signature"),
            "ES256 signature in DER": (resigned(es, der), main_set, False, "bad_signature"),
            "ES256 r = s = 0": (resigned(es, lambda data: bytes(64)), main_set, False, "bad_signature"),
            "ES256 r = s = 0 without kid": (resigned(self.token("ES256", self.full, kid=False), lambda data: bytes(64)),
                                            main_set, False, "bad_signature"),
            "RSA key of 1024 bits": (jwt.encode(self.full, rsa_1024, "RS256", {"kid": "rsa-1024"}), [weak_jwk],
                                     True, "key_setting"),
            "RSA key of 1024 bits beside good ones": (jwt.encode(self.full, rsa_1024, "RS256", {"kid": "rsa-1024"}),
                                                      [*main_set, weak_jwk], True, None),
            "HS256 keyed with the PEM": (hs256(pem), main_set, False, "unknown_key"),
            "HS256 keyed with the PEM without kid": (hs256(pem, kid=False), main_set, False, "unknown_key"),
            "HS256 keyed with the JWK text": (hs256(jwk_text), main_set, False, "unknown_key"),
            "HS256 keyed with the JWK text without kid": (hs256(jwk_text, kid=False), main_set, False, "unknown_key"),
            "alg none": (jwt.encode(self.full, None, "none", {"kid": rsa_jwk["kid"]}), main_set, False,
                         "bad_signature"),
            "alg none without kid": (jwt.encode(self.full, None, "none"), main_set, False, "bad_signature"),
            "PS256 under an RSA key without alg": (jwt.encode(self.full, rsa_2048, "PS256", {"kid": "rsa-2048"}),
                                                   [rsa_unnamed], False, "unknown_key"),
            "PS256 without kid under an RSA key without alg": (jwt.encode(self.full, rsa_2048, "PS256"),
                                                               [rsa_unnamed], False, "unknown_key"),
            "RS256 under a PS256 key": (self.token("RS256", self.full, signer=rsa_key("signer", 3072),
                                                   header={"kid": "rsa-3072-pss"}), main_set, False, "unknown_key"),
            "ES256 under an RSA key's kid": (jwt.encode(self.full, p256, "ES256", {"kid": "rsa-2048"}), main_set,
                                             False, "unknown_key"),
            # Keys a token names or carries are never fetched or used.
            "ES256 of the key in its jwk": (self.token("ES256", self.full, signer=stranger,
                                                       header={"jwk": public_jwk(stranger)}), main_set, False, None),
            "ES256 of the key at its jku and x5u": (self.token("ES256", self.full, kid=False, signer=stranger,
                                                               header={"jku": "https://127.0.0.1:1/jwks.json",
                                                                       "x5u": "https://127.0.0.1:1/key.pem"}),
                                                    main_set, False, None),
        }
        for name, (token, keys, pyjwt_takes, code) in cases.items():
            with self.subTest(name):
                if pyjwt_takes:
                    pyjwt_decode(token, {"keys": keys}, audience="api")
                else:
                    with self.assertRaises(jwt.InvalidTokenError):
                        pyjwt_decode(token, {"keys": keys}, audience="api")
                self.assert_refused(self.verify(token, self.write_set(keys), "--aud", "api"), code)

    def test_a_published_set_with_a_private_member_is_refused(self):
        rsa_2048, rsa_jwk = self.signers["RS256"]
        p256, p256_jwk = self.signers["ES256"]
        extra = {**rsa_private_members(rsa_2048), "oth": [{"r": uint(7), "d": uint(3), "t": uint(5)}],
                 "k": b64url(secrets.token_bytes(32))}
        rs, es = self.token("RS256", self.least), self.token("ES256", self.least)
        for token, key in ((rs, rsa_jwk), (es, p256_jwk)):
            self.assertEqual(pyjwt_decode(token, {"keys": [key]}), self.least)
            result = self.verify(token, self.write_set([key]))  # the set without them
            self.assertEqual(result.returncode, 0, result.stderr)
        cases = [(rs, {**rsa_jwk, name: extra[name]}, name) for name in PRIVATE_MEMBERS]
        cases.append((es, {**p256_jwk, "d": uint(p256.private_numbers().private_value, 32)}, "d"))
        for token, key, member in cases:
            with self.subTest(kty=key["kty"], member=member):
                self.assert_refused(self.verify(token, self.write_set([key])), "key_setting")

    def test_keys_verify_only_the_tokens_of_the_issuer_they_are_bound_to(self):
        sets = {"https://a.example": [self.signers["RS256"][1]], "https://b.example": [self.signers["ES256"][1]]}
        bound = [f"{issuer}={self.write_set(keys, f'set-{index}.json')}"
                 for index, (issuer, keys) in enumerate(sets.items())]
        cases = [
            ("RS256", "https://a.example", True),
            ("ES256", "https://b.example", True),
            ("RS256", "https://b.example", False),  # a key of a's set
            ("ES256", "https://a.example", False),
            ("RS256", "https://a.example/", False),  # another issuer, however alike
            ("RS256", "https://c.example", False),  # bound to no set
            ("RS256", None, False),
        ]
        for algorithm, issuer, verifies in cases:
            for kid in (True, False):
                claims = {**self.least, **({"iss": issuer} if issuer else {})}
                token = self.token(algorithm, claims, kid)
                with self.subTest(algorithm=algorithm, iss=issuer, kid=kid):
                    if verifies:
                        self.assertEqual(pyjwt_decode(token, {"keys": sets[issuer]}, issuer=issuer), claims)
                    elif issuer in sets:
                        with self.assertRaises(jwt.InvalidTokenError):
                            pyjwt_decode(token, {"keys": sets[issuer]}, issuer=issuer)
                    result = self.verify(token, bound)
                    if verifies:
                        self.assertEqual(result.returncode, 0, result.stderr)
                        self.assertEqual(json.loads(result.stdout), claims)
                    else:
                        self.assert_refused(result)


# The options of one issue with everything this suite checks but a not-before
# time, and the custom claims they make, in their order.
ISSUE_OPTIONS = ["-u", "alice", "--iss", "https://auth.example", "--aud", "api", "--aud", "web", "--scope",
                 "read write", "--ttl", "15m", "--claim", "plan=pro", "--claim",
                 "motto=a=b c \u00e9", "--claim-json", 'limits={"rps":5,"burst":[1,2.5],"a":{}}', "--claim-json",
                 'tags=["b",1,null,[true]]', "--claim-json", "seats=12", "--claim-json", "beta=true", "--claim-json",
                 "note=null"]
ISSUED_CUSTOM_CLAIMS = {"plan": "pro", "motto": "a=b c \u00e9", "limits": {"rps": 5, "burst": [1, 2.5], "a": {}},
                        "tags": ["b", 1, None, [True]], "seats": 12, "beta": True, "note": None}


@functools.cache
def our_key(algorithm):
    """A private JWK of `keys generate`, one per algorithm and run."""
    result = run(["keys", "generate", "--alg", algorithm])
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def our_secret(key) -> bytes:
    """The bytes the refresh key is derived from: "d" (for RSA as long as "n") or "k"."""
    if key["kty"] == "oct":
        return b64url_decode(key["k"])
    d = b64url_decode(key["d"])
    size = len(b64url_decode(key["n"])) if key["kty"] == "RSA" else 32
    return d.rjust(size, b"\0")


class WeIssuePyJwtVerifies(unittest.TestCase):
    # Signature sizes in bytes; an RSA key is 3072 bits unless asked otherwise.
    SIGNATURE_SIZES = {"EdDSA": 64, "HS256": 32, "RS256": 384, "ES256": 64}

    def verifying_key(self, key):
        """The key PyJWT verifies with: from the set `keys public` prints, or an HMAC key's k."""
        if key["kty"] == "oct":
            return b64url_decode(key["k"])
        result = run(["keys", "public"], key)
        self.assertEqual(result.returncode, 0, result.stderr)
        published = json.loads(result.stdout)["keys"]
        self.assertEqual(len(published), 1)
        self.assertFalse(set(PRIVATE_MEMBERS) & set(published[0]), published[0])
        self.assertEqual(published[0]["kid"], key["kid"])
        self.assertEqual(published[0]["kid"], thumbprint(published[0]))
        self.assertEqual(algorithm_of(published[0]), key["alg"])
        return jwt.PyJWK(published[0]).key

    def test_our_tokens_with_every_claim_form_verify_in_pyjwt(self):
        for algorithm, signature_size in self.SIGNATURE_SIZES.items():
            with self.subTest(algorithm):
                key = our_key(algorithm)
                self.assertEqual(key["alg"], algorithm)
                verifying_key = self.verifying_key(key)
                pair = issue(key, *ISSUE_OPTIONS, "--not-before", "30s")
                access = pair["access_token"]
                self.assertEqual(jwt.get_unverified_header(access), {"alg": algorithm, "typ": "JWT", "kid": key["kid"]})
                self.assertEqual(len(b64url_decode(access.split(".")[2])), signature_size)
                checks = {"algorithms": [algorithm], "audience": "web", "issuer": "https://auth.example",
                          "options": {"require": ["exp", "iat", "nbf", "jti", "sub"]}}
                with self.assertRaises(jwt.ImmatureSignatureError):
                    jwt.decode(access, verifying_key, **checks)
                claims = jwt.decode(access, verifying_key, leeway=60, **checks)
                self.assertEqual((claims["sub"], claims["aud"], claims["scope"]),
                                 ("alice", ["api", "web"], "read write"))
                self.assertEqual((claims["nbf"] - claims["iat"], claims["exp"] - claims["iat"]), (30, 900))
                self.assertEqual(pair["expires_in"], 900)
                # The custom claims come last, in their order and with their bytes.
                self.assertEqual(list(claims)[-len(ISSUED_CUSTOM_CLAIMS):], list(ISSUED_CUSTOM_CLAIMS))
                self.assertEqual({name: claims[name] for name in ISSUED_CUSTOM_CLAIMS}, ISSUED_CUSTOM_CLAIMS)
                written = json.dumps(ISSUED_CUSTOM_CLAIMS, separators=(",", ":"), ensure_ascii=False)
                self.assertTrue(payload_text(access).endswith("," + written[1:]), payload_text(access))

                # The refresh token, under the key derived from the private key,
                # carries them all, and the same nbf: no refresh makes a token
                # valid sooner.
                mac_key = refresh_mac_key(our_secret(key))
                refresh = pair["refresh_token"]
                self.assertEqual(jwt.get_unverified_header(refresh), {"alg": "HS256", "typ": "refresh+jwt",
                                                                      "kid": key["kid"]})
                with self.assertRaises(jwt.ImmatureSignatureError):
                    jwt.decode(refresh, mac_key, algorithms=["HS256"], audience="api")
                carried = jwt.decode(refresh, mac_key, algorithms=["HS256"], audience="api", leeway=60)
                self.assertEqual((carried["aud"], carried["scope"], carried["nbf"]),
                                 (["api", "web"], "read write", claims["nbf"]))
                self.assertEqual({name: carried[name] for name in ISSUED_CUSTOM_CLAIMS}, ISSUED_CUSTOM_CLAIMS)
                result = run(["refresh", "--json"], key, stdin=refresh + "\n")
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertEqual(json.loads(result.stdout)["error"]["code"], "not_yet_valid")

                # `refresh` of a pair without nbf issues them all again.
                pair = issue(key, *ISSUE_OPTIONS)
                result = run(["refresh", "--json"], key, stdin=pair["refresh_token"] + "\n")
                self.assertEqual(result.returncode, 0, result.stderr)
                renewed = jwt.decode(json.loads(result.stdout)["access_token"], verifying_key,
                                     **(checks | {"options": {"require": ["exp", "iat", "jti", "sub"]}}))
                self.assertNotIn("nbf", renewed)
                self.assertEqual((renewed["sub"], renewed["aud"], renewed["scope"]), ("alice", ["api", "web"],
                                                                                     "read write"))
                self.assertEqual(list(renewed)[-len(ISSUED_CUSTOM_CLAIMS):], list(ISSUED_CUSTOM_CLAIMS))
                self.assertEqual({name: renewed[name] for name in ISSUED_CUSTOM_CLAIMS}, ISSUED_CUSTOM_CLAIMS)

    def test_claims_from_a_file_and_from_standard_input(self):
        key = our_key("ES256")
        verifying_key = self.verifying_key(key)
        text = '{"org":{"id":7,"units":["x","y"]},"flags":[true,false,null],"level":2.50,"label":"\u00e9t\u00e9"}'
        with tempfile.NamedTemporaryFile("w", encoding="utf-8", suffix=".json") as claims_file:
            claims_file.write(text)
            claims_file.flush()
            for source, stdin in ((claims_file.name, None), ("-", text)):
                with self.subTest(source=source):
                    access = issue(key, "-u", "ada", "--claims", source, stdin=stdin)["access_token"]
                    claims = jwt.decode(access, verifying_key, algorithms=["ES256"])
                    self.assertEqual({name: claims[name] for name in json.loads(text)}, json.loads(text))
                    self.assertTrue(payload_text(access).endswith("," + text[1:]), payload_text(access))

    def test_rotations_to_other_algorithms_keep_every_token_verifiable(self):
        # EdDSA signs, then ES256, then RS256: one published set of three key
        # types verifies the tokens of each, in PyJWT and in ours.
        with tempfile.TemporaryDirectory() as folder:
            key_file, jwks_file = os.path.join(folder, "keys.json"), os.path.join(folder, "jwks.json")
            made = run(["keys", "generate", "--out", key_file])
            self.assertEqual(made.returncode, 0, made.stderr)
            tokens = [issue(None, "-u", "ada", "--aud", "api", key_file=key_file)["access_token"]]
            for algorithm in ("ES256", "RS256", "EdDSA"):
                rotated = run(["keys", "rotate", "--file", key_file, "--alg", algorithm])
                self.assertEqual(rotated.returncode, 0, rotated.stderr)
                tokens.append(issue(None, "-u", "ada", "--aud", "api", key_file=key_file)["access_token"])
            self.assertEqual([jwt.get_unverified_header(token)["alg"] for token in tokens],
                             ["EdDSA", "EdDSA", "ES256", "RS256"])
            published = run(["keys", "public"], key_file=key_file)
            self.assertEqual(published.returncode, 0, published.stderr)
            jwks = json.loads(published.stdout)
            with open(jwks_file, "w") as out:
                out.write(published.stdout)
            for token in tokens:
                with self.subTest(header=jwt.get_unverified_header(token)):
                    pyjwt_decode(token, jwks, audience="api")
                    result = run(["verify", "--jwks", jwks_file, "--aud", "api"], stdin=token + "\n")
                    self.assertEqual(result.returncode, 0, result.stderr)

    def test_es256_signatures_are_32_and_32_bytes(self):
        # One in 128 has an r or an s below 2^248, whose first byte is zero:
        # written shorter, PyJWT would refuse it.
        key = our_key("ES256")
        verifying_key = self.verifying_key(key)
        for _ in range(50):
            access = issue(key, "-u", "ada")["access_token"]
            self.assertEqual(len(b64url_decode(access.split(".")[2])), 64)
            jwt.decode(access, verifying_key, algorithms=["ES256"])


if __name__ == "__main__":
    interop_common.main(verbosity=2)
