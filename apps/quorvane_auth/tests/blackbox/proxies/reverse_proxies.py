"""nginx's auth_request and Caddy's forward_auth in front of `serve`, as the
README configures them (nginx with the README's own configuration, taken
from it): each proxy, `serve` with a SQLite store and an upstream that
answers with the request headers it got run on 127.0.0.1, on free ports,
with every file in a temporary folder.
Run as SCRIPT PATH-TO-quorvane-auth [TEST...]."""

import base64
import http.client
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

import jwt

PROGRAM = None
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "..", "README.md")
TMP = None
STORE = None
SERVE_PORT = None
UPSTREAM_PORT = None
KEY = None  # the signing key, as PyJWT's private key
KID = None
STARTUP_SECONDS = 15

# The headers /auth answers with, and the claims they carry.
AUTH_HEADERS = ("X-Auth-Subject", "X-Auth-Email", "X-Auth-Role", "X-Auth-Tenant", "X-Auth-Scope")


def free_port():
    """A TCP port nothing listens on now (the kernel's pick, released)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start(name, args, env=None):
    """A process with its standard output and error in TMP/NAME.log, stopped
    when the module's tests end, whatever happened."""
    log = open(os.path.join(TMP, name + ".log"), "wb")
    process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                               env=env, cwd=TMP)
    unittest.addModuleCleanup(stop, process, log)
    return process


def stop(process, log):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    log.close()


def log_of(name):
    with open(os.path.join(TMP, name + ".log"), "rb") as log:
        return log.read().decode(errors="replace")


def wait_for(name, process, port, path):
    """Waits until PORT answers GET PATH with a status below 500; fails with
    the process's output if it exits or takes too long."""
    deadline = time.monotonic() + STARTUP_SECONDS
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise AssertionError(f"{name} exited with status {process.returncode}:\n{log_of(name)}")
        try:
            status, _, _ = request(port, path)
            if status < 500:
                return
        except OSError:
            pass
        time.sleep(0.05)
    raise AssertionError(f"{name} did not answer on port {port} within {STARTUP_SECONDS} s:\n{log_of(name)}")


def exchange(port, path, headers=None, method="GET", body=None):
    """METHOD PATH to 127.0.0.1:PORT: status, every header as (lower-case
    name, value) in the order sent, and body."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        return response.status, [(name.lower(), value) for name, value in response.getheaders()], response.read()
    finally:
        connection.close()


def request(port, path, headers=None):
    """GET PATH from 127.0.0.1:PORT: status, headers (lower-case names, the
    last value of each) and body."""
    status, headers, body = exchange(port, path, headers)
    return status, dict(headers), body


def challenges(headers):
    """The WWW-Authenticate values of an answer's headers, as exchange gives them."""
    return [value for name, value in headers if name == "www-authenticate"]


class EchoHeaders(http.server.BaseHTTPRequestHandler):
    """The upstream: answers every GET with the JSON object of the request's
    headers, each name (lower case) to the list of its values."""
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        seen = {}
        for name, value in self.headers.items():
            seen.setdefault(name.lower(), []).append(value)
        body = json.dumps(seen).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def program_environment():
    """The test's key as the key setting, and nothing of the caller's
    QUORVANE_ settings."""
    environment = {name: value for name, value in os.environ.items() if not name.startswith("QUORVANE_")}
    environment.update(NO_COLOR="1", QUORVANE_SIGNING_KEY_FILE=os.path.join(TMP, "key.jwk"))
    return environment


