#!/usr/bin/python3
"""`serve` under requests nobody should send: oversized heads and bodies,
claims made to split the X-Auth headers, request smuggling shapes, pipelined
requests, and what the access log keeps of them.

The server answers each one correctly or closes the connection: never a 5xx,
never a crash, never a byte in an answer's head outside printable ASCII and
its CRLFs, and it keeps answering the next client.
Run as: hostile_requests.py PATH-TO-quorvane-auth
"""

import base64
import json
import os
import time
import unittest

import jwt

import serve_common
from serve_common import X_AUTH_HEADERS, ServeTestCase, connect, exchange, request_bytes, Reader

KIB = 1024
# The whole head, request line and fields, may be 16 KiB; a body 64 KiB.
HEAD_LIMIT = 16 * KIB
BODY_LIMIT = 64 * KIB
# The fields of an answer that are about the message, not the token.
FRAMING = {"connection", "keep-alive", "content-length", "content-type", "cache-control"}
# Sent after a refused request on the same connection: answered only if the
# server read past the request it refused.
SMUGGLED = b"GET /smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


class LimitsTest(ServeTestCase):
    def assert_refused_or_closed(self, data, statuses, what):
        responses, closed = exchange(self.server.port, data)
        self.assertTrue(closed, f"{what}: the connection was left open")
        self.assertLessEqual(len(responses), 1, f"{what}: {[r.status for r in responses]}")
        if responses:
            self.assertIn(responses[0].status, statuses, what)
        self.server.assert_alive_and_answering(self)

    def setUp(self):
        super().setUp()
        self.server = self.start()

    def test_heads_over_16_kib_are_refused_and_the_server_goes_on(self):
        cases = {
            "one long field": request_bytes("GET", "/healthz", {"X-Padding": "a" * HEAD_LIMIT}),
            "a long target": request_bytes("GET", "/healthz?" + "a" * HEAD_LIMIT),
            "a head that never ends": b"GET /healthz HTTP/1.1\r\nHost: x\r\n" + b"X-More: c\r\n" * 4000,
        }
        for what, data in cases.items():
            with self.subTest(what):
                self.assert_refused_or_closed(data + SMUGGLED, (400, 431), what)
        # A head just under the limit is answered.
        status, _, _ = self.server.get("/healthz", {"X-Padding": "a" * (HEAD_LIMIT - 1024)})
        self.assertEqual(status, 200)

    # The parser takes fields as they complete and limits only the rest: a
    # head of many short fields once got through up to about 32 KiB.
    def test_a_head_of_many_fields_over_16_kib_is_refused(self):
        for fields in (170, 200, 300):
            with self.subTest(fields=fields):
                data = request_bytes("GET", "/healthz", {f"X-Field-{i}": "b" * 100 for i in range(fields)})
                self.assert_refused_or_closed(data + SMUGGLED, (400, 431), f"{fields} fields")

    def test_bodies_over_64_kib_are_refused_and_the_server_goes_on(self):
        chunked = b"".join(b"%x\r\n%s\r\n" % (8 * KIB, b"d" * 8 * KIB) for _ in range(9)) + b"0\r\n\r\n"
        cases = {
            "64 KiB and a byte": request_bytes("POST", "/auth", body=b"a" * (BODY_LIMIT + 1)),
            "a length never sent": b"POST /auth HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000000\r\n\r\nabc",
            "chunks past the limit": b"POST /auth HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
        }
        for what, data in cases.items():
            with self.subTest(what):
                self.assert_refused_or_closed(data, (400, 413), what)
        # A body of 64 KiB is read (and ignored by /auth).
        status, headers, _ = self.server.get("/auth", method="POST", body=b"e" * BODY_LIMIT)
        self.assertEqual((status, headers.get("www-authenticate")), (401, "Bearer"))


