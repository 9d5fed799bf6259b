"""Revocations as every verifier sees them: `revoke --sub` (every tenant, or
one), `revoke` of a refresh token and POST /revoke at one server, each
followed by `verify` and by the `serve` instances on the store (two sharing
PostgreSQL, one on SQLite), which must refuse what it names within a second
of it (their verified-token caches included) and nothing else. A token of a
later second than a sign-out passes, unless its session was one the sign-out
ended: then it is refused whatever clock wrote its iat.
"""

import base64
import hashlib
import hmac
import json
import math
import time

import store_common
from store_common import auth_status, for_each_backend, serve_common

# A revocation made anywhere takes effect in every serve instance within a
# second; the slack is the test's own polling on a busy machine.
REVOCATION_SECONDS = 1.0
POLL_SLACK_SECONDS = 0.5


@for_each_backend()
class Revocation:
    def setUp(self):
        super().setUp()
        count = 2 if self.backend == "postgresql" else 1
        self.servers = [self.serve() for _ in range(count)]
        self.delays = []  # from each revocation to a server following it, in seconds
        self.addCleanup(lambda: print(f"\n{self.backend}: serve followed revocations within "
                                      f"{max(self.delays, default=0):.3f} s"))

    def tokens(self, prefix):
        """Pairs of three subjects' families: two of `prefix`-alice in the
        default tenant (one refreshed: its first access token and its
        second), one of hers in tenant "other", one of `prefix`-bob."""
        alice, bob = f"{prefix}-alice", f"{prefix}-bob"
        first = self.issue(alice)
        status, refreshed, err = self.refresh(first["refresh_token"])
        self.assertEqual(status, 0, err)
        return {
            "alice": [first, refreshed, self.issue(alice)],
            "alice-other": [self.issue(alice, "--tenant-id", "other")],
            "bob": [self.issue(bob)],
        }

    def revoke_and_check(self, revoke, denied, passing):
        """Runs `revoke` (a function of no arguments that revokes), then
        waits for each server to refuse the access tokens of `denied` and
        still pass those of `passing`, each asked before (so that it caches
        them); then `verify` agrees, and the denied families refresh no more."""
        for server in self.servers:
            for pair in denied + passing:
                self.assertEqual(auth_status(server, pair["access_token"]), 200)
        revoke()
        revoked_at = time.monotonic()
        expected = [401] * len(denied) + [200] * len(passing)
        for index, server in enumerate(self.servers):
            def statuses():
                return [auth_status(server, pair["access_token"]) for pair in denied + passing]
            settled_at = store_common.wait_until(lambda: statuses() == expected,
                                                 REVOCATION_SECONDS + POLL_SLACK_SECONDS)
            self.assertIsNotNone(settled_at, f"serve #{index} answered {statuses()} to the tokens revoked and "
                                             f"those not, {REVOCATION_SECONDS} s after the revocation, where "
                                             f"{expected} was due: {server.stderr()}")
            self.delays.append(settled_at - revoked_at)
        for pair in denied:
            self.assertFalse(self.verifies(pair["access_token"]), "verify passed a revoked token")
        for pair in passing:
            self.assertTrue(self.verifies(pair["access_token"]), "verify refused a token nobody revoked")
        for pair in denied:
            self.assertEqual(self.refresh(pair["refresh_token"])[0], 1, "a revoked session refreshed")
        return revoked_at

    def test_sign_out_everywhere_refuses_every_earlier_token_and_none_of_a_later_second(self):
        cases = [
            # (revoke's options after --sub, the groups it denies, those it leaves)
            ([], ["alice", "alice-other"], ["bob"]),
            (["--tenant-id", "other"], ["alice-other"], ["alice", "bob"]),
        ]
        for number, (options, denied, passing) in enumerate(cases):
            with self.subTest(options=options):
                prefix = f"signout{number}"
                tokens = self.tokens(prefix)

                def sign_out():
                    result = self.run_program("revoke", "--sub", f"{prefix}-alice", *options)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    # The mark is the store's second, no later than now.
                    sign_out.second = math.floor(time.time())

                self.revoke_and_check(sign_out, [pair for group in denied for pair in tokens[group]],
                                      [pair for group in passing for pair in tokens[group]])
                self.assertEqual(self.sessions(f"{prefix}-alice", *(options or [])), [])

                # A token of a later second than the mark passes everywhere.
                time.sleep(max(0.0, sign_out.second + 1 - time.time()) + 0.01)
                later = self.issue(f"{prefix}-alice", *options)
                self.assertTrue(self.verifies(later["access_token"]))
                for server in self.servers:
                    self.assertEqual(auth_status(server, later["access_token"]), 200)
                status, renewed, err = self.refresh(later["refresh_token"])
                self.assertEqual(status, 0, f"a session started after the sign-out does not refresh: {err}")
                self.assertTrue(self.verifies(renewed["access_token"]))

    def test_sign_out_refuses_its_sessions_tokens_whatever_clock_issued_them(self):
        """An instance whose clock runs ahead writes an iat later than the
        store's mark: the token is refused by its session all the same. The
        key is HS256 here, so that the test can sign such a token itself."""
        self.key_file = serve_common.make_key(self.folder, "HS256")
        servers = [self.serve() for _ in self.servers]
        with open(self.key_file, encoding="utf-8") as key:
            secret = serve_common.b64url_decode(json.load(key)["k"])

        def ahead(token, seconds):
            header = token.split(".")[0]
            moved = store_common.claims_of(token)
            moved["iat"] += seconds
            body = base64.urlsafe_b64encode(json.dumps(moved, separators=(",", ":")).encode()).rstrip(b"=")
            signed = f"{header}.{body.decode()}".encode()
            signature = base64.urlsafe_b64encode(hmac.new(secret, signed, hashlib.sha256).digest()).rstrip(b"=")
            return f"{signed.decode()}.{signature.decode()}"

        issued = self.issue("skewed-alice")
        forged = {"access_token": ahead(issued["access_token"], 600), "refresh_token": issued["refresh_token"]}
        # Without --iss, the sign-out covers her tokens of every issuer.
        of_issuer = self.issue("skewed-alice", "--iss", "https://issuer.test")
        bystander = self.issue("skewed-bob")
        self.servers = servers

        def sign_out():
            result = self.run_program("revoke", "--sub", "skewed-alice")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn(", every issuer: 2 sessions revoked, ", result.stdout)

        self.revoke_and_check(sign_out, [forged, issued, of_issuer], [bystander])

    def test_a_revoked_refresh_token_ends_its_session_everywhere(self):
        tokens = self.tokens("session")
        alice = tokens["alice"]
        # `revoke` of the refresh token at the command line, and POST
        # /revoke at the first server: the session of each, no other.
        cases = [
            ("revoke", alice[1], [alice[0], alice[1]], [alice[2], tokens["bob"][0]]),
            ("POST /revoke", alice[2], [alice[2]], tokens["alice-other"] + tokens["bob"]),
        ]
        for how, pair, denied, passing in cases:
            with self.subTest(how=how):
                def revoke():
                    if how == "revoke":
                        result = self.run_program("revoke", pair["refresh_token"])
                        self.assertEqual(result.returncode, 0, result.stderr)
                    else:
                        status, _ = store_common.post_form(self.servers[0], "/revoke",
                                                           {"token": pair["refresh_token"]})
                        self.assertEqual(status, 200)

                self.revoke_and_check(revoke, denied, passing)


if __name__ == "__main__":
    store_common.main()
