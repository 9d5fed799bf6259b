"""What the black-box tests of `serve` share: a server on a free loopback port
with a key made for it, raw HTTP/1.1 over a socket, and tokens from `issue`.

Each script is run as SCRIPT PATH-TO-quorvane-auth and ends with
serve_common.main(). The helpers of the PyJWT interop scripts (running the
program, base64url) come from tests/blackbox/interop/interop_common.py.
"""

import itertools
import json
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))
import interop_common  # noqa: E402  (after the path it is found on)
from interop_common import b64url_decode  # noqa: E402,F401  (for the scripts)

# How long the server may take to answer /healthz after start, and to exit
# after SIGTERM (its drain time is 10 s).
START_SECONDS = 15
STOP_SECONDS = 15
# The five headers of a verified token at /auth.
X_AUTH_HEADERS = ("x-auth-subject", "x-auth-email", "x-auth-role", "x-auth-tenant", "x-auth-scope")


KEY_NUMBERS = itertools.count()


def program():
    return interop_common.PROGRAM


def raise_open_files_limit():
    """Raises this process's limit of open files to its hard limit; the
    server started from it inherits the raised limit."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def make_key(folder, alg=None):
    """A new key file in `folder`, made by `keys generate`."""
    path = os.path.join(folder, f"key-{alg or 'EdDSA'}-{next(KEY_NUMBERS)}.jwk")
    result = interop_common.run(["keys", "generate", "--out", path, *(["--alg", alg] if alg else [])])
    assert result.returncode == 0, result.stderr
    return path


def issue(key_file, *options):
    """The token pair `issue --json` prints under the key in `key_file`."""
    return interop_common.issue(None, *options, key_file=key_file)


class Server:
    """`quorvane-auth serve` on 127.0.0.1 and a free port, with the key in
    `key_file`; standard error goes to a file the test may read."""

    def __init__(self, key_file, *options, folder):
        self.port = free_port()
        self.key_file = key_file
        self.stderr_path = os.path.join(folder, f"serve-{self.port}.stderr")
        self.terminated = False
        env = {name: value for name, value in os.environ.items() if not name.startswith("QUORVANE_")}
        env["NO_COLOR"] = "1"
        env["QUORVANE_SIGNING_KEY_FILE"] = key_file
        with open(self.stderr_path, "wb") as stderr:
            self.process = subprocess.Popen(
                [program(), "serve", "--listen", f"127.0.0.1:{self.port}", *options],
                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
        self.wait_healthy()

    @property
    def pid(self):
        return self.process.pid

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def stderr(self):
        with open(self.stderr_path, "rb") as file:
            return file.read().decode(errors="replace")

    def wait_healthy(self):
        deadline = time.monotonic() + START_SECONDS
        while True:
            if self.process.poll() is not None:
                raise AssertionError(f"serve exited with status {self.process.returncode}: {self.stderr()}")
            try:
                if self.get("/healthz")[0] == 200:
                    return
            except OSError:
                pass
            if time.monotonic() > deadline:
                self.kill()
                raise AssertionError(f"serve did not answer /healthz within {START_SECONDS} s: {self.stderr()}")
            time.sleep(0.05)

    def get(self, path, headers=None, method="GET", body=None):
        """(status, headers with lower-case names, body) of one request on a
        connection of its own."""
        with connect(self.port) as connection:
            connection.sendall(request_bytes(method, path, headers, body, close=True))
            response = read_response(connection)
        assert response is not None, f"no answer to {method} {path}"
        return response.status, response.headers, response.body

    def alive(self):
        return self.process.poll() is None

    def assert_alive_and_answering(self, test):
        test.assertTrue(self.alive(), f"serve exited with status {self.process.returncode}: {self.stderr()}")
        test.assertEqual(self.get("/healthz")[0], 200)

    def terminate(self):
        """SIGTERM, then its exit status (None if it had to be killed)."""
        if self.process.poll() is not None:
            return self.process.returncode
        self.terminated = True
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=STOP_SECONDS)
        except subprocess.TimeoutExpired:
            self.kill()
            return None

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def open_sockets(self):
        """How many sockets the server holds open (listeners included)."""
        folder = f"/proc/{self.pid}/fd"
        count = 0
        for name in os.listdir(folder):
            try:
                if os.readlink(os.path.join(folder, name)).startswith("socket:"):
                    count += 1
            except FileNotFoundError:
                pass
        return count

    def rss_kib(self):
        with open(f"/proc/{self.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise AssertionError("no VmRSS")


class ServeTestCase(unittest.TestCase):
    """A test case with a folder of its own, a key in it, and servers that are
    stopped with SIGTERM when the test ends, passed or not; a server that
    did not exit 0 fails the test."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.key_file = make_key(self.folder)

    def start(self, *options, key_file=None):
        server = Server(key_file or self.key_file, *options, folder=self.folder)
        self.addCleanup(self.stop, server)
        return server

    def stop(self, server):
        if server.terminated:
            return
        if not server.alive():
            self.fail(f"serve exited by itself with status {server.process.returncode}: {server.stderr()}")
        status = server.terminate()
        self.assertEqual(status, 0, f"serve did not exit 0 within {STOP_SECONDS} s of SIGTERM: {server.stderr()}")

    def token(self, *options, key_file=None):
        return issue(key_file or self.key_file, *options)["access_token"]


