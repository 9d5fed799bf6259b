"""Stores that cannot serve: a setting that is refused or names nothing, a
SQLite file that is read-only or corrupted, a PostgreSQL server that
goes away while `serve` and the commands use it and then comes back, and a
subject that no store keeps. The commands fail with a message and status 1
(2 for a setting refused); serve answers 503 at its store-backed endpoints,
keeps /auth on its last list for --store-stale seconds, then answers 503
there too, and recovers once the server is back.
"""

import json
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import unittest

import store_common  # first: it puts serve_common on the path
import serve_common  # noqa: E402
from serve_common import read_response, request_bytes  # noqa: E402
from store_common import auth_status, for_each_backend

# The user that runs the commands whose store it cannot write: root writes
# any file whatever its mode.
UNPRIVILEGED_USER = "quorvane-test"
# serve's --store-stale in the outage: short, but longer than stopping the
# server takes.
STALE_SECONDS = 4
# How long serve may take to see the server back and reload its list.
RECOVERY_SECONDS = 30


def assert_failed_with_message(test, result, status=1, secret=None):
    """`result` ended with `status` and an "Error: " line that names the
    store, and never repeats `secret`."""
    test.assertEqual(result.returncode, status, f"{result.args}: {result.stdout} {result.stderr}")
    test.assertIn("Error: ", result.stderr)
    test.assertIn("store", result.stderr.lower(), result.stderr)
    if secret is not None:
        test.assertNotIn(secret, result.stderr + result.stdout)


