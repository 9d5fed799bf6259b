#!/usr/bin/python3
"""Standard tokens against a verifier nobody here wrote: PyJWT.

Both directions: tokens quorvane-auth issues verify in PyJWT with only the
published key (EdDSA) or the shared k (HS256), and tokens PyJWT makes from
the same keys verify in `quorvane-auth verify`, while the forged ones are
refused. Run as: pyjwt_interop.py PATH-TO-quorvane-auth
"""

import json
import secrets
import tempfile
import time
import unittest

import jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import interop_common
from interop_common import b64url, b64url_decode, issue, refresh_mac_key, run, thumbprint


def eddsa_jwk():
    """A private Ed25519 JWK with its RFC 7638 thumbprint as kid, and its key."""
    private = Ed25519PrivateKey.generate()
    d = private.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                              serialization.NoEncryption())
    x = private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    jwk = {"kty": "OKP", "crv": "Ed25519", "d": b64url(d), "x": b64url(x)}
    jwk.update(kid=thumbprint(jwk), alg="EdDSA", use="sig")
    return jwk, private


def hs256_jwk():
    k = secrets.token_bytes(32)
    return {"kty": "oct", "k": b64url(k), "kid": b64url(secrets.token_bytes(16)), "alg": "HS256", "use": "sig"}, k


def public_jwks(jwk):
    public = {name: jwk[name] for name in ("kty", "crv", "x", "kid", "alg", "use")}
    return {"keys": [public]}


class WeIssuePyJwtVerifies(unittest.TestCase):
    def check_pair(self, jwk, verifying_key, algorithm):
        for options, ttl, iss, aud in [
            (["-u", "ada"], 86400, None, None),
            (["-u", "ada", "--ttl", "60", "--iss", "https://auth.example", "--aud", "api"], 60, "https://auth.example", "api"),
            (["--aud", "api", "--tenant-id", "acme", "-u", "zo\u00eb"], 86400, None, "api"),
        ]:
            with self.subTest(options=options):
                pair = issue(jwk, *options)
                self.assertEqual(pair["token_type"], "Bearer")
                self.assertEqual(pair["expires_in"], ttl)
                header = jwt.get_unverified_header(pair["access_token"])
                self.assertEqual(header, {"alg": algorithm, "typ": "JWT", "kid": jwk["kid"]})
                claims = jwt.decode(pair["access_token"], verifying_key, algorithms=[algorithm], audience=aud,
                                    issuer=iss, options={"require": ["exp", "iat", "jti", "sub"]})
                self.assertEqual(claims["exp"] - claims["iat"], ttl)
                self.assertEqual(len(b64url_decode(claims["jti"])), 16)
                self.assertEqual(list(claims)[:7], ["sub", "email", "role", "tenant_id", "iat", "exp", "jti"])
                if "--tenant-id" in options:
                    self.assertEqual(claims["tenant_id"], "acme")
                    self.assertEqual(claims["sub"], "zo\u00eb")
                # No verifier of access tokens accepts the refresh token.
                with self.assertRaises(jwt.InvalidTokenError):
                    jwt.decode(pair["refresh_token"], verifying_key, algorithms=[algorithm], audience=aud, issuer=iss)
                self.assertEqual(jwt.get_unverified_header(pair["refresh_token"]),
                                 {"alg": "HS256", "typ": "refresh+jwt", "kid": jwk["kid"]})

    def test_eddsa_tokens_verify_with_the_published_key_alone(self):
        jwk, _ = eddsa_jwk()
        published = run(["keys", "public"], jwk)
        jwks = json.loads(published.stdout) if published.returncode == 0 else public_jwks(jwk)
        self.assertNotIn("d", jwks["keys"][0])
        verifying_key = jwt.PyJWK(jwks["keys"][0]).key
        self.check_pair(jwk, verifying_key, "EdDSA")

    def test_hs256_tokens_verify_with_the_shared_k(self):
        jwk, k = hs256_jwk()
        self.check_pair(jwk, k, "HS256")


