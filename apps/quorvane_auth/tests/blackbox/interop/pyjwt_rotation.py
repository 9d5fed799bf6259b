#!/usr/bin/python3
"""Key rotation against a verifier nobody here wrote: PyJWT.

Services cache the published key set. After each `keys rotate` the set
published by `keys public` must already hold the key that will sign next, so
that a token signed after the next rotation verifies under the set fetched
before it; a token of a retired key verifies while its key stays in the set,
and is refused once `--keep` has dropped it. `quorvane-auth verify`, with the
published set or with the private one, must agree with PyJWT throughout.
Run as: pyjwt_rotation.py PATH-TO-quorvane-auth
"""

import json
import os
import tempfile
import unittest

import jwt

import interop_common
from interop_common import run


def pyjwt_verifies(jwks, token):
    """PyJWT's verdict, the way a service verifies: the key the token's kid names."""
    keys = jwt.PyJWKSet.from_dict(jwks)
    kid = jwt.get_unverified_header(token)["kid"]
    try:
        key = keys[kid]
    except KeyError:
        return False
    try:
        jwt.decode(token, key.key, algorithms=["EdDSA"], audience="api")
        return True
    except jwt.InvalidTokenError:
        return False


class RotationTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.key_file = os.path.join(self.folder.name, "keys.json")
        made = run(["keys", "generate", "--out", self.key_file])
        self.assertEqual(made.returncode, 0, made.stderr)

    def tearDown(self):
        self.folder.cleanup()

    def rotate(self, *options):
        result = run(["keys", "rotate", "--file", self.key_file, *options])
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.strip()

    def published(self):
        result = run(["keys", "public"], key_file=self.key_file)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def token(self):
        result = run(["issue", "--json", "-u", "ada", "--aud", "api"], key_file=self.key_file)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)["access_token"]

    def we_verify(self, jwks, token):
        """quorvane-auth's verdicts, with the published set and with the private one."""
        path = os.path.join(self.folder.name, "jwks.json")
        with open(path, "w") as out:
            json.dump(jwks, out)
        published = run(["verify", "--json", "--jwks", path, "--aud", "api"], stdin=token + "\n").returncode == 0
        private = run(["verify", "--json", "--aud", "api"], key_file=self.key_file, stdin=token + "\n").returncode == 0
        return published, private

    def assert_verdict(self, jwks, token, expected):
        self.assertEqual(pyjwt_verifies(jwks, token), expected)
        self.assertEqual(self.we_verify(jwks, token), (expected, expected))

    def test_old_and_new_keys_verify_until_the_old_one_is_dropped(self):
        first = self.token()
        first_kid = jwt.get_unverified_header(first)["kid"]

        # The next key is published, the first one still signs.
        next_kid = self.rotate("--keep", "1")
        cached = self.published()
        self.assertEqual([key["kid"] for key in cached["keys"]], [first_kid, next_kid])
        self.assertEqual(jwt.get_unverified_header(self.token())["kid"], first_kid)

        # The next key signs: a service that still has the set fetched before
        # this rotation verifies its tokens, and the first key's.
        after_kid = self.rotate("--keep", "1")
        second = self.token()
        self.assertEqual(jwt.get_unverified_header(second)["kid"], next_kid)
        for jwks in (cached, self.published()):
            self.assert_verdict(jwks, first, True)
            self.assert_verdict(jwks, second, True)
        self.assertEqual([key["kid"] for key in self.published()["keys"]], [next_kid, after_kid, first_kid])

        # One more rotation with --keep 1 drops the first key: its tokens are
        # refused everywhere, the second key's still verify.
        self.rotate("--keep", "1")
        current = self.published()
        self.assertNotIn(first_kid, [key["kid"] for key in current["keys"]])
        self.assert_verdict(current, first, False)
        self.assert_verdict(current, second, True)
        # Not under any key of the set either, whatever the kid says.
        for key in jwt.PyJWKSet.from_dict(current).keys:
            with self.assertRaises(jwt.InvalidTokenError):
                jwt.decode(first, key.key, algorithms=["EdDSA"], audience="api")


if __name__ == "__main__":
    interop_common.main()
