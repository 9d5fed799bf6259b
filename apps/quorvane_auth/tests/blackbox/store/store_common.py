"""What the black-box tests of the store share: the built program run with a
store (a SQLite file in the test's folder, or a database of a throw-away
PostgreSQL cluster), tokens issued with a family and read back, `serve`
instances on that store, and processes that are always stopped.

Each script is run as SCRIPT PATH-TO-quorvane-auth and ends with
store_common.main(). The cluster comes from tests/support/temp_postgres.py;
serve and raw HTTP from tests/blackbox/serve/serve_common.py.
"""

import contextlib
import ctypes
import itertools
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "serve"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import serve_common  # noqa: E402  (after the path it is found on)
import temp_postgres  # noqa: E402

# How long one command may take before the test gives up on it.
COMMAND_SECONDS = 30
# The backends every test runs against.
BACKENDS = ("sqlite", "postgresql")

DATABASE_NUMBERS = itertools.count()


def program():
    return serve_common.program()


def b64url_json(part):
    return json.loads(serve_common.b64url_decode(part))


def claims_of(token):
    """The claims of a JWS, unverified: for the test's own bookkeeping."""
    return b64url_json(token.split(".")[1])


def environment(store, key_file):
    env = {name: value for name, value in os.environ.items() if not name.startswith(("QUORVANE_", "PG"))}
    env["NO_COLOR"] = "1"
    if key_file is not None:
        env["QUORVANE_SIGNING_KEY_FILE"] = key_file
    if store is not None:
        env["QUORVANE_STORE"] = store
    return env


def run(args, store, key_file, stdin=None, timeout=COMMAND_SECONDS):
    """The program with `args`, QUORVANE_STORE set to `store` (none when
    None) and the key in `key_file`, as a finished process (text)."""
    return subprocess.run([program(), *args], env=environment(store, key_file), input=stdin, capture_output=True,
                          text=True, timeout=timeout)


LIBC = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def die_with_the_test():
    """In a child before it runs the program: SIGKILL once the test is gone,
    should a timeout kill the test before its cleanups run."""
    LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def start(args, store, key_file, stdin=False):
    """The program with `args`, running, its output to pipes; its input a
    pipe too when `stdin`, else nothing."""
    return subprocess.Popen([program(), *args], env=environment(store, key_file),
                            stdin=subprocess.PIPE if stdin else subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, preexec_fn=die_with_the_test)


def finish(process, timeout=COMMAND_SECONDS):
    """(status, stdout, stderr) of a started process; killed at the timeout."""
    if process.stdin is not None and process.stdin.closed:
        process.stdin = None  # given its input already
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        raise AssertionError(f"{process.args[1:3]} did not finish within {timeout} s: {err}")
    return process.returncode, out, err


def pair_of(text):
    """The pair a `--json` command printed, or None when it printed none
    whole (a process killed before it answered)."""
    for line in text.splitlines():
        try:
            answer = json.loads(line)
        except ValueError:
            continue
        if isinstance(answer, dict) and "access_token" in answer and "refresh_token" in answer:
            return answer
    return None


def session_ids(text):
    """The family ids `sessions --json` lists: one JSON document (an array of
    sessions, or an object holding one) or one session a line."""
    try:
        documents = [json.loads(text)]
    except ValueError:
        documents = [json.loads(line) for line in text.splitlines() if line.strip()]
    ids = []
    for document in documents:
        if isinstance(document, dict) and "sessions" in document:
            document = document["sessions"]
        for session in document if isinstance(document, list) else [document]:
            ids.append(session["id"])
    return ids


class Postgres:
    """A throw-away PostgreSQL cluster (temp_postgres.TempPostgres) and the
    databases made in it, each a store of its own."""

    def __init__(self):
        # Made as the fixture's context manager makes it: removed again
        # should making it fail; close() ends it otherwise.
        self.cluster = temp_postgres.TempPostgres().__enter__()

    def new_store(self):
        return self.cluster.make_database(f"store{next(DATABASE_NUMBERS)}")

    def copy_store(self, store):
        """A new database made from the store's, on which no session may be open."""
        name = f"copy{next(DATABASE_NUMBERS)}"
        subprocess.run(["/usr/sbin/runuser", "-u", temp_postgres.USER, "--", f"{temp_postgres.BIN}/createdb", "-h",
                        self.cluster.socket_folder, "-p", str(self.cluster.port), "-U", temp_postgres.USER, "-T",
                        database_of(store), name], cwd="/", stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=COMMAND_SECONDS, check=True)
        return self.cluster.uri_of(name)

    def stop(self):
        """Stops the server at once, ending every session: the store goes away."""
        self.cluster.stop()

    def start(self):
        """Starts the server again, with the same socket and databases."""
        self.cluster.start()

    def close(self):
        self.cluster.close()


def database_of(uri):
    """The database a postgresql://USER@/NAME?... URI names."""
    return uri.split("?", 1)[0].rsplit("/", 1)[1]