class PyJwtIssuesWeVerify(unittest.TestCase):
    def setUp(self):
        self.eddsa, self.private = eddsa_jwk()
        self.hs256, self.k = hs256_jwk()
        self.now = int(time.time())
        self.claims = {"sub": "svc-7", "email": "s@example.com", "role": "reader", "tenant_id": "t1",
                       "iat": self.now, "exp": self.now + 600}

    def verify(self, token, key, *options):
        return run(["verify", *options, token], key)

    def test_tokens_made_from_our_keys_verify(self):
        cases = [
            (jwt.encode(self.claims, self.private, algorithm="EdDSA", headers={"kid": self.eddsa["kid"]}), self.eddsa),
            (jwt.encode(self.claims, self.private, algorithm="EdDSA"), self.eddsa),  # no kid: one key
            (jwt.encode(self.claims, self.k, algorithm="HS256", headers={"kid": self.hs256["kid"]}), self.hs256),
            (jwt.encode(self.claims, self.k, algorithm="HS256"), self.hs256),
        ]
        for token, key in cases:
            with self.subTest(alg=key["alg"], header=jwt.get_unverified_header(token)):
                result = self.verify(token, key)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("Verified Subject: svc-7", result.stdout)
                self.assertIn("Verified Tenant : t1", result.stdout)
                as_json = self.verify(token, key, "--json")
                self.assertEqual(as_json.returncode, 0, as_json.stderr)
                self.assertEqual(json.loads(as_json.stdout), self.claims)

    def test_a_published_key_set_verifies_without_the_key_setting(self):
        token = jwt.encode({**self.claims, "aud": ["api", "web"], "iss": "https://idp"}, self.private,
                           algorithm="EdDSA", headers={"kid": self.eddsa["kid"]})
        with tempfile.NamedTemporaryFile("w", suffix=".json") as jwks:
            json.dump(public_jwks(self.eddsa), jwks)
            jwks.flush()
            result = run(["verify", "--jwks", jwks.name, "--aud", "web", "--iss", "https://idp", token],
                         key="not even read")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("Issuer          : https://idp", result.stdout)
            self.assertIn("Audience        : api, web", result.stdout)

        with tempfile.NamedTemporaryFile("w", suffix=".json") as private_set:
            json.dump({"keys": [self.eddsa]}, private_set)
            private_set.flush()
            result = run(["verify", "--jwks", private_set.name, token])
            self.assertEqual(result.returncode, 1)

    def test_only_exp_is_required_and_only_present_claims_are_shown(self):
        token = jwt.encode({"exp": self.now + 60}, self.k, algorithm="HS256")
        result = self.verify(token, self.hs256)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("Verified Subject", result.stdout)
        self.assertIn("Expires At", result.stdout)
        self.assertEqual(self.verify(jwt.encode({"sub": "x"}, self.k, algorithm="HS256"), self.hs256).returncode, 1)

    def test_forged_and_out_of_window_tokens_are_refused(self):
        public_raw = b64url_decode(self.eddsa["x"])
        good = jwt.encode(self.claims, self.private, algorithm="EdDSA", headers={"kid": self.eddsa["kid"]})
        header, payload, signature = good.split(".")
        tampered_payload = b64url(json.dumps({**self.claims, "role": "admin"}, separators=(",", ":")).encode())
        kid = {"kid": self.eddsa["kid"]}
        cases = {
            "tampered": (f"{header}.{tampered_payload}.{signature}", []),
            "expired": (jwt.encode({**self.claims, "exp": self.now - 5}, self.private, "EdDSA", kid), []),
            "not yet valid": (jwt.encode({**self.claims, "nbf": self.now + 300}, self.private, "EdDSA", kid), []),
            "wrong audience": (jwt.encode({**self.claims, "aud": "other"}, self.private, "EdDSA", kid), ["--aud", "api"]),
            "audience unchecked": (jwt.encode({**self.claims, "aud": "api"}, self.private, "EdDSA", kid), []),
            "audience missing": (good, ["--aud", "api"]),
            "wrong issuer": (jwt.encode({**self.claims, "iss": "evil"}, self.private, "EdDSA", kid), ["--iss", "good"]),
            "alg none": (jwt.encode(self.claims, None, algorithm="none"), []),
            "alg none with kid": (jwt.encode(self.claims, None, algorithm="none", headers=kid), []),
            "algorithm confusion": (jwt.encode(self.claims, public_raw, algorithm="HS256", headers=kid), []),
            "algorithm confusion without kid": (jwt.encode(self.claims, public_raw, algorithm="HS256"), []),
            "unknown kid": (jwt.encode(self.claims, self.private, "EdDSA", {"kid": "nobody"}), []),
            "other key": (jwt.encode(self.claims, Ed25519PrivateKey.generate(), "EdDSA", kid), []),
        }
        for name, (token, options) in cases.items():
            with self.subTest(name):
                result = self.verify(token, self.eddsa, *options)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertTrue(result.stderr.startswith("Error: "), result.stderr)
        # The same token within its leeway.
        late = jwt.encode({**self.claims, "exp": self.now - 5}, self.private, "EdDSA", kid)
        self.assertEqual(self.verify(late, self.eddsa, "--leeway", "120").returncode, 0)


