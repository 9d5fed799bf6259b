#!/usr/bin/python3
"""SIGTERM while clients send without pause: every answer a client receives
is whole and right, in the order of its requests, and the server exits 0
within its drain time (10 s).

Each client keeps one connection alive and keeps several requests in flight
on it (pipelined), so that the signal finds requests read but not answered,
answers half written and requests not yet read.
Run as: sigterm_under_load.py PATH-TO-quorvane-auth
"""

import signal
import socket
import threading
import time

import serve_common
from serve_common import Reader, ServeTestCase, connect, request_bytes

CLIENTS = 8
IN_FLIGHT = 4
KINDS = ("valid", "forged", "key set")


class SigtermUnderLoadTest(ServeTestCase):
    def test_no_answered_request_is_lost_or_cut(self):
        server = self.start()
        tokens = [self.token("-u", f"client-{i}") for i in range(CLIENTS)]
        forged = tokens[0][:-4] + "AAAA"
        key_set = server.get("/.well-known/jwks.json")[2]
        faults = []
        answered = [0] * CLIENTS
        stop = threading.Event()

        def client(number):
            # Requests take turns between the client's own token, a forged
            # one and the key set, so that an answer given to the wrong
            # request shows, and so does a body cut short.
            expected = []
            try:
                connection = connect(server.port, timeout=15)
            except OSError as error:
                faults.append(f"client {number} could not connect: {error}")
                return
            reader = Reader(connection)
            sent = 0
            try:
                while True:
                    while len(expected) < IN_FLIGHT and not stop.is_set():
                        kind = KINDS[sent % len(KINDS)]
                        if kind == "key set":
                            connection.sendall(request_bytes("GET", "/.well-known/jwks.json"))
                        else:
                            token = tokens[number] if kind == "valid" else forged
                            connection.sendall(request_bytes("GET", "/auth", {"Authorization": "Bearer " + token}))
                        expected.append(kind)
                        sent += 1
                    if not expected:
                        return
                    response = reader.response()  # raises on an answer cut short
                    if response is None:
                        return  # closed: the requests still expected were never answered
                    kind = expected.pop(0)
                    if kind == "valid":
                        right = (response.status, response.headers.get("x-auth-subject")) == (200, f"client-{number}")
                    elif kind == "forged":
                        right = response.status == 401 and "invalid_token" in response.headers.get(
                            "www-authenticate", "")
                    else:
                        right = response.status == 200 and response.body == key_set
                    if not right:
                        faults.append(f"client {number}: {response.status} {response.head!r} for the {kind} request")
                    answered[number] += 1
            except (ConnectionResetError, BrokenPipeError, socket.timeout):
                return  # refused or reset: nothing received was wrong
            except AssertionError as error:
                faults.append(f"client {number}: {error}")
            finally:
                connection.close()

        threads = [threading.Thread(target=client, args=(i,)) for i in range(CLIENTS)]
        for thread in threads:
            thread.start()
        deadline = time.monotonic() + 30
        while sum(answered) < 2000 and time.monotonic() < deadline and not faults:
            time.sleep(0.05)
        before = sum(answered)
        server.terminated = True
        server.process.send_signal(signal.SIGTERM)
        signalled = time.monotonic()
        status = server.process.wait(timeout=serve_common.STOP_SECONDS)
        exited = time.monotonic() - signalled
        stop.set()
        for thread in threads:
            thread.join(timeout=30)
        self.assertEqual(faults, [])
        self.assertEqual(status, 0, server.stderr())
        self.assertLess(exited, 11)
        self.assertGreater(before, 100)
        self.assertGreaterEqual(sum(answered), before)


if __name__ == "__main__":
    serve_common.main()