class StoreTestCase(unittest.TestCase):
    """A test against one backend (the class's `backend`): a folder of its
    own, a key in it, a store made by `store migrate`, and the processes
    and servers it started stopped when it ends, passed or not. A
    PostgreSQL cluster is shared by the tests of a class."""

    backend = None
    postgres = None

    @classmethod
    def setUpClass(cls):
        if cls.backend == "postgresql":
            cls.postgres = Postgres()

    @classmethod
    def tearDownClass(cls):
        if cls.postgres is not None:
            cls.postgres.close()
            cls.postgres = None

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        os.chmod(self.folder, 0o700)
        self.key_file = serve_common.make_key(self.folder)
        self.store = self.new_store()

    def new_store(self):
        """A new, migrated store of the class's backend."""
        if self.backend == "sqlite":
            store = f"sqlite:{os.path.join(self.folder, f'store{next(DATABASE_NUMBERS)}.db')}"
        else:
            store = self.postgres.new_store()
        self.migrate(store)
        return store

    @contextlib.contextmanager
    def step(self, what, number):
        """One of rounds that each start from where the last left the store:
        the first failure ends the test, named by its round."""
        try:
            yield
        except AssertionError as failure:
            raise AssertionError(f"{what} {number}: {failure}") from failure

    def copy_store(self):
        """A copy of the store as it is now, which no process may have open."""
        if self.backend == "sqlite":
            copy = copy_sqlite(self.store, self.folder)
        else:
            copy = self.postgres.copy_store(self.store)
        return copy

    def migrate(self, store):
        result = run(["store", "migrate"], store, self.key_file)
        self.assertEqual(result.returncode, 0, f"store migrate: {result.stderr}")

    def run_program(self, *args, store=None, stdin=None):
        return run(list(args), store if store is not None else self.store, self.key_file, stdin=stdin)

    def start_program(self, *args, store=None):
        process = start(list(args), store if store is not None else self.store, self.key_file)
        self.addCleanup(stop_process, process)
        return process

    def issue(self, sub, *options, store=None):
        """A pair issued with a family, and the claims of each token."""
        result = self.run_program("issue", "--json", "-u", sub, *options, store=store)
        self.assertEqual(result.returncode, 0, f"issue: {result.stderr}")
        pair = json.loads(result.stdout)
        access, refresh = claims_of(pair["access_token"]), claims_of(pair["refresh_token"])
        self.assertTrue(access.get("sid"), "issue with a store gave an access token without a sid")
        self.assertEqual(access.get("sid"), refresh.get("sid"))
        return pair

    def refresh(self, refresh_token, store=None):
        """(status, the new pair or None, stderr) of `refresh --json`."""
        result = self.run_program("refresh", "--json", refresh_token, store=store)
        return result.returncode, pair_of(result.stdout) if result.returncode == 0 else None, result.stderr

    def verifies(self, access_token, store=None):
        result = self.run_program("verify", access_token, store=store)
        self.assertIn(result.returncode, (0, 1), result.stderr)
        return result.returncode == 0

    def sessions(self, sub, *options, store=None):
        """The ids of the subject's live families, as `sessions --json` lists them."""
        result = self.run_program("sessions", "--sub", sub, "--json", *options, store=store)
        self.assertEqual(result.returncode, 0, f"sessions: {result.stderr}")
        return session_ids(result.stdout)

    def serve(self, *options, store=None):
        """`serve` on this store, stopped with SIGTERM when the test ends."""
        server = serve_common.Server(self.key_file, "--store", store if store is not None else self.store, *options,
                                     folder=self.folder)
        self.addCleanup(stop_server, self, server)
        return server


def stop_process(process):
    if process.poll() is None:
        process.kill()
    with contextlib.suppress(Exception):
        process.communicate(timeout=COMMAND_SECONDS)


def stop_server(test, server):
    if server.terminated or not server.alive():
        server.kill()
        return
    status = server.terminate()
    test.assertEqual(status, 0, f"serve did not exit 0 within {serve_common.STOP_SECONDS} s of SIGTERM: "
                                f"{server.stderr()}")


def json_body(body):
    """A body read as JSON, or None when it is none."""
    try:
        return json.loads(body) if body else None
    except ValueError:
        return None


def post_form(server, path, fields):
    """(status, JSON body or None) of a form POST to `server`. Tokens are
    base64url and dots: nothing in a field needs escaping."""
    body = "&".join(f"{name}={value}" for name, value in fields.items())
    status, _, answer = server.get(path, {"Content-Type": "application/x-www-form-urlencoded"}, "POST", body)
    return status, json_body(answer)


def refresh_at(server, refresh_token):
    """(status, the new pair or None) of POST /token."""
    status, answer = post_form(server, "/token", {"grant_type": "refresh_token", "refresh_token": refresh_token})
    return status, answer if status == 200 else None


def auth_status(server, access_token):
    return server.get("/auth", {"Authorization": f"Bearer {access_token}"})[0]


def copy_sqlite(store, folder):
    """A copy of a SQLite store no process has open: its file, -wal and -shm."""
    path = store.removeprefix("sqlite:")
    copy = os.path.join(folder, f"copy{next(DATABASE_NUMBERS)}.db")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            shutil.copy2(path + suffix, copy + suffix)
    return f"sqlite:{copy}"


def wait_until(condition, seconds, interval=0.02):
    """Polls `condition` until it holds or `seconds` pass: when it held (the
    monotonic clock), or None."""
    deadline = time.monotonic() + seconds
    while True:
        if condition():
            return time.monotonic()
        if time.monotonic() > deadline:
            return None
        time.sleep(interval)


def for_each_backend(*backends):
    """A decorator: the tests of a plain class once per backend (every one,
    or those named), as StoreTestCase classes of its module named after it
    and the backend (ConcurrencySqlite, ConcurrencyPostgresql)."""
    def make(base):
        module = sys.modules[base.__module__]
        for backend in backends or BACKENDS:
            name = base.__name__ + backend.capitalize()
            members = {"backend": backend, "__module__": base.__module__}
            setattr(module, name, type(name, (base, StoreTestCase), members))
        return base
    return make


def main():
    """Takes the program's path off the command line and runs the script's
    tests (the per-backend classes, not their base)."""
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    serve_common.main()
