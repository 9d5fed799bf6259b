"""nginx's auth_request and Caddy's forward_auth in front of `serve`, as the
README configures them: each proxy, `serve` and an upstream that answers with
the request headers it got run on 127.0.0.1, on free ports, with every file
in a temporary folder. Run as SCRIPT PATH-TO-quorvane-auth [TEST...]."""

import base64
import http.client
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import jwt

PROGRAM = None
TMP = None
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


def request(port, path, headers=None):
    """GET PATH from 127.0.0.1:PORT: status, headers (lower-case names, the
    last value of each) and body."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request("GET", path, headers=headers or {})
        response = connection.getresponse()
        return response.status, {name.lower(): value for name, value in response.getheaders()}, response.read()
    finally:
        connection.close()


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
    global TMP, SERVE_PORT, UPSTREAM_PORT, KEY, KID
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

    SERVE_PORT = free_port()
    serve = start("serve", [PROGRAM, "serve", "--listen", f"127.0.0.1:{SERVE_PORT}", "--aud", "app", "--aud",
                            "orders-api"], env=program_environment())
    wait_for("serve", serve, SERVE_PORT, "/healthz")


def issued(*options):
    """An access token of `issue`."""
    result = subprocess.run([PROGRAM, "issue", "--json", *options], env=program_environment(), capture_output=True,
                            text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)["access_token"]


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
    `app` and `orders-api`, and /orders/ asks /auth?aud=orders-api."""
    port = None

    def through(self, path, token=None, **headers):
        if token is not None:
            headers["Authorization"] = "Bearer " + token
        return request(self.port, path, {name.replace("_", "-"): value for name, value in headers.items()})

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
                status, headers, body = self.through(path, token, **extra)
                self.assertEqual(status, 401, body)
                self.assertTrue(headers.get("www-authenticate", "").startswith("Bearer"), headers)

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

  upstream quorvane_auth {{ server 127.0.0.1:{serve}; keepalive 16; }}
  upstream app {{ server 127.0.0.1:{upstream}; }}

  server {{
    listen 127.0.0.1:{port};

    location = /_auth {{
      internal;
      proxy_pass http://quorvane_auth/auth;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_pass_request_body off;
      proxy_set_header Content-Length "";
    }}
    location = /_auth_orders {{
      internal;
      proxy_pass http://quorvane_auth/auth?aud=orders-api;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_pass_request_body off;
      proxy_set_header Content-Length "";
    }}

    location /app/ {{
      auth_request /_auth;
      {pass}
    }}
    location /orders/ {{
      auth_request /_auth_orders;
      {pass}
    }}
  }}
}}
"""

# What a protected location does once /auth said yes: the claims /auth
# answered replace whatever the client sent under those names (an empty value
# removes the header).
NGINX_PASS = """
      auth_request_set $auth_subject $upstream_http_x_auth_subject;
      auth_request_set $auth_email $upstream_http_x_auth_email;
      auth_request_set $auth_role $upstream_http_x_auth_role;
      auth_request_set $auth_tenant $upstream_http_x_auth_tenant;
      auth_request_set $auth_scope $upstream_http_x_auth_scope;
      proxy_set_header X-Auth-Subject $auth_subject;
      proxy_set_header X-Auth-Email $auth_email;
      proxy_set_header X-Auth-Role $auth_role;
      proxy_set_header X-Auth-Tenant $auth_tenant;
      proxy_set_header X-Auth-Scope $auth_scope;
      proxy_set_header X-Auth-Claims "";
      proxy_pass http://app;"""


class NginxAuthRequest(ProxyCases, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        conf = os.path.join(TMP, "nginx.conf")
        with open(conf, "w") as out:
            out.write(NGINX_CONF.format(tmp=TMP, serve=SERVE_PORT, upstream=UPSTREAM_PORT, port=cls.port,
                                        user="user nobody nogroup;" if os.geteuid() == 0 else "",
                                        **{"pass": NGINX_PASS}))
        nginx = start("nginx", ["nginx", "-p", TMP, "-e", os.path.join(TMP, "nginx-error.log"), "-c", conf,
                                "-g", "daemon off;"])
        wait_for("nginx", nginx, cls.port, "/")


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
