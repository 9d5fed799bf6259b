"""What a new user runs first, run as written against the built program:
`make run` without ARGS (scripts/quick-start.sh) and the README's examples
of the store and of POST /issue, taken from README.md itself so that the
text and the program cannot drift apart. Everything happens in a temporary folder that stands in
for the user's home. Run as SCRIPT PATH-TO-quorvane-auth SOURCE-DIR [TEST...]."""

import base64
import http.client
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

PROGRAM = None
SOURCE = None


def readme_block(section, language="sh", holding=""):
    """The first LANGUAGE code block of the README's section SECTION (a
    level-2 heading) that holds HOLDING, as written."""
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    start = text.find("\n## " + section + "\n")
    assert start >= 0, f"the README has no section '{section}'"
    end = text.find("\n## ", start + 1)
    for block in re.finditer(r"^```" + language + r"\n(.*?)^```$", text[start:end], re.DOTALL | re.MULTILINE):
        if holding in block.group(1):
            return block.group(1)
    raise AssertionError(f"the README's section '{section}' has no {language} block holding {holding!r}")


def claims_of(token):
    """The claims of a JWT, unverified."""
    payload = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))


def user_environment(home):
    """A user with nothing set: none of the caller's QUORVANE_ settings, the
    built program first on the PATH under its installed name."""
    environment = {name: value for name, value in os.environ.items()
                   if not name.startswith(("QUORVANE_", "PG"))}
    environment.update(HOME=home, NO_COLOR="1", LC_ALL="C.UTF-8",
                       PATH=os.path.dirname(PROGRAM) + ":/usr/bin:/bin")
    return environment


class Temporary(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quorvane-readme-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)


class QuickStart(Temporary):
    """`make run` without ARGS: a key made once under build/ with the
    program's own `keys generate`, then an EdDSA token issued and verified
    with it; with ARGS, the program with those arguments as before."""

    def quick_start(self, **settings):
        environment = user_environment(self.tmp)
        # A caller's own key and store are left out, not mixed in.
        environment.update(settings)
        return subprocess.run([os.path.join(SOURCE, "scripts", "quick-start.sh"), PROGRAM, "build/quick-start.jwk"],
                              cwd=self.tmp, env=environment, capture_output=True, text=True, timeout=30)

    def test_makes_the_key_once_and_issues_and_verifies_an_eddsa_token(self):
        first = self.quick_start(QUORVANE_SIGNING_KEY="not a key", QUORVANE_STORE="sqlite:/nonexistent/store.db")
        self.assertEqual(first.returncode, 0, first.stdout + first.stderr)
        key_path = os.path.join(self.tmp, "build", "quick-start.jwk")
        made = os.lstat(key_path)
        self.assertTrue(stat.S_ISREG(made.st_mode))
        self.assertEqual(stat.S_IMODE(made.st_mode), 0o600)
        with open(key_path) as key_file:
            key = json.load(key_file)
        self.assertEqual((key["kty"], key["crv"], key["alg"]), ("OKP", "Ed25519", "EdDSA"))
        self.assertIn("keys generate --out build/quick-start.jwk", first.stdout)
        self.assertIn("Signature and expiry verified locally.", first.stdout)
        self.assertNotIn(key["d"], first.stdout + first.stderr)

        token = re.search(r"^Access token: (\S+)$", first.stdout, re.MULTILINE).group(1)
        header = json.loads(base64.urlsafe_b64decode(token.split(".")[0] + "=="))
        self.assertEqual((header["alg"], header["kid"]), ("EdDSA", key["kid"]))
        self.assertIn("Verified Subject: alice", first.stdout)
        self.assertIn("--alg legacy", first.stdout)

        second = self.quick_start()
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        self.assertIn("made by an earlier make run", second.stdout)
        kept = os.lstat(key_path)
        self.assertEqual((kept.st_ino, kept.st_mtime_ns, stat.S_IMODE(kept.st_mode)),
                         (made.st_ino, made.st_mtime_ns, 0o600))
        with open(key_path) as key_file:
            self.assertEqual(json.load(key_file), key)

    def test_make_run_runs_the_quick_start_without_args_and_the_program_with_them(self):
        # As a user's shell runs make: a make above this test (make sanitize
        # runs the suite with PRESET=sanitizers) would pass its variables on.
        environment = {name: value for name, value in os.environ.items()
                       if name not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES", "PRESET", "ARGS")}

        def recipe(*arguments):
            shown = subprocess.run(["make", "--no-print-directory", "-n", "-C", SOURCE, "run", *arguments],
                                   capture_output=True, text=True, timeout=30, env=environment)
            self.assertEqual(shown.returncode, 0, shown.stderr)
            return shown.stdout.strip().splitlines()[-1]

        program = "build/release/apps/quorvane_auth/quorvane-auth"
        self.assertEqual(recipe(), f"scripts/quick-start.sh {program} build/quick-start.jwk")
        self.assertEqual(recipe("ARGS=issue -u alice --claim tags=a,b"), f"{program} issue -u alice --claim tags=a,b")


class StoreExample(Temporary):
    """The README's example of the store, on SQLite, run as written."""

    def test_the_readme_store_example_runs_as_written(self):
        script = readme_block("Sign-out, sessions and the store")
        ran = subprocess.run(["/bin/bash", "-euo", "pipefail", "-c", script], cwd=self.tmp,
                             env=user_environment(self.tmp), capture_output=True, text=True, timeout=30)
        self.assertEqual(ran.returncode, 0, f"{script}\n{ran.stdout}{ran.stderr}")
        for line in ("is at schema version 1.", "Live sessions of alice of every tenant: 1",
                     "Revoked this access token", "Revoked the session of this refresh token",
                     "Revoked session ", "Signed out everywhere: alice", "Removed from the store"):
            self.assertIn(line, ran.stdout)
        store = os.path.join(self.tmp, ".local", "state", "quorvane", "store.db")
        self.assertEqual(stat.S_IMODE(os.stat(store).st_mode), 0o600)


class UnixConnection(http.client.HTTPConnection):
    """HTTP over the unix socket at PATH."""

    def __init__(self, path):
        super().__init__("localhost", timeout=10)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.path)


