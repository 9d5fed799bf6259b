#!/usr/bin/python3
"""`keys rotate` on the key file of a running `serve`: within 2 seconds the
published key set holds the new key under a new ETag, and a token of the
new signer verifies at /auth, without a restart. SIGHUP rereads the file at
once; a file that no longer reads keeps the keys before it.
Run as: rotation_while_serving.py PATH-TO-quorvane-auth
"""

import signal
import time

import jwt

import serve_common
from serve_common import ServeTestCase, jwks, metric

# The contract is 2 seconds; the rest is room for a loaded machine.
PICKED_UP_SECONDS = 3
RELOADS = "quorvane_auth_key_reloads_total"


def kids(key_set):
    return [key["kid"] for key in key_set["keys"]]


class RotationWhileServingTest(ServeTestCase):
    def rotate(self):
        result = serve_common.interop_common.run(["keys", "rotate", "--file", self.key_file, "--keep", "1"])
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.strip()

    def wait_for_kid(self, server, kid, seconds=PICKED_UP_SECONDS):
        deadline = time.monotonic() + seconds
        while True:
            status, headers, key_set = jwks(server)
            self.assertEqual(status, 200)
            if kid in kids(key_set):
                return headers["etag"], key_set
            self.assertLess(time.monotonic(), deadline, f"{kid} not published within {seconds} s")
            time.sleep(0.05)

    def assert_verifies(self, server, token, subject):
        status, headers, _ = server.get("/auth", {"Authorization": "Bearer " + token})
        self.assertEqual((status, headers.get("x-auth-subject")), (200, subject))

    def test_a_rotation_is_served_and_used_without_a_restart(self):
        server = self.start()
        first_token = self.token("-u", "before")
        status, headers, key_set = jwks(server)
        self.assertEqual(status, 200)
        first_etag = headers["etag"]
        (first_kid,) = kids(key_set)
        self.assertEqual(server.get("/.well-known/jwks.json", {"If-None-Match": first_etag})[0], 304)

        # The first rotation publishes the key that signs next.
        next_kid = self.rotate()
        second_etag, key_set = self.wait_for_kid(server, next_kid)
        self.assertNotEqual(second_etag, first_etag)
        self.assertEqual(kids(key_set), [first_kid, next_kid])
        self.assertEqual(server.get("/.well-known/jwks.json", {"If-None-Match": first_etag})[0], 200)
        self.assertEqual(server.get("/.well-known/jwks.json", {"If-None-Match": second_etag})[0], 304)

        # The second makes it the signer: its tokens verify, and so do the
        # first key's while it stays in the set.
        after_kid = self.rotate()
        self.wait_for_kid(server, after_kid)
        second_token = self.token("-u", "after")
        self.assertEqual(jwt.get_unverified_header(second_token)["kid"], next_kid)
        self.assert_verifies(server, second_token, "after")
        self.assert_verifies(server, first_token, "before")

        # The third drops the first key (--keep 1): its tokens are refused,
        # even the one /auth verified (and cached) before.
        dropped_kid = self.rotate()
        self.wait_for_kid(server, dropped_kid)
        status, headers, _ = server.get("/auth", {"Authorization": "Bearer " + first_token})
        self.assertEqual(status, 401)
        self.assertIn('error="invalid_token"', headers["www-authenticate"])
        self.assert_verifies(server, second_token, "after")

    def test_sighup_rereads_the_key_file_at_once(self):
        server = self.start()
        before = metric(server, RELOADS)
        # Nothing changed, so nothing but the signal reloads.
        server.process.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + PICKED_UP_SECONDS
        while metric(server, RELOADS) == before:
            self.assertLess(time.monotonic(), deadline, "SIGHUP did not reload the keys")
            time.sleep(0.05)
        self.assertTrue(server.alive())
        next_kid = self.rotate()
        server.process.send_signal(signal.SIGHUP)
        self.wait_for_kid(server, next_kid)

    def test_a_key_file_that_no_longer_reads_keeps_the_keys_before_it(self):
        server = self.start()
        token = self.token("-u", "kept")
        _, headers, key_set = jwks(server)
        failures = metric(server, "quorvane_auth_key_reload_failures_total")
        with open(self.key_file, "w") as file:
            file.write('{"kty":"OKP","crv":"Ed25519","d":"broken"}\n')
        server.process.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + PICKED_UP_SECONDS
        while metric(server, "quorvane_auth_key_reload_failures_total") == failures:
            self.assertLess(time.monotonic(), deadline, "the broken key file was not reported")
            time.sleep(0.05)
        status, headers_after, key_set_after = jwks(server)
        self.assertEqual((status, headers_after["etag"], key_set_after), (200, headers["etag"], key_set))
        self.assert_verifies(server, token, "kept")
        self.assertNotIn("broken", server.stderr())


if __name__ == "__main__":
    serve_common.main()