def connect(port, timeout=10):
    connection = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return connection


def request_bytes(method, path, headers=None, body=None, close=False):
    """One well-formed HTTP/1.1 request."""
    lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1"]
    for name, value in (headers or {}).items():
        lines.append(f"{name}: {value}")
    if body is not None:
        lines.append(f"Content-Length: {len(body)}")
    if close:
        lines.append("Connection: close")
    head = ("\r\n".join(lines) + "\r\n\r\n").encode()
    return head + (body if isinstance(body, bytes) else (body or "").encode())


class Response:
    def __init__(self, status, head, headers, body):
        self.status = status
        self.head = head        # the raw bytes of the status line and the fields
        self.headers = headers  # {lower-case name: [values]} flattened to the last value
        self.fields = []        # (name, value) in order, as sent
        self.body = body


HEAD_LINE = re.compile(rb"HTTP/1\.[01] (\d{3}) [\x20-\x7e]*")
FIELD_LINE = re.compile(rb"([!#$%&'*+\-.^_`|~0-9A-Za-z]+): ?([\x20-\x7e]*?) ?")


class Reader:
    """Reads responses off a socket, keeping what came after the last one."""

    def __init__(self, connection):
        self.connection = connection
        self.buffer = b""
        self.closed = False

    def fill(self):
        chunk = self.connection.recv(65536)
        if not chunk:
            self.closed = True
        self.buffer += chunk
        return bool(chunk)

    def response(self):
        """The next response, or None when the connection closed before one
        began. A response cut short, or one whose head is not strictly
        HTTP/1.1 (a field with a control byte, a bare LF), raises."""
        while b"\r\n\r\n" not in self.buffer:
            if not self.fill():
                if self.buffer:
                    raise AssertionError(f"connection closed in a response's head: {self.buffer[:200]!r}")
                return None
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        status_line = HEAD_LINE.fullmatch(lines[0])
        if not status_line:
            raise AssertionError(f"not a status line: {lines[0]!r}")
        response = Response(int(status_line.group(1)), head, {}, b"")
        for line in lines[1:]:
            field = FIELD_LINE.fullmatch(line)
            if not field:
                raise AssertionError(f"not a header field of printable ASCII: {line!r} in {head!r}")
            name, value = field.group(1).decode().lower(), field.group(2).decode()
            response.fields.append((name, value))
            response.headers[name] = value
        if "transfer-encoding" in response.headers:
            raise AssertionError(f"the server sent a chunked answer: {head!r}")
        length = int(response.headers.get("content-length", "0"))
        while len(self.buffer) < length:
            if not self.fill():
                raise AssertionError(f"connection closed after {len(self.buffer)} of {length} bytes of a body")
        response.body, self.buffer = self.buffer[:length], self.buffer[length:]
        return response

    def at_end(self):
        """True when the server closed the connection with nothing more sent
        (a reset counts as closed)."""
        try:
            while not self.closed:
                self.fill()
        except ConnectionResetError:
            return not self.buffer
        return not self.buffer


def read_response(connection):
    return Reader(connection).response()


def exchange(port, data, timeout=10):
    """Sends `data` on a new connection and reads every answer until the
    server closes it: (responses, closed) where closed says the server
    closed the connection (rather than leaving it open past `timeout`)."""
    with connect(port, timeout=timeout) as connection:
        connection.sendall(data)
        reader = Reader(connection)
        responses = []
        try:
            while True:
                response = reader.response()
                if response is None:
                    return responses, True
                responses.append(response)
        except ConnectionResetError:
            return responses, True
        except socket.timeout:
            return responses, False


def metric(server, name):
    """The value of one metric line of /metrics (labels included in `name`)."""
    status, _, body = server.get("/metrics")
    assert status == 200, status
    for line in body.decode().splitlines():
        if line.startswith(name + " "):
            return float(line.split()[-1])
    raise AssertionError(f"no metric {name}")


def jwks(server, headers=None):
    status, headers, body = server.get("/.well-known/jwks.json", headers)
    return status, headers, (json.loads(body) if status == 200 else None)


def main(**options):
    """Takes the program's path off the command line and runs the script's tests."""
    interop_common.main(**options)
