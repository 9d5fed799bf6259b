#!/usr/bin/python3
"""PyJWT's own key set client against `serve`: jwt.PyJWKClient fetches
/.well-known/jwks.json over HTTP, picks the key a token's kid names, and
verifies the tokens `issue` signs under EdDSA, ES256 and RS256 keys made by
`keys generate --alg`; a token of another key is refused, and an HS256 key
publishes nothing. The same claims signed by
another key under the kid of the published one are refused.
Run as: pyjwt_jwks_client.py PATH-TO-quorvane-auth
"""

import os
import sys

import jwt
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "serve"))
import serve_common  # noqa: E402  (after the path it is found on)
from serve_common import ServeTestCase, make_key  # noqa: E402

OTHER_KEYS = {
    "EdDSA": Ed25519PrivateKey.generate,
    "ES256": lambda: ec.generate_private_key(ec.SECP256R1()),
    "RS256": lambda: rsa.generate_private_key(public_exponent=65537, key_size=2048),
}


class JwksClientTest(ServeTestCase):
    def test_pyjwk_client_verifies_issued_tokens(self):
        for alg in ("EdDSA", "ES256", "RS256"):
            with self.subTest(alg):
                key_file = make_key(self.folder, alg)
                server = self.start(key_file=key_file)
                token = self.token("-u", "grace", "--aud", "orders-api", key_file=key_file)
                client = jwt.PyJWKClient(server.url("/.well-known/jwks.json"), cache_keys=False)
                signing_key = client.get_signing_key_from_jwt(token)
                self.assertEqual(signing_key.key_id, jwt.get_unverified_header(token)["kid"])
                claims = jwt.decode(token, signing_key.key, algorithms=[alg], audience="orders-api")
                self.assertEqual(claims["sub"], "grace")
                # The same claims signed by another key under the same kid are refused.
                forged = jwt.encode(jwt.decode(token, options={"verify_signature": False}), OTHER_KEYS[alg](),
                                    algorithm=alg, headers={"kid": signing_key.key_id})
                with self.assertRaises(jwt.InvalidSignatureError):
                    jwt.decode(forged, client.get_signing_key_from_jwt(forged).key, algorithms=[alg],
                               audience="orders-api")
                self.assertEqual(server.terminate(), 0)

    def test_a_token_of_another_key_is_refused(self):
        server = self.start()
        other = make_key(self.folder, "ES256")
        token = self.token("-u", "mallory", key_file=other)
        client = jwt.PyJWKClient(server.url("/.well-known/jwks.json"))
        with self.assertRaises(jwt.PyJWKClientError):
            client.get_signing_key_from_jwt(token)

    def test_an_hs256_key_publishes_no_key_set(self):
        server = self.start(key_file=make_key(self.folder, "HS256"))
        token = self.token("-u", "heidi", key_file=server.key_file)
        client = jwt.PyJWKClient(server.url("/.well-known/jwks.json"))
        with self.assertRaises(jwt.PyJWKClientError):
            client.get_signing_key_from_jwt(token)
        self.assertEqual(server.get("/.well-known/jwks.json")[0], 404)


if __name__ == "__main__":
    serve_common.main()