class SmugglingTest(ServeTestCase):
    """Shapes a proxy in front might read differently from the server: each is
    answered 400 and the connection closed, so that nothing after it on the
    connection is ever taken for a request of its own."""

    CASES = {
        "two Content-Length": b"POST /auth HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
        "two different Content-Length": b"POST /auth HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                                        b"Content-Length: 48\r\n\r\nhello",
        "a list in Content-Length": b"POST /auth HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 5\r\n\r\nhello",
        "a signed Content-Length": b"POST /auth HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\nhello",
        "a negative Content-Length": b"POST /auth HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
        "an overflowing Content-Length": b"POST /auth HTTP/1.1\r\nHost: x\r\n"
                                         b"Content-Length: 18446744073709551621\r\n\r\nhello",
        "Transfer-Encoding with Content-Length": b"POST /auth HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                                                 b"Content-Length: 5\r\n\r\n0\r\n\r\n",
        "Content-Length with Transfer-Encoding": b"POST /auth HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                                                 b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "obs-fold": b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Folded: a\r\n b\r\n\r\n",
        "obs-fold with a tab": b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Folded: a\r\n\tb\r\n\r\n",
        "a field after white space": b"GET /healthz HTTP/1.1\r\n Host: x\r\n\r\n",
        "bare LF": b"GET /healthz HTTP/1.1\nHost: x\n\n",
        "a bare LF among CRLFs": b"GET /healthz HTTP/1.1\r\nHost: x\nX-Other: y\r\n\r\n",
        "a bare CR": b"GET /healthz HTTP/1.1\r\nHost: x\rX-Other: y\r\n\r\n",
        "a space before the colon": b"GET /healthz HTTP/1.1\r\nHost : x\r\n\r\n",
        "a tab before the colon": b"GET /healthz HTTP/1.1\r\nHost\t: x\r\n\r\n",
        "a NUL in a value": b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Nul: a\x00b\r\n\r\n",
        "two spaces in the request line": b"GET  /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
        "an HTTP/2 preface": b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
    }

    def test_smuggling_shapes_get_400_and_close(self):
        server = self.start()
        for what, data in self.CASES.items():
            with self.subTest(what):
                responses, closed = exchange(server.port, data + SMUGGLED)
                self.assertEqual([response.status for response in responses], [400], what)
                self.assertTrue(closed, f"{what}: the connection was left open")
        server.assert_alive_and_answering(self)

    def test_a_fold_in_a_part_of_the_head_read_before_its_end_gets_400(self):
        # The parser takes the folded field before the head's end arrives: the
        # fold must be seen in that part, not only in the last.
        server = self.start()
        with connect(server.port) as connection:
            connection.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Folded: a\r\n b\r\nX-Next: c\r\n")
            time.sleep(0.3)
            connection.sendall(b"\r\n" + SMUGGLED)
            reader = Reader(connection)
            self.assertEqual(reader.response().status, 400)
            self.assertTrue(reader.at_end(), "the connection was left open")
        server.assert_alive_and_answering(self)


class InjectionTest(ServeTestCase):
    """Claims with CR, LF, control bytes or non-ASCII text, in a token the key
    signed: /auth answers 200 with that header empty, never split, never
    carrying the bytes."""

    INJECTED = "X-Injected: yes"
    # issue's option, its value, and the header that must come out empty.
    CASES = (
        ("-u", "alice\r\n" + INJECTED, "x-auth-subject"),
        ("-u", "alice\n" + INJECTED, "x-auth-subject"),
        ("-u", "alice\r" + INJECTED, "x-auth-subject"),
        ("-e", "bob@example.com\r\n\r\n<html>", "x-auth-email"),
        ("-e", "j\u00f6rg@example.com", "x-auth-email"),
        ("-r", "\x01admin", "x-auth-role"),
        ("-r", "adm\x7fin", "x-auth-role"),
        ("-r", "admin\u2028" + INJECTED, "x-auth-role"),
        ("--tenant-id", "acme\x1b[31m", "x-auth-tenant"),
        ("--tenant-id", "\u0430cme", "x-auth-tenant"),
    )

    def test_unprintable_claims_leave_their_header_empty(self):
        server = self.start()
        for option, value, header in self.CASES:
            with self.subTest(option=option, value=value):
                # Every claim given, so that the others are known.
                claims = {"-u": "usr_quorvane_01", "-e": "admin@quorvane.dev", "-r": "admin",
                          "--tenant-id": "vexmoor_labs", option: value}
                token = self.token(*[word for given in claims.items() for word in given])
                with connect(server.port) as connection:
                    connection.sendall(request_bytes("GET", "/auth", {"Authorization": "Bearer " + token}))
                    response = Reader(connection).response()  # raises on a field that is not printable ASCII
                self.assertEqual(response.status, 200)
                self.assertNotIn(b"injected", response.head.lower())
                self.assertNotIn(b"<html>", response.head + response.body)
                # The five headers once each, and nothing else but framing.
                names = [name for name, _ in response.fields]
                for name in X_AUTH_HEADERS:
                    self.assertEqual(names.count(name), 1, name)
                self.assertEqual(set(names) - FRAMING, set(X_AUTH_HEADERS), response.head)
                self.assertEqual(response.body, b"")
                self.assertEqual(response.headers[header], "")
                # The other claims are still passed on.
                expected = {"x-auth-subject": "usr_quorvane_01", "x-auth-email": "admin@quorvane.dev",
                            "x-auth-role": "admin", "x-auth-tenant": "vexmoor_labs"}
                del expected[header]
                for name, value_out in expected.items():
                    self.assertEqual(response.headers[name], value_out, name)

    def test_a_scope_issue_would_refuse_never_splits_the_answer(self):
        # Signed here with the server's own key, since issue checks a scope.
        server = self.start()
        with open(self.key_file) as file:
            jwk = json.load(file)
        key = jwt.PyJWK(jwk).key
        claims = jwt.decode(self.token("-u", "ada"), options={"verify_signature": False})
        for scope in ("read\r\n" + self.INJECTED, "read\x00write", "r\u00e9ad"):
            with self.subTest(scope=scope):
                token = jwt.encode({**claims, "scope": scope}, key, algorithm="EdDSA", headers={"kid": jwk["kid"]})
                with connect(server.port) as connection:
                    connection.sendall(request_bytes("GET", "/auth", {"Authorization": "Bearer " + token}))
                    response = Reader(connection).response()
                self.assertNotIn(b"injected", response.head.lower())
                self.assertIn(response.status, (200, 401))
                if response.status == 200:
                    self.assertEqual(response.headers["x-auth-scope"], "")

    def test_the_claims_header_is_base64url_of_the_claims(self):
        server = self.start("--claims-header")
        token = self.token("-u", "alice\r\n" + self.INJECTED, "--claim", "note=a\r\nb\x01c")
        status, headers, _ = server.get("/auth", {"Authorization": "Bearer " + token})
        self.assertEqual(status, 200)
        self.assertRegex(headers["x-auth-claims"], r"\A[A-Za-z0-9_-]+\Z")
        claims = json.loads(serve_common.b64url_decode(headers["x-auth-claims"]))
        self.assertEqual((claims["sub"], claims["note"]), ("alice\r\n" + self.INJECTED, "a\r\nb\x01c"))
        self.assertEqual(headers["x-auth-subject"], "")