class MediaTypesAndNumericDates(unittest.TestCase):
    """RFC 7515 section 4.1.9 (a typ without "/" is "application/" + typ) and
    RFC 7519 section 2 (a NumericDate is any JSON number), both ways."""

    def setUp(self):
        self.eddsa, self.private = eddsa_jwk()
        self.hs256, self.k = hs256_jwk()
        self.now = int(time.time())
        self.claims = {"sub": "svc-7", "email": "s@example.com", "role": "reader", "tenant_id": "t1"}

    def test_pyjwt_tokens_with_media_type_typ_and_fractional_dates_verify(self):
        kid = {"kid": self.eddsa["kid"]}
        cases = [
            ({"typ": "application/at+jwt"}, {"exp": self.now + 600.5}),
            ({"typ": "application/jwt"}, {"exp": self.now + 600.0, "iat": self.now - 0.25}),
            ({"typ": "AT+JWT"}, {"exp": 1e16, "nbf": self.now - 30.5}),  # json writes 1e+16
        ]
        for header, times in cases:
            claims = {**self.claims, **times}
            token = jwt.encode(claims, self.private, algorithm="EdDSA", headers={**kid, **header})
            with self.subTest(header=jwt.get_unverified_header(token), times=times):
                jwt.decode(token, self.private.public_key(), algorithms=["EdDSA"])  # PyJWT takes it too
                result = run(["verify", "--json", token], self.eddsa)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(json.loads(result.stdout), claims)

    def test_out_of_window_fractional_dates_are_refused_by_both(self):
        kid = {"kid": self.eddsa["kid"]}
        for times in ({"exp": self.now - 0.5}, {"exp": self.now + 600, "nbf": self.now + 30.5}):
            token = jwt.encode({**self.claims, **times}, self.private, algorithm="EdDSA", headers=kid)
            with self.subTest(times=times):
                with self.assertRaises(jwt.InvalidTokenError):
                    jwt.decode(token, self.private.public_key(), algorithms=["EdDSA"])
                result = run(["verify", token], self.eddsa)
                self.assertEqual(result.returncode, 1, result.stdout)
        # The media type is not any type.
        token = jwt.encode({**self.claims, "exp": self.now + 600}, self.private, algorithm="EdDSA",
                           headers={**kid, "typ": "application/jose"})
        self.assertEqual(run(["verify", token], self.eddsa).returncode, 1)

    def test_refresh_takes_a_pyjwt_refresh_token_and_pyjwt_takes_what_it_issues(self):
        mac_key = refresh_mac_key(self.k)
        exp = self.now + 3600.75
        for typ in ("application/refresh+jwt", "Refresh+JWT"):
            with self.subTest(typ=typ):
                presented = jwt.encode({**self.claims, "iat": self.now, "exp": exp, "jti": "j"}, mac_key,
                                       algorithm="HS256", headers={"typ": typ, "kid": self.hs256["kid"]})
                result = run(["refresh", "--json", presented], self.hs256)
                self.assertEqual(result.returncode, 0, result.stderr)
                pair = json.loads(result.stdout)
                access = jwt.decode(pair["access_token"], self.k, algorithms=["HS256"])
                self.assertEqual(access["sub"], "svc-7")
                renewed = jwt.decode(pair["refresh_token"], mac_key, algorithms=["HS256"])
                self.assertEqual(renewed["exp"], int(exp))  # its second: never later than the first token
                self.assertEqual(jwt.get_unverified_header(pair["refresh_token"])["typ"], "refresh+jwt")


class CommandLineWithStandardTokens(unittest.TestCase):
    LEGACY_KEY = "6b" * 32

    def test_standard_options_fail_with_a_legacy_key_after_the_banner(self):
        for args in (["issue", "--ttl", "60"], ["issue", "--tenant-id", "x"], ["issue", "--json", "--aud", "a"],
                     ["verify", "--leeway", "5", "x.y"], ["verify", "--iss", "i", "x.y"]):
            with self.subTest(args=args):
                result = run(args, self.LEGACY_KEY)
                self.assertEqual(result.returncode, 1)
                self.assertIn("need a JWK key", result.stderr)
                self.assertNotIn("Access Token", result.stdout)

    def test_out_of_range_values_are_usage_errors(self):
        jwk, _ = hs256_jwk()
        for args in (["issue", "--ttl", "0"], ["issue", "--ttl", "31536001"], ["issue", "--ttl", "-5"],
                     ["verify", "--leeway", "3601", "x"], ["verify", "--leeway", "x", "y"]):
            with self.subTest(args=args):
                self.assertEqual(run(args, jwk).returncode, 2)
        self.assertEqual(run(["issue", "--json", "-u", "ada", "--ttl", "31536000"], jwk).returncode, 0)

    def test_each_key_refuses_the_other_format_clearly(self):
        jwk, _ = hs256_jwk()
        legacy = issue(self.LEGACY_KEY)["access_token"]
        standard = issue(jwk, "-u", "ada")["access_token"]
        result = run(["verify", legacy], jwk)
        self.assertEqual(result.returncode, 1)
        self.assertIn("legacy token", result.stderr)
        result = run(["verify", standard], self.LEGACY_KEY)
        self.assertEqual(result.returncode, 1)
        self.assertIn("Invalid token structure", result.stderr)

    def test_human_output_shows_the_real_lifetime_and_benchmark_runs(self):
        jwk, _ = eddsa_jwk()
        result = run(["issue", "-u", "ada", "--ttl", "5400"], jwk)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Expires In    : 5400 seconds (90m)", result.stdout)
        result = run(["benchmark", "-i", "20"], jwk)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Operations Completed : 20 token issue + verify cycles", result.stdout)


if __name__ == "__main__":
    interop_common.main(verbosity=2)
