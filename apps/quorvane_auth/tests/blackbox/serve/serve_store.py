#!/usr/bin/python3
"""`serve` with a SQLite store: a revocation made by another process (the
`revoke` command) reaches /auth within a second, /token rotates the refresh
tokens /issue starts sessions with, and start-up says which store it uses,
or why it will not start with the one it is given.
Run as: serve_store.py PATH-TO-quorvane-auth
"""

import json
import os
import socket
import time

import serve_common
from serve_common import ServeTestCase, b64url_decode, metric, read_response, request_bytes

# The contract is 1 second; the rest is room for a loaded machine.
PICKED_UP_SECONDS = 2
REVOKED = 'Bearer error="invalid_token", error_description="The access token was revoked"'
FORM = {"Content-Type": "application/x-www-form-urlencoded"}


def claims_of(token):
    return json.loads(b64url_decode(token.split(".")[1]))


class ServeStoreTest(ServeTestCase):
    def setUp(self):
        super().setUp()
        self.store = "sqlite:" + os.path.join(self.folder, "store.sqlite")
        self.issue_socket = os.path.join(self.folder, "issue.sock")

    def start_with_store(self):
        server = self.start("--store", self.store, "--issue-listen", "unix:" + self.issue_socket,
                            "--issue-uid", str(os.getuid()))
        self.assertIn("Store: " + self.store + ";", server.stderr())
        return server

    def issue(self, subject="ada"):
        """A pair from POST /issue at the issue socket: a session of its own."""
        with socket.socket(socket.AF_UNIX) as connection:
            connection.settimeout(10)
            connection.connect(self.issue_socket)
            body = json.dumps({"sub": subject})
            connection.sendall(request_bytes("POST", "/issue", {"Content-Type": "application/json"}, body, close=True))
            response = read_response(connection)
        self.assertEqual(response.status, 200, response.body)
        return json.loads(response.body)

    def revoke_elsewhere(self, *options):
        result = serve_common.interop_common.run(["revoke", "--store", self.store, *options], key_file=self.key_file)
        self.assertEqual(result.returncode, 0, result.stderr)

    def assert_denied_soon(self, server, token):
        """/auth answers the token 200 until it is denied, within the contract."""
        deadline = time.monotonic() + PICKED_UP_SECONDS
        while True:
            status, headers, _ = server.get("/auth", {"Authorization": "Bearer " + token})
            if status == 401:
                self.assertEqual(headers.get("www-authenticate"), REVOKED)
                return
            self.assertEqual(status, 200)
            self.assertLess(time.monotonic(), deadline, f"not denied within {PICKED_UP_SECONDS} s")
            time.sleep(0.02)

    def test_a_revocation_made_by_another_process_reaches_auth_within_a_second(self):
        server = self.start_with_store()
        session = self.issue()
        signed_out = self.issue("bob")
        for pair in (session, signed_out):
            self.assertEqual(server.get("/auth", {"Authorization": "Bearer " + pair["access_token"]})[0], 200)
        sid = claims_of(session["access_token"])["sid"]
        self.assertEqual(claims_of(session["refresh_token"])["sid"], sid)

        self.revoke_elsewhere("--session", sid)
        self.assert_denied_soon(server, session["access_token"])
        self.revoke_elsewhere("--sub", "bob")
        self.assert_denied_soon(server, signed_out["access_token"])
        self.assertGreaterEqual(metric(server, "quorvane_auth_revocations_known"), 2)

    def test_token_rotates_and_revoke_ends_the_session(self):
        server = self.start_with_store()
        first = self.issue()
        status, _, body = server.get("/token", FORM, "POST", "grant_type=refresh_token&refresh_token="
                                     + first["refresh_token"])
        self.assertEqual(status, 200, body)
        second = json.loads(body)
        self.assertEqual(claims_of(second["refresh_token"])["sid"], claims_of(first["refresh_token"])["sid"])

        self.assertEqual(server.get("/revoke", FORM, "POST", "token=" + second["access_token"])[0], 400)
        self.assertEqual(server.get("/revoke", FORM, "POST", "token=" + second["refresh_token"])[0], 200)
        self.assert_denied_soon(server, second["access_token"])
        status, _, body = server.get("/token", FORM, "POST", "grant_type=refresh_token&refresh_token="
                                     + second["refresh_token"])
        self.assertEqual((status, json.loads(body)["error"]), (400, "invalid_grant"))

    def test_start_up_names_its_store_or_refuses_it(self):
        saved = os.environ.pop("STATE_DIRECTORY", None)
        self.addCleanup(lambda: saved is None or os.environ.__setitem__("STATE_DIRECTORY", saved))
        stateless = self.start()
        self.assertIn("Store: none: serve is stateless, and POST /token and POST /revoke answer 404",
                      stateless.stderr())
        self.assertEqual(stateless.get("/token", FORM, "POST", "grant_type=refresh_token")[0], 404)

        state = os.path.join(self.folder, "state")
        os.mkdir(state, 0o700)
        os.environ["STATE_DIRECTORY"] = state
        try:
            stateful = self.start()
        finally:
            del os.environ["STATE_DIRECTORY"]
        self.assertIn(f"Store: sqlite:{state}/store.sqlite;", stateful.stderr())

        shared = os.path.join(self.folder, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o770)
        cases = (
            ("a password in the URI", "postgresql://ada:hunter22@localhost/auth", 2),
            ("a folder its group may write", "sqlite:" + os.path.join(shared, "store.sqlite"), 2),
            ("a folder that is not there", "sqlite:" + os.path.join(self.folder, "none", "store.sqlite"), 1),
            ("no store at all", "mysql://localhost/auth", 2),
        )
        for what, setting, status in cases:
            with self.subTest(what):
                result = serve_common.interop_common.run(["serve", "--listen", "127.0.0.1:0", "--store", setting],
                                                         key_file=self.key_file)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertNotIn("hunter22", result.stderr)


if __name__ == "__main__":
    serve_common.main()