def setUpModule():
    global TMP, STORE, SERVE_PORT, UPSTREAM_PORT, KEY, KID
    TMP = tempfile.mkdtemp(prefix="quorvane-proxies-")
    unittest.addModuleCleanup(shutil.rmtree, TMP, ignore_errors=True)
    # nginx's workers run as nobody when the test runs as root: they read nothing
    # here but the folders nginx makes for its buffers.
    os.chmod(TMP, 0o755)

    generated = subprocess.run([PROGRAM, "keys", "generate", "--out", os.path.join(TMP, "key.jwk")],
                               capture_output=True, text=True, timeout=30)
    assert generated.returncode == 0, generated.stderr
    with open(os.path.join(TMP, "key.jwk")) as key_file:
        jwk = json.load(key_file)
    KEY, KID = jwt.algorithms.OKPAlgorithm.from_jwk(json.dumps(jwk)), jwk["kid"]

    upstream = http.server.ThreadingHTTPServer(("127.0.0.1", 0), EchoHeaders)
    UPSTREAM_PORT = upstream.server_address[1]
    threading.Thread(target=upstream.serve_forever, daemon=True).start()
    unittest.addModuleCleanup(upstream.server_close)
    unittest.addModuleCleanup(upstream.shutdown)

    # The store's folder is writable by its owner alone, as the store demands.
    os.mkdir(os.path.join(TMP, "store"), 0o700)
    STORE = "sqlite:" + os.path.join(TMP, "store", "store.db")
    SERVE_PORT = free_port()
    serve = start("serve", [PROGRAM, "serve", "--listen", f"127.0.0.1:{SERVE_PORT}", "--aud", "app", "--aud",
                            "orders-api", "--store", STORE], env=program_environment())
    wait_for("serve", serve, SERVE_PORT, "/healthz")