class IssueExample(Temporary):
    """The README's request to POST /issue, sent as written to a `serve`
    started here, on a unix socket in the temporary folder."""

    def start_serve(self):
        key = os.path.join(self.tmp, "key.jwk")
        made = subprocess.run([PROGRAM, "keys", "generate", "--out", key], capture_output=True, text=True, timeout=30)
        self.assertEqual(made.returncode, 0, made.stderr)
        environment = user_environment(self.tmp)
        environment.pop("STATE_DIRECTORY", None)
        environment["QUORVANE_SIGNING_KEY_FILE"] = key
        self.socket = os.path.join(self.tmp, "issue.sock")
        log = open(os.path.join(self.tmp, "serve.log"), "w+")
        self.addCleanup(log.close)
        serve = subprocess.Popen([PROGRAM, "serve", "--listen", "127.0.0.1:0", "--iss", "https://auth.example",
                                  "--issue-listen", "unix:" + self.socket, "--issue-uid", str(os.getuid())],
                                 stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=environment)

        def stop():
            serve.terminate()
            try:
                serve.wait(timeout=10)
            except subprocess.TimeoutExpired:
                serve.kill()
                serve.wait()
        self.addCleanup(stop)
        deadline = time.monotonic() + 15
        while True:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
                try:
                    probe.connect(self.socket)
                    return
                except OSError:
                    pass
            if serve.poll() is not None or time.monotonic() > deadline:
                log.seek(0)
                self.fail("serve did not accept on its issue socket: " + log.read())
            time.sleep(0.05)

    def test_the_readme_issue_request_gets_a_pair_with_its_claims(self):
        example = readme_block("Serving proxies and services: `serve`", holding="http://localhost/issue")
        body = re.search(r" -d '([^']*)'", example).group(1)
        answered = re.search(r"^# (\{.*\})$", example, re.MULTILINE).group(1)
        self.start_serve()
        connection = UnixConnection(self.socket)
        self.addCleanup(connection.close)
        connection.request("POST", "/issue", body=body, headers={"Content-Type": "application/json"})
        response = connection.getresponse()
        text = response.read()
        self.assertEqual(response.status, 200, text)
        self.assertEqual(response.getheader("Cache-Control"), "no-store")
        pair = json.loads(text)
        # The answer's members, in the order the README shows them.
        self.assertEqual(list(pair), re.findall(r'"(\w+)":', answered))
        asked = json.loads(body)
        self.assertEqual((pair["token_type"], pair["expires_in"]), ("Bearer", asked["ttl"]))
        claims = claims_of(pair["access_token"])
        self.assertEqual(claims["exp"] - claims["iat"], asked["ttl"])
        self.assertEqual(claims["iss"], "https://auth.example")
        for name in ("sub", "email", "role", "tenant_id", "scope"):
            self.assertEqual(claims[name], asked[name], name)
        self.assertIn(claims["aud"], (asked["aud"], asked["aud"][0]))
        for name, value in asked["claims"].items():
            self.assertEqual(claims[name], value, name)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    SOURCE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
