#!/usr/bin/python3
"""`serve` against clients that hold its connections: one that sends a byte
a second, and 10,000 that connect and send nothing, from a process of their
own. The server cuts the slow one at its head timeout (10 s), holds no more
connections than --max-connections allows, and answers a well-behaved client
all the while. This script takes about half a minute.
Run as: hostile_connections.py PATH-TO-quorvane-auth
"""

import errno
import json
import os
import select
import selectors
import socket
import subprocess
import sys
import threading
import time

import serve_common
from serve_common import ServeTestCase, connect

IDLE_CONNECTIONS = 10_000
DEFAULT_MAX_CONNECTIONS = 4096
# Sockets the server holds besides its connections: the listener, and a few
# of its own (the runtime's, a signal's).
OWN_SOCKETS = 16


class SlowClientTest(ServeTestCase):
    def test_a_client_sending_a_byte_a_second_is_cut_while_others_are_served(self):
        server = self.start()
        outcome = {}

        def slow():
            with connect(server.port, timeout=30) as connection:
                started = time.monotonic()
                connection.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: ")
                while time.monotonic() - started < 30:
                    readable, _, _ = select.select([connection], [], [], 1.0)
                    if readable:
                        try:
                            outcome["answer"] = connection.recv(4096)
                        except ConnectionResetError:
                            outcome["answer"] = b""
                        break
                    try:
                        connection.sendall(b"a")
                    except (BrokenPipeError, ConnectionResetError):
                        outcome["answer"] = b""
                        break
                outcome["seconds"] = time.monotonic() - started

        slow_thread = threading.Thread(target=slow)
        slow_thread.start()
        served = 0
        while slow_thread.is_alive():
            self.assertEqual(server.get("/healthz")[0], 200)
            served += 1
            time.sleep(0.25)
        slow_thread.join()
        self.assertIn("answer", outcome, "the slow client was never cut")
        self.assertLess(outcome["seconds"], 20)
        # Cut by closing, or with an answer that is not a success.
        answer = outcome["answer"]
        self.assertTrue(answer == b"" or answer.startswith((b"HTTP/1.1 408", b"HTTP/1.1 400")), answer[:100])
        self.assertGreater(served, 10)


def idle_client(port, count):
    """Run in a process of its own: opens `count` connections to `port` and
    sends nothing. Prints {"connected": N} once they are made (or failed),
    and holds them until the end of its input."""
    serve_common.raise_open_files_limit()
    selector = selectors.EpollSelector()
    pending = set()
    for _ in range(count):
        connection = socket.socket()
        connection.setblocking(False)
        if connection.connect_ex(("127.0.0.1", port)) in (0, errno.EINPROGRESS):
            pending.add(connection)
            selector.register(connection, selectors.EVENT_WRITE)
        else:
            connection.close()
    connected = []
    deadline = time.monotonic() + 30
    while pending and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=1):
            connection = key.fileobj
            selector.unregister(connection)
            pending.discard(connection)
            if connection.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                connected.append(connection)
            else:
                connection.close()
    print(json.dumps({"connected": len(connected)}), flush=True)
    sys.stdin.read()


class IdleConnectionsTest(ServeTestCase):
    def setUp(self):
        super().setUp()
        hard = serve_common.raise_open_files_limit()
        if hard < IDLE_CONNECTIONS + 200:
            self.skipTest(f"the hard limit of open files is {hard}")

    def hold(self, server, count):
        """A separate process holding `count` idle connections to `server`."""
        client = subprocess.Popen([sys.executable, "-B", os.path.abspath(__file__), "--idle-client",
                                   str(server.port), str(count)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(client.wait)
        self.addCleanup(client.stdout.close)
        self.addCleanup(client.stdin.close)
        report = json.loads(client.stdout.readline())
        return client, report

    def wait_for_sockets(self, server, at_least):
        deadline = time.monotonic() + 30
        while server.open_sockets() < at_least and time.monotonic() < deadline:
            time.sleep(0.2)
        return server.open_sockets()

    def assert_answers(self, server, token):
        status, headers, _ = server.get("/auth", {"Authorization": "Bearer " + token})
        self.assertEqual((status, headers.get("x-auth-subject")), (200, "erin"))

    def test_ten_thousand_idle_connections_under_a_limit_above_them(self):
        token = self.token("-u", "erin")
        server = self.start("--max-connections", str(IDLE_CONNECTIONS + 100))
        _, report = self.hold(server, IDLE_CONNECTIONS)
        self.assertEqual(report["connected"], IDLE_CONNECTIONS)
        self.assertGreaterEqual(self.wait_for_sockets(server, IDLE_CONNECTIONS), IDLE_CONNECTIONS)
        # (A connection that sends nothing has the head timeout, 10 s, to
        # send a request: on a busy machine the first may be gone by now.)
        self.assert_answers(server, token)
        server.assert_alive_and_answering(self)

    def test_connections_past_the_default_limit_are_not_held(self):
        token = self.token("-u", "erin")
        server = self.start()
        client, _ = self.hold(server, IDLE_CONNECTIONS)
        held = self.wait_for_sockets(server, DEFAULT_MAX_CONNECTIONS)
        time.sleep(1)
        held = max(held, server.open_sockets())
        self.assertGreaterEqual(held, DEFAULT_MAX_CONNECTIONS - 100)
        self.assertLessEqual(held, DEFAULT_MAX_CONNECTIONS + OWN_SOCKETS)
        self.assertTrue(server.alive())
        # Once they go, a client is answered again.
        client.stdin.close()
        client.wait()
        deadline = time.monotonic() + 30
        while True:
            try:
                self.assert_answers(server, token)
                break
            except (OSError, AssertionError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--idle-client":
        idle_client(int(sys.argv[2]), int(sys.argv[3]))
    else:
        serve_common.main()