class PipeliningTest(ServeTestCase):
    def test_pipelined_requests_are_answered_in_order(self):
        server = self.start()
        token = self.token("-u", "carol")
        # A signature with one byte changed; replacing its last characters
        # could give the same signature back, once in 256 tokens.
        forged = token[:-10] + ("B" if token[-10] == "A" else "A") + token[-9:]
        requests = [
            request_bytes("GET", "/healthz"),
            request_bytes("GET", "/auth", {"Authorization": "Bearer " + token}),
            request_bytes("GET", "/no-such-page"),
            request_bytes("POST", "/auth", body="ignored"),
            request_bytes("GET", "/.well-known/jwks.json"),
            request_bytes("GET", "/auth", {"Authorization": "Bearer " + forged}),
            request_bytes("GET", "/healthz", close=True),
        ]
        responses, closed = exchange(server.port, b"".join(requests))
        self.assertTrue(closed)
        self.assertEqual([response.status for response in responses], [200, 200, 404, 401, 200, 401, 200])
        self.assertEqual(responses[1].headers["x-auth-subject"], "carol")
        self.assertIn("keys", json.loads(responses[4].body))
        self.assertIn("invalid_token", responses[5].headers["www-authenticate"])

    def test_a_malformed_request_among_pipelined_ones_ends_the_connection(self):
        server = self.start()
        data = request_bytes("GET", "/healthz") + b"GET /healthz HTTP/1.1\r\nHost : x\r\n\r\n" + request_bytes(
            "GET", "/healthz")
        responses, closed = exchange(server.port, data)
        self.assertEqual([response.status for response in responses], [200, 400])
        self.assertTrue(closed)


class AccessLogTest(ServeTestCase):
    def test_the_access_log_keeps_no_secret_and_escapes_control_bytes(self):
        log = os.path.join(self.folder, "access.log")
        server = self.start("--access-log", log)
        pair = serve_common.issue(self.key_file, "-u", "dave")
        access, refresh = pair["access_token"], pair["refresh_token"]
        basic = base64.b64encode(b"admin:hunter2-secret").decode()
        form = f"grant_type=refresh_token&refresh_token={refresh}"
        requests = [
            request_bytes("GET", "/auth", {"Authorization": "Bearer " + access}),
            request_bytes("GET", "/auth?aud=" + access, {"Authorization": "Bearer " + access}),
            request_bytes("GET", "/auth", {"Authorization": "Basic " + basic}),
            request_bytes("GET", "/auth", {"Authorization": "Bearer " + access[:-3] + "AAA"}),
            request_bytes("POST", "/token", {"Content-Type": "application/x-www-form-urlencoded"}, form),
            request_bytes("GET", "/p%0d%0aInjected%1b[31m"),
        ]
        for data in requests:
            exchange(server.port, data + request_bytes("GET", "/healthz", close=True))
        # Bytes the parser refuses: logged escaped, if logged at all.
        for raw in (b"GET /esc\x1b[31m HTTP/1.1\r\nHost: x\r\n\r\n", b"GET /del\x7f HTTP/1.1\r\nHost: x\r\n\r\n",
                    b"GET /csi\x9b31m HTTP/1.1\r\nHost: x\r\n\r\n"):
            exchange(server.port, raw)
        self.assertEqual(server.terminate(), 0)
        with open(log, "rb") as file:
            text = file.read()
        secrets = {"the access token": access, "its signature": access.rsplit(".", 1)[1],
                   "the refresh token": refresh, "its signature ": refresh.rsplit(".", 1)[1],
                   "the Basic credentials": basic, "the form body": "grant_type"}
        for what, secret in secrets.items():
            self.assertNotIn(secret.encode(), text, f"{what} is in the access log")
        lines = text.decode("utf-8", errors="strict").splitlines()
        self.assertGreaterEqual(len([line for line in lines if "/auth" in line]), 4, text)
        self.assertTrue(all("?" not in line for line in lines), "a query in the access log")
        for line in lines:
            self.assertRegex(line, r"\A[^\x00-\x1f\x7f-\x9f]*\Z", "a control character in the access log")
        self.assertTrue(any("401" in line for line in lines) and any("200" in line for line in lines), text)


if __name__ == "__main__":
    serve_common.main()
