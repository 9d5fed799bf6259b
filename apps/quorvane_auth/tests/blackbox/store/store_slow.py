"""serve on a store that is held locked by another session, on SQLite and on
PostgreSQL: /auth is answered while a hundred refreshes wait on the lock; a
refresh a client gave up on while its instance was paused is not made when
that instance resumes, and does not revoke the session the client went on
refreshing elsewhere; and SIGTERM answers every request that has arrived,
those waiting behind a refresh on its connection too.
"""

import contextlib
import os
import signal
import socket
import sqlite3
import subprocess
import threading

import store_common  # first: it puts serve_common on the path
import serve_common  # noqa: E402
import temp_postgres  # noqa: E402
from serve_common import Reader, connect, metric, request_bytes
from store_common import claims_of, for_each_backend, refresh_at, wait_until

REFRESHES = 100
AUTHS = 20
SIGTERM_CLIENTS = 40


@contextlib.contextmanager
def held(test):
    """The store locked against writers by a session of its own until the
    block ends: an exclusive transaction on SQLite, the families' table
    locked in EXCLUSIVE mode on PostgreSQL (reads go on; a rotation waits).
    The lock is released when the block ends, whatever happened in it."""
    if test.backend == "sqlite":
        session = sqlite3.connect(test.store.removeprefix("sqlite:"), isolation_level=None, timeout=10)
        try:
            session.execute("BEGIN EXCLUSIVE")
            yield
        finally:
            with contextlib.suppress(sqlite3.Error):
                session.execute("ROLLBACK")
            session.close()
        return
    cluster = test.postgres.cluster
    session = subprocess.Popen(
        ["/usr/sbin/runuser", "-u", temp_postgres.USER, "--", "/usr/bin/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1",
         "-h", cluster.socket_folder, "-p", str(cluster.port), "-U", temp_postgres.USER,
         store_common.database_of(test.store)],
        cwd="/", stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        session.stdin.write("BEGIN;\nLOCK TABLE quorvane_families IN EXCLUSIVE MODE;\n\\echo locked\n")
        session.stdin.flush()
        line = session.stdout.readline()
        test.assertEqual(line.strip(), "locked", session.stderr.read() if not line else line)
        yield
    finally:
        try:
            session.communicate("ROLLBACK;\n\\q\n", timeout=store_common.COMMAND_SECONDS)
        except (OSError, ValueError, subprocess.SubprocessError):
            store_common.stop_process(session)


@contextlib.contextmanager
def slowed(test, hold=0.3, rounds=20):
    """The store locked for `hold` seconds at a time, again and again (at
    most `rounds` times), by a session of its own, until the block ends:
    each write waits for the lock's next release."""
    done = threading.Event()

    def run():
        for _ in range(rounds):
            if done.is_set():
                return
            with held(test):
                done.wait(hold)

    thread = threading.Thread(target=run)
    thread.start()
    try:
        yield
    finally:
        done.set()
        thread.join(timeout=60)


def token_request(refresh_token):
    body = f"grant_type=refresh_token&refresh_token={refresh_token}"
    return request_bytes("POST", "/token", {"Content-Type": "application/x-www-form-urlencoded"}, body)


def all_threads_stopped(pid):
    """Whether every thread of the process is stopped by a signal (state T)."""
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/stat") as stat:
                # The state follows the command's closing parenthesis.
                if stat.read().rsplit(")", 1)[1].split()[0] != "T":
                    return False
    except OSError:
        return False
    return True


def metric_or_none(server, name):
    """A metric of /metrics, or None when it is not there or not answered."""
    try:
        return metric(server, name)
    except (AssertionError, OSError):
        return None


class Answers:
    """What each of several connections gets back, read by a thread each,
    and the order in which whole answers arrived across all of them."""

    def __init__(self):
        self.lock = threading.Lock()
        self.order = []      # labels, in the order their answers arrived
        self.statuses = {}   # label: status, or the exception that ended the read
        self.threads = []

    def read(self, label, connection, count=1):
        """Reads `count` answers off `connection`: the label's outcome is the
        last one's status, or what ended the reading before it."""
        def run():
            reader = Reader(connection)
            for _ in range(count):
                try:
                    response = reader.response()
                    outcome = response.status if response is not None else "closed without an answer"
                except (OSError, AssertionError) as error:
                    outcome = f"{type(error).__name__}: {error}"
                if not isinstance(outcome, int):
                    break
            with self.lock:
                if isinstance(outcome, int):
                    self.order.append(label)
                self.statuses[label] = outcome
        thread = threading.Thread(target=run)
        thread.start()
        self.threads.append(thread)

    def join(self):
        for thread in self.threads:
            thread.join(timeout=60)


@for_each_backend()
class SlowStore:
    def test_auth_is_answered_while_refreshes_wait_on_a_locked_store(self):
        server = self.serve()
        pair = self.issue("waiting-user")
        answers = Answers()
        connections = []
        self.addCleanup(lambda: [connection.close() for connection in connections])
        with held(self):
            for number in range(REFRESHES):
                connection = connect(server.port, timeout=30)
                connections.append(connection)
                connection.sendall(token_request(pair["refresh_token"]))
                answers.read(f"refresh {number}", connection)
            # Every refresh with the store before /auth is asked (where the
            # server can say so at all while they wait).
            wait_until(lambda: metric_or_none(server, "quorvane_auth_store_requests_pending") == REFRESHES, 10)
            for number in range(AUTHS):
                connection = connect(server.port, timeout=30)
                connections.append(connection)
                connection.sendall(request_bytes("GET", "/auth", {"Authorization": "Bearer " + pair["access_token"]}))
                answers.read(f"auth {number}", connection)
                answers.threads[-1].join(timeout=30)
            with answers.lock:
                answered_while_held = list(answers.order)
        answers.join()

        auths = [f"auth {number}" for number in range(AUTHS)]
        self.assertEqual([answers.statuses.get(label) for label in auths], [200] * AUTHS)
        # While the lock was held, /auth was answered and no refresh was:
        # each /auth came through before any refresh could end.
        self.assertEqual(answered_while_held, auths)
        # Once the lock went, every refresh got an answer of its own.
        refreshes = [answers.statuses.get(f"refresh {number}") for number in range(REFRESHES)]
        self.assertTrue(all(status in (200, 400, 503) for status in refreshes), refreshes)
        self.assertIn(200, refreshes)

    def test_past_the_store_queue_a_refresh_is_answered_503_at_once(self):
        server = self.serve("--store-workers", "1", "--store-queue", "1")
        pair = self.issue("queued-user")
        answers = Answers()
        connections = []
        self.addCleanup(lambda: [connection.close() for connection in connections])
        with held(self):
            # One with the store, one queued behind it; then one too many.
            for number in range(2):
                connections.append(connect(server.port, timeout=30))
                connections[-1].sendall(token_request(pair["refresh_token"]))
                answers.read(f"waiting {number}", connections[-1])
                wait_until(lambda: metric_or_none(server, "quorvane_auth_store_requests_pending") == number + 1, 10)
            with connect(server.port, timeout=30) as refused:
                refused.sendall(token_request(pair["refresh_token"]))
                response = Reader(refused).response()
            with answers.lock:
                answered_while_held = list(answers.order)
        answers.join()
        self.assertEqual(response.status, 503)
        self.assertEqual(response.headers.get("retry-after"), "1")
        self.assertEqual(store_common.json_body(response.body), {"error": "temporarily_unavailable"})
        self.assertEqual(answered_while_held, [])
        self.assertEqual(metric(server, "quorvane_auth_store_busy_total"), 1)
        self.assertEqual(sorted(answers.statuses.values()), [200, 200])

    def test_a_refresh_its_client_gave_up_on_is_not_made_when_a_paused_instance_resumes(self):
        a, b = self.serve(), self.serve()
        first = self.issue("paused-user")
        family = claims_of(first["access_token"])["sid"]
        b.process.send_signal(signal.SIGSTOP)
        self.addCleanup(b.process.send_signal, signal.SIGCONT)
        # A stop is delivered, not done, when kill returns: until each of
        # B's threads is stopped, one of them could still answer.
        self.assertIsNotNone(wait_until(lambda: all_threads_stopped(b.process.pid), 10), "B never stopped")
        # The refresh reaches B's socket (the system accepts for it), and
        # the client, hearing nothing, gives up and closes.
        with connect(b.port, timeout=1) as abandoned:
            abandoned.sendall(token_request(first["refresh_token"]))
            with self.assertRaises(socket.timeout):
                abandoned.recv(1)
        # It retries at A, and refreshes there once more.
        status, second = refresh_at(a, first["refresh_token"])
        self.assertEqual(status, 200)
        status, third = refresh_at(a, second["refresh_token"])
        self.assertEqual(status, 200)

        b.process.send_signal(signal.SIGCONT)
        # B reads the abandoned request, and either drops it or (as it must
        # not) rotates or revokes with it.
        dealt_with = wait_until(
            lambda: (metric_or_none(b, "quorvane_auth_refreshes_abandoned_total") or 0) +
            sum(metric_or_none(b, f'quorvane_auth_refreshes_total{{outcome="{outcome}"}}') or 0
                for outcome in ("rotated", "replayed", "reused", "refused")) > 0, 20)
        self.assertIsNotNone(dealt_with, f"serve never read the abandoned refresh: {b.stderr()}")
        self.assertEqual(metric_or_none(b, 'quorvane_auth_refreshes_total{outcome="reused"}'), 0)
        self.assertEqual(metric_or_none(b, "quorvane_auth_refreshes_abandoned_total"), 1)
        self.assertIn("the client closed its connection before its refresh was made", b.stderr())
        # The session lives on: the client's latest pair works, at either instance.
        self.assertEqual(self.sessions("paused-user"), [family])
        self.assertTrue(self.verifies(third["access_token"]))
        status, fourth = refresh_at(b, third["refresh_token"])
        self.assertEqual(status, 200)
        self.assertEqual(claims_of(fourth["access_token"])["sid"], family)

    def test_sigterm_answers_every_request_that_has_arrived_while_the_store_is_slow(self):
        # Two processors, so two threads read requests: fewer than the
        # requests that come at once.
        allowed = os.sched_getaffinity(0)
        os.sched_setaffinity(0, sorted(allowed)[:2])
        try:
            server = self.serve()
        finally:
            os.sched_setaffinity(0, allowed)
        pair = self.issue("stopping-user")
        connections = []
        self.addCleanup(lambda: [connection.close() for connection in connections])
        # Connections the server has taken, each answered once, kept alive.
        for _ in range(SIGTERM_CLIENTS):
            connection = connect(server.port, timeout=30)
            connection.sendall(request_bytes("GET", "/healthz"))
            self.assertEqual(Reader(connection).response().status, 200)
            connections.append(connection)
        answers = Answers()
        with slowed(self):
            # A refresh, and a request behind it that waits in the socket.
            for number, connection in enumerate(connections):
                connection.sendall(token_request(pair["refresh_token"]) + request_bytes("GET", "/healthz"))
                answers.read(f"client {number}", connection, count=2)
            server.terminated = True
            server.process.send_signal(signal.SIGTERM)
            # The stop comes while every request waits on the lock.
            wait_until(lambda: "no new connections" in server.stderr(), 5)
        status = server.process.wait(timeout=serve_common.STOP_SECONDS)
        answers.join()
        self.assertEqual(status, 0, server.stderr())
        lost = {label: outcome for label, outcome in answers.statuses.items() if not isinstance(outcome, int)}
        self.assertEqual(lost, {}, "requests that had arrived were not answered")
        self.assertEqual(len(answers.statuses), SIGTERM_CLIENTS)


if __name__ == "__main__":
    store_common.main()