def issued_pair(*options):
    """The token pair of `issue`, as JSON."""
    result = subprocess.run([PROGRAM, "issue", "--json", *options], env=program_environment(), capture_output=True,
                            text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def issued(*options):
    """An access token of `issue`."""
    return issued_pair(*options)["access_token"]


def signed(claims):
    """A token with these claims, signed with the test's key by PyJWT."""
    now = int(time.time())
    return jwt.encode({"aud": "app", "iat": now, "exp": now + 600, "jti": "proxy-test", **claims}, KEY,
                      algorithm="EdDSA",
                      headers={"kid": KID})


def forged(token):
    """The token with its signature's first byte changed."""
    head, _, signature = token.rpartition(".")
    raw = bytearray(base64.urlsafe_b64decode(signature + "=="))
    raw[0] ^= 0x01
    return head + "." + base64.urlsafe_b64encode(bytes(raw)).rstrip(b"=").decode()


class ProxyCases:
    """The cases every proxy must pass. A subclass starts its proxy in
    setUpClass and sets cls.port; /app/ asks /auth, which takes the audiences
    `app` and `orders-api`, /orders/ asks /auth?aud=orders-api and /admin/
    asks /auth?scope=admin."""
    port = None

    def through_all(self, path, token=None, **headers):
        """GET PATH through the proxy, with every header of the answer."""
        if token is not None:
            headers["Authorization"] = "Bearer " + token
        return exchange(self.port, path, {name.replace("_", "-"): value for name, value in headers.items()})

    def through(self, path, token=None, **headers):
        status, answered, body = self.through_all(path, token, **headers)
        return status, dict(answered), body

    def assert_passed(self, path, token, **headers):
        """The upstream's view of the request's headers, after asserting that
        the proxy let it through."""
        status, _, body = self.through(path, token, **headers)
        self.assertEqual(status, 200, body)
        return {name: values for name, values in json.loads(body).items() if name.startswith("x-auth")}

    def test_a_valid_token_reaches_the_upstream_with_its_claims(self):
        token = issued("-u", "alice", "-e", "alice@example.com", "-r", "editor", "--tenant-id", "vexmoor_labs",
                       "--scope", "orders:read orders:write", "--aud", "app")
        self.assertEqual(self.assert_passed("/app/page", token), {
            "x-auth-subject": ["alice"], "x-auth-email": ["alice@example.com"], "x-auth-role": ["editor"],
            "x-auth-tenant": ["vexmoor_labs"], "x-auth-scope": ["orders:read orders:write"]})
        seen = self.assert_passed("/orders/list", issued("-u", "bob", "--aud", "orders-api"))
        self.assertEqual(seen["x-auth-subject"], ["bob"])

    def test_tokens_that_fail_get_401_from_the_proxy(self):
        cases = {
            "no token": ("/app/page", None),
            "not a bearer token": ("/app/page", None),
            "expired": ("/app/page", signed({"sub": "alice", "iat": 1_700_000_000, "exp": 1_700_000_600})),
            "forged signature": ("/app/page", forged(issued("-u", "alice", "--aud", "app"))),
            "wrong audience for the location": ("/orders/list", issued("-u", "alice", "--aud", "app")),
            "wrong audience for the server": ("/app/page", issued("-u", "alice", "--aud", "billing-api")),
            "no audience": ("/app/page", issued("-u", "alice")),
        }
        for case, (path, token) in cases.items():
            with self.subTest(case):
                extra = {"Authorization": "Basic YWxpY2U6c2VjcmV0"} if case == "not a bearer token" else {}
                status, headers, body = self.through_all(path, token, **extra)
                self.assertEqual(status, 401, body)
                self.assertEqual(len(challenges(headers)), 1, headers)
                self.assertTrue(challenges(headers)[0].startswith("Bearer"), headers)

    def test_a_token_without_the_scope_demanded_gets_403_with_its_challenge(self):
        status, headers, body = self.through_all("/admin/page", issued("-u", "alice", "--aud", "app",
                                                                      "--scope", "orders:read"))
        self.assertEqual(status, 403, body)
        self.assertEqual(challenges(headers), [
            'Bearer error="insufficient_scope", error_description="The access token lacks a scope this resource '
            'requires", scope="admin"'])
        # A token that has it passes, and the upstream's answer gets no challenge added.
        status, headers, body = self.through_all("/admin/page", issued("-u", "alice", "--aud", "app",
                                                                      "--scope", "orders:read admin"))
        self.assertEqual((status, challenges(headers)), (200, []), body)
        self.assertEqual(json.loads(body)["x-auth-scope"], ["orders:read admin"])

    def test_auth_headers_sent_by_the_client_never_reach_the_upstream(self):
        forged_headers = {name: "mallory@evil.example" for name in AUTH_HEADERS}
        # A token without email (and without scope or tenant): /auth answers
        # those headers empty, and the client's own values must not pass.
        token = signed({"sub": "alice", "role": "viewer"})
        seen = self.assert_passed("/app/page", token, **forged_headers)
        self.assertEqual(seen.get("x-auth-subject"), ["alice"])
        self.assertEqual(seen.get("x-auth-role"), ["viewer"])
        for name in ("x-auth-email", "x-auth-tenant", "x-auth-scope"):
            self.assertIn(seen.get(name, [""]), ([""], []), name)
        self.assertNotIn("mallory@evil.example", json.dumps(seen))
        # A value that is not printable ASCII is answered empty too.
        seen = self.assert_passed("/app/page", signed({"sub": "alice", "email": "al\u00efce@example.com"}),
                                  X_Auth_Email="mallory@evil.example")
        self.assertIn(seen.get("x-auth-email", [""]), ([""], []))


NGINX_CONF = """
{user}
worker_processes 1;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log warn;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {tmp}/nginx-body;
  proxy_temp_path {tmp}/nginx-proxy;
  fastcgi_temp_path {tmp}/nginx-fastcgi;
  uwsgi_temp_path {tmp}/nginx-uwsgi;
  scgi_temp_path {tmp}/nginx-scgi;
{readme}
}}
"""


def replaced(text, old, new):
    """TEXT with OLD, which it must hold once, replaced by NEW: a change of
    the README that this no longer fits fails here, by name."""
    if text.count(old) != 1:
        raise AssertionError(f"the README's nginx configuration holds {old!r} {text.count(old)} times, not once")
    return text.replace(old, new)


def readme_nginx(serve, upstream, port):
    """The README's nginx configuration as written, on the test's ports. Its
    server's "# ..." becomes the listener and the locations of the other
    demands, /orders/ (aud=orders-api) and /admin/ (scope=admin), each a copy
    of the README's /_auth and /app/ that differs in the demand alone."""
    with open(README, encoding="utf-8") as readme:
        block = re.search(r"^```nginx\n(.*?)^```$", readme.read(), re.DOTALL | re.MULTILINE)
    assert block, "the README has no nginx configuration"
    conf = replaced(block.group(1), "127.0.0.1:7390", f"127.0.0.1:{serve}")
    conf = replaced(conf, "127.0.0.1:8080", f"127.0.0.1:{upstream}")

    def location(head):
        found = re.search(r"^  location " + re.escape(head) + r" \{\n.*?^  \}\n", conf, re.DOTALL | re.MULTILINE)
        assert found, f"the README's nginx configuration has no location {head}"
        return found.group(0)

    demands = ""
    for name, demand in (("orders", "aud=orders-api"), ("admin", "scope=admin")):
        auth = replaced(location("= /_auth"), "= /_auth {", f"= /_auth_{name} {{")
        demands += replaced(auth, "/auth;", f"/auth?{demand};")
        app = replaced(location("/app/"), "/app/ {", f"/{name}/ {{")
        demands += replaced(app, "auth_request /_auth;", f"auth_request /_auth_{name};")
    return replaced(conf, "  # ...\n", f"  listen 127.0.0.1:{port};\n" + demands)


class NginxAuthRequest(ProxyCases, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        conf = os.path.join(TMP, "nginx.conf")
        with open(conf, "w") as out:
            out.write(NGINX_CONF.format(tmp=TMP, user="user nobody nogroup;" if os.geteuid() == 0 else "",
                                        readme=readme_nginx(SERVE_PORT, UPSTREAM_PORT, cls.port)))
        nginx = start("nginx", ["nginx", "-p", TMP, "-e", os.path.join(TMP, "nginx-error.log"), "-c", conf,
                                "-g", "daemon off;"])
        wait_for("nginx", nginx, cls.port, "/")

    def post_form(self, path, **fields):
        """POST PATH through the proxy with a form: status, and the JSON
        answered (None for an empty body, as /revoke's)."""
        status, _, body = exchange(self.port, path, {"Content-Type": "application/x-www-form-urlencoded"}, "POST",
                                   urllib.parse.urlencode(fields))
        self.assertIn(status, (200, 400), body)
        return status, json.loads(body) if body else None

    def test_token_and_revoke_reach_serve_through_the_readme_locations(self):
        pair = issued_pair("-u", "alice", "--aud", "app", "--store", STORE)
        status, rotated = self.post_form("/token", grant_type="refresh_token", refresh_token=pair["refresh_token"])
        self.assertEqual(status, 200, rotated)
        self.assertNotEqual(rotated["refresh_token"], pair["refresh_token"])
        self.assertEqual(self.assert_passed("/app/page", rotated["access_token"])["x-auth-subject"], ["alice"])

        status, _ = self.post_form("/revoke", token=rotated["refresh_token"])
        self.assertEqual(status, 200)
        status, refused = self.post_form("/token", grant_type="refresh_token", refresh_token=rotated["refresh_token"])
        self.assertEqual((status, refused["error"]), (400, "invalid_grant"))


CADDYFILE = """
{{
  admin off
  auto_https off
  storage file_system {tmp}/caddy
}}

http://127.0.0.1:{port} {{
  route /app/* {{
    request_header -X-Auth-*
    forward_auth 127.0.0.1:{serve} {{
      uri /auth
      copy_headers X-Auth-Subject X-Auth-Email X-Auth-Role X-Auth-Tenant X-Auth-Scope
    }}
    reverse_proxy 127.0.0.1:{upstream}
  }}
  route /orders/* {{
    request_header -X-Auth-*
    forward_auth 127.0.0.1:{serve} {{
      uri /auth?aud=orders-api
      copy_headers X-Auth-Subject X-Auth-Email X-Auth-Role X-Auth-Tenant X-Auth-Scope
    }}
    reverse_proxy 127.0.0.1:{upstream}
  }}
  route /admin/* {{
    request_header -X-Auth-*
    forward_auth 127.0.0.1:{serve} {{
      uri /auth?scope=admin
      copy_headers X-Auth-Subject X-Auth-Email X-Auth-Role X-Auth-Tenant X-Auth-Scope
    }}
    reverse_proxy 127.0.0.1:{upstream}
  }}
}}
"""


class CaddyForwardAuth(ProxyCases, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        caddyfile = os.path.join(TMP, "Caddyfile")
        with open(caddyfile, "w") as out:
            out.write(CADDYFILE.format(tmp=TMP, serve=SERVE_PORT, upstream=UPSTREAM_PORT, port=cls.port))
        # Caddy keeps its data and configuration under the XDG folders and HOME.
        env = dict(os.environ, HOME=TMP, XDG_DATA_HOME=os.path.join(TMP, "xdg-data"),
                   XDG_CONFIG_HOME=os.path.join(TMP, "xdg-config"))
        caddy = start("caddy", ["caddy", "run", "--config", caddyfile, "--adapter", "caddyfile"], env=env)
        wait_for("caddy", caddy, cls.port, "/")


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