class BadSetting(unittest.TestCase):
    def test_a_setting_refused_or_naming_nothing_fails_with_a_message(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        key_file = serve_common.make_key(folder.name)
        missing = os.path.join(folder.name, "missing")
        cases = [
            # (setting, status, a text the message must not hold)
            ("mysql://localhost/quorvane", 2, None),
            ("sqlite:", 2, None),
            ("postgresql://quorvane:hunter2@localhost/quorvane", 2, "hunter2"),
            ("postgresql://db.example.com/quorvane", 2, None),
            (f"postgresql:///quorvane?host={missing}", 1, None),
            (f"sqlite:{missing}/store.db", 1, None),
        ]
        for setting, status, secret in cases:
            for args in (["sessions", "--sub", "alice"], ["revoke", "--sub", "alice"], ["store", "prune"]):
                with self.subTest(setting=setting, command=args[0]):
                    result = store_common.run(args, setting, key_file)
                    assert_failed_with_message(self, result, status, secret)


@for_each_backend("sqlite")
class BadSqliteFile:
    def test_a_read_only_store_fails_the_commands_that_write_with_a_message(self):
        user = pwd.getpwnam(UNPRIVILEGED_USER)
        pair = self.issue("alice")
        path = self.store.removeprefix("sqlite:")
        # A copy of the program in the store's folder: the build's may lie
        # where the user cannot reach it (under /root).
        program = os.path.join(self.folder, "quorvane-auth")
        shutil.copy2(store_common.program(), program)
        for name in (self.folder, self.key_file, path, program):
            os.chown(name, user.pw_uid, user.pw_gid)
        os.chmod(path, 0o400)
        for args in (["refresh", "--json", pair["refresh_token"]], ["revoke", "--sub", "alice"]):
            with self.subTest(command=args[0]):
                result = subprocess.run(
                    ["runuser", "-u", UNPRIVILEGED_USER, "--", program, *args],
                    env=store_common.environment(self.store, self.key_file), capture_output=True, text=True,
                    timeout=store_common.COMMAND_SECONDS)
                assert_failed_with_message(self, result)

    def test_a_corrupted_store_fails_every_command_with_a_message(self):
        pair = self.issue("alice")
        path = self.store.removeprefix("sqlite:")
        size = os.path.getsize(path)
        cases = [
            ("garbage", lambda file: file.write(os.urandom(size))),
            # The header and first page kept: SQLite opens it, then finds
            # the rest unreadable.
            ("pages zeroed", lambda file: (file.seek(4096), file.write(bytes(max(size - 4096, 4096))))),
        ]
        pristine = os.path.join(self.folder, "pristine.db")
        shutil.copy2(path, pristine)
        for name, corrupt in cases:
            with self.subTest(case=name):
                shutil.copy2(pristine, path)
                with open(path, "r+b") as file:
                    corrupt(file)
                for args in (["refresh", pair["refresh_token"]], ["verify", pair["access_token"]],
                             ["sessions", "--sub", "alice"], ["revoke", "--sub", "alice"]):
                    result = self.run_program(*args)
                    self.assertNotEqual(result.returncode, 0, f"{args[0]} passed on a {name} store")
                    assert_failed_with_message(self, result)


@for_each_backend("postgresql")
class PostgresqlOutage:
    def test_the_server_going_away_and_coming_back(self):
        server = self.serve("--store-stale", str(STALE_SECONDS))
        first = self.issue("alice")
        status, pair = store_common.refresh_at(server, first["refresh_token"])
        self.assertEqual(status, 200)
        self.assertEqual(auth_status(server, pair["access_token"]), 200)
        # A session revoked before the outage stays refused by the last list.
        revoked = self.issue("bob")
        self.assertEqual(self.run_program("revoke", revoked["refresh_token"]).returncode, 0)
        self.assertIsNotNone(store_common.wait_until(lambda: auth_status(server, revoked["access_token"]) == 401, 5))

        self.postgres.stop()
        # The commands fail, and say it is the store.
        for args in (["refresh", pair["refresh_token"]], ["verify", pair["access_token"]],
                     ["sessions", "--sub", "alice"], ["revoke", "--sub", "alice"]):
            with self.subTest(command=args[0]):
                assert_failed_with_message(self, self.run_program(*args))
        # serve: the store's endpoints answer 503; /auth verifies with the
        # list it has, for --store-stale after its last sync.
        self.assertEqual(store_common.refresh_at(server, pair["refresh_token"])[0], 503)
        self.assertEqual(store_common.post_form(server, "/revoke", {"token": pair["refresh_token"]})[0], 503)
        self.assertEqual(auth_status(server, pair["access_token"]), 200,
                         "/auth stopped verifying as soon as the store went away")
        self.assertEqual(auth_status(server, revoked["access_token"]), 401,
                         "/auth forgot its revocation list when the store went away")
        self.assertIsNotNone(
            store_common.wait_until(lambda: auth_status(server, pair["access_token"]) == 503, STALE_SECONDS + 5),
            f"/auth kept verifying with a list older than --store-stale {STALE_SECONDS}: {server.stderr()}")
        self.assertTrue(server.alive())

        self.postgres.start()
        self.assertIsNotNone(
            store_common.wait_until(lambda: auth_status(server, pair["access_token"]) == 200, RECOVERY_SECONDS),
            f"/auth did not recover once the store was back: {server.stderr()}")
        self.assertEqual(auth_status(server, revoked["access_token"]), 401,
                         "/auth forgot a revocation when it reloaded its list")
        # Nothing was rotated while the store was away: the token refreshes.
        status, renewed = store_common.refresh_at(server, pair["refresh_token"])
        self.assertEqual(status, 200, f"POST /token did not recover: {server.stderr()}")
        self.assertTrue(self.verifies(renewed["access_token"]))
        # And a revocation made now reaches /auth again.
        result = self.run_program("revoke", "--sub", "alice")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsNotNone(
            store_common.wait_until(lambda: auth_status(server, renewed["access_token"]) == 401, 5),
            "after recovering, serve no longer follows the store's revocations")


@for_each_backend()
class TextsTheStoreCannotKeep:
    def test_a_sub_holding_a_nul_byte_starts_no_session(self):
        # PostgreSQL would keep "alice\0x" as alice: her session to list and sign out.
        issue_socket = os.path.join(self.folder, "issue.sock")
        server = self.serve("--issue-listen", "unix:" + issue_socket, "--issue-uid", str(os.getuid()))
        with socket.socket(socket.AF_UNIX) as connection:
            connection.settimeout(store_common.COMMAND_SECONDS)
            connection.connect(issue_socket)
            body = json.dumps({"sub": "alice\u0000x"})
            connection.sendall(request_bytes("POST", "/issue", {"Content-Type": "application/json"}, body, close=True))
            response = read_response(connection)
        # The client's request is refused: never a 5xx for what a client sent.
        self.assertEqual(response.status, 400, "a pair went out for a session the store did not keep, or a 5xx")
        self.assertNotIn(b"access_token", response.body)
        self.assertEqual(self.sessions("alice"), [])
        self.assertIn("cannot keep the sub given: it holds a NUL byte", server.stderr())
        self.assertTrue(server.alive())


if __name__ == "__main__":
    store_common.main()
