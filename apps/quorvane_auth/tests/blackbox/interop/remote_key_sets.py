#!/usr/bin/python3
"""verify --jwks URL against local servers, and key sets bound to issuers.

The servers listen on 127.0.0.1 alone: https with certificates of a CA made
here and thrown away (given to --jwks-ca), one signed by another CA, one for
another host name, plain http, and one that never answers. Tokens are
PyJWT's, signed with Ed25519 keys made here. Run as:
remote_key_sets.py PATH-TO-quorvane-auth
"""

import base64
import datetime
import http.server
import ipaddress
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import jwt
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.x509.oid import NameOID

PROGRAM = None
FOLDER = None
ONE_MIB = 1 << 20


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def eddsa_key(kid):
    private = Ed25519PrivateKey.generate()
    x = private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return private, {"keys": [{"kty": "OKP", "crv": "Ed25519", "x": b64url(x), "kid": kid, "alg": "EdDSA"}]}


def token(private, kid, claims, header=None):
    claims = {"exp": int(time.time()) + 600, **claims}
    return jwt.encode(claims, private, algorithm="EdDSA", headers={"kid": kid, **(header or {})})


def write(name, data):
    path = os.path.join(FOLDER, name)
    with open(path, "wb") as file:
        file.write(data if isinstance(data, bytes) else data.encode())
    return path


def certificate(subject, issuer_name, issuer_key, key, ca=False, ip=None, dns=None):
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder()
               .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subject)]))
               .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, issuer_name)]))
               .public_key(key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=1))
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    names = [x509.IPAddress(ipaddress.ip_address(ip))] if ip else [x509.DNSName(dns)] if dns else []
    if names:
        builder = builder.add_extension(x509.SubjectAlternativeName(names), critical=False)
    return builder.sign(issuer_key, hashes.SHA256())


def pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


class Handler(http.server.BaseHTTPRequestHandler):
    """Serves the paths of the server's table; records every path asked for."""

    def do_GET(self):
        self.server.asked.append(self.path)
        status, headers, body = self.server.pages.get(self.path, (404, {}, b"not here"))
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        if "Content-Length" not in headers and body is not None:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body is not None:
            self.wfile.write(body)
        else:  # a body without a length: ends when the connection does
            self.wfile.write(b"x" * (ONE_MIB + 1))
            self.close_connection = True

    def log_message(self, *args):
        pass


def serve(pages, context=None):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.pages, server.asked = pages, []
    server.handle_error = lambda *args: None  # a client that hangs up on an oversized body
    if context:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def run(*args, stdin=""):
    env = {name: value for name, value in os.environ.items()
           if not name.startswith("QUORVANE_") and "proxy" not in name.lower()}
    env["NO_COLOR"] = "1"
    return subprocess.run([PROGRAM, *args], input=stdin, capture_output=True, text=True, env=env, timeout=60)


class RemoteKeySetTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ca_key = ec.generate_private_key(ec.SECP256R1())
        ca = certificate("throw-away CA", "throw-away CA", ca_key, ca_key, ca=True)
        other_ca_key = ec.generate_private_key(ec.SECP256R1())
        server_key = ec.generate_private_key(ec.SECP256R1())
        cls.ca_file = write("ca.pem", pem(ca))
        write("server.key", key_pem(server_key))

        def context(cert):
            result = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            result.load_cert_chain(write("server.pem", pem(cert)), os.path.join(FOLDER, "server.key"))
            return result

        cls.private, public = eddsa_key("k1")
        cls.set_text = json.dumps(public).encode()
        pages = {
            "/jwks.json": (200, {"Content-Type": "application/json"}, cls.set_text),
            "/missing": (404, {}, b"{}"),
            "/huge-declared": (200, {"Content-Length": str(ONE_MIB + 1)}, b"x" * (ONE_MIB + 1)),
            "/huge-undeclared": (200, {"Connection": "close"}, None),
            "/exactly-one-mib": (200, {}, cls.set_text + b" " * (ONE_MIB - len(cls.set_text))),
        }
        cls.plain = serve(pages)
        pages["/redirect"] = (302, {"Location": f"http://127.0.0.1:{cls.plain.server_port}/jwks.json"}, b"")
        cls.good = serve(pages, context(certificate("127.0.0.1", "throw-away CA", ca_key, server_key, ip="127.0.0.1")))
        cls.stranger = serve(pages, context(
            certificate("127.0.0.1", "another CA", other_ca_key, server_key, ip="127.0.0.1")))
        cls.other_host = serve(pages, context(
            certificate("other.example", "throw-away CA", ca_key, server_key, dns="other.example")))
        # Takes connections into its backlog and never answers them.
        cls.silent = socket.socket()
        cls.silent.bind(("127.0.0.1", 0))
        cls.silent.listen(8)
        cls.token = token(cls.private, "k1", {"sub": "alice", "iss": "https://a.example"})

    def url(self, server, path):
        scheme = "http" if server is self.plain else "https"
        return f"{scheme}://127.0.0.1:{server.server_port}{path}"

    def verify(self, *args, token=None):
        return run("verify", "--json", *args, stdin=(token or self.token) + "\n")

    def assert_fails(self, result, message):
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr, f"Error: {message}\n")
        self.assertEqual(json.loads(result.stdout)["error"]["code"], "key_setting")

    def test_a_set_from_an_https_url_verifies(self):
        for args in (["--jwks", self.url(self.good, "/jwks.json"), "--jwks-ca", self.ca_file],
                     ["--jwks", "https://a.example=" + self.url(self.good, "/jwks.json"), "--jwks-ca", self.ca_file],
                     ["--jwks", self.url(self.plain, "/jwks.json")],
                     ["--jwks", "=" + self.url(self.good, "/exactly-one-mib"), "--jwks-ca", self.ca_file]):
            result = self.verify(*args)
            self.assertEqual(result.returncode, 0, (args, result.stderr))
            self.assertEqual(json.loads(result.stdout)["sub"], "alice")

    def test_fetch_failures_name_the_url_and_why(self):
        good = self.url(self.good, "")
        cases = [
            (self.url(self.good, "/missing"), f"{good}/missing: the server answered with status 404, not 200"),
            (self.url(self.good, "/redirect"),
             f"{good}/redirect: the server answered with status 302, a redirect, and redirects are never followed"),
            (self.url(self.good, "/huge-declared"), f"{good}/huge-declared: the key set is longer than 1048576 bytes"),
            (self.url(self.good, "/huge-undeclared"),
             f"{good}/huge-undeclared: the key set is longer than 1048576 bytes"),
            # The user name and password never show.
            (f"https://user:secret@127.0.0.1:{self.good.server_port}/missing",
             f"{good}/missing: the server answered with status 404, not 200"),
        ]
        for url, message in cases:
            self.assert_fails(self.verify("--jwks", url, "--jwks-ca", self.ca_file),
                              "--jwks could not fetch the key set at " + message)

    def test_certificates_are_checked(self):
        # Not signed by the CA given; for another host; and the system's CAs,
        # which know nothing of the throw-away one.
        for server, args, reason in (
                (self.stranger, ["--jwks-ca", self.ca_file], "SSL certificate problem"),
                (self.other_host, ["--jwks-ca", self.ca_file], "host name"),
                (self.good, [], "SSL certificate problem")):
            result = self.verify("--jwks", self.url(server, "/jwks.json"), *args)
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertTrue(result.stderr.startswith(
                "Error: --jwks could not fetch the key set at " + self.url(server, "/jwks.json") + ": "), result.stderr)
            self.assertIn(reason, result.stderr)
        self.assertEqual(self.stranger.asked + self.other_host.asked, [])

    def test_a_server_that_never_answers_is_given_up(self):
        # The TLS handshake is part of connecting: 5 seconds.
        url = f"https://127.0.0.1:{self.silent.getsockname()[1]}/jwks.json"
        self.assert_fails(self.verify("--jwks", url, "--jwks-ca", self.ca_file),
                          f"--jwks could not fetch the key set at {url}: no connection within 5 seconds")

    def test_urls_that_are_never_fetched_are_usage_errors(self):
        cases = [
            ("http://localhost:1/jwks.json", "plain http is fetched only from a loopback address written as one "
                                             "(127.0.0.0/8 or [::1]), never from a host name: use https"),
            ("http://10.0.0.1/jwks.json", "plain http is fetched only from a loopback address written as one "
                                          "(127.0.0.0/8 or [::1]), never from a host name: use https"),
            ("ftp://127.0.0.1/jwks.json", "only https URLs are fetched"),
        ]
        for url, reason in cases:
            result = self.verify("--jwks", url)
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertIn(f"invalid value for '--jwks <[ISSUER=]FILE|URL>': {url}: {reason}\n", result.stderr)
            self.assertEqual(result.stdout, "")
        self.assertEqual(run("verify", "--jwks", "x.json", "--jwks-ca", self.ca_file, "t").returncode, 2)

    def test_keys_a_token_points_at_are_never_fetched(self):
        stranger, stranger_set = eddsa_key("k1")
        pointing = {name: self.url(self.plain, "/" + name) for name in ("jku", "x5u")}
        pointing["jwk"] = stranger_set["keys"][0]
        forged = token(stranger, "k1", {"sub": "mallory", "iss": "https://a.example"}, pointing)
        asked_before = len(self.plain.asked)
        result = self.verify("--jwks", write("set.json", self.set_text), token=forged)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(json.loads(result.stdout)["error"]["code"], "bad_signature")
        self.assertEqual(self.plain.asked[asked_before:], [])


class IssuerBindingTest(unittest.TestCase):
    """Each set verifies the tokens of the issuer it is bound to, alone."""

    def test_a_token_verifies_only_under_its_issuers_set(self):
        # The same kid in both sets, for keys of their own.
        key_a, set_a = eddsa_key("shared")
        key_b, set_b = eddsa_key("shared")
        file_a, file_b = write("a.json", json.dumps(set_a)), write("b.json", json.dumps(set_b))
        both = ["--jwks", "https://a.example=" + file_a, "--jwks", "https://b.example=" + file_b]
        of_a = token(key_a, "shared", {"iss": "https://a.example"})
        cases = [
            (both, of_a, "verified"),
            (both, token(key_b, "shared", {"iss": "https://b.example"}), "verified"),
            (["--jwks", "https://b.example=" + file_a], of_a, "wrong_issuer"),
            (both, token(key_b, "shared", {"iss": "https://a.example"}), "wrong_issuer"),
            (both, token(key_a, "shared", {}), "wrong_issuer"),
            (both, token(Ed25519PrivateKey.generate(), "shared", {"iss": "https://a.example"}), "bad_signature"),
            # One set without an issuer, alone: any issuer, as before.
            (["--jwks", file_a], of_a, "verified"),
            (["--jwks", "=" + file_a], token(key_a, "shared", {"iss": "https://c.example"}), "verified"),
        ]
        for args, text, expected in cases:
            result = run("verify", "--json", *args, stdin=text + "\n")
            outcome = "verified" if result.returncode == 0 else json.loads(result.stdout)["error"]["code"]
            self.assertEqual(outcome, expected, (args, result.stderr))

    def test_the_issuer_is_what_precedes_the_first_equals_sign(self):
        key, public = eddsa_key("k")
        # A file whose name holds '=': its own name is no issuer, even when it exists.
        named = write("iss=bound.json", json.dumps(public))
        of_iss = token(key, "k", {"iss": os.path.join(FOLDER, "iss")})
        unbound = run("verify", "--json", "--jwks", "=" + named, stdin=of_iss + "\n")
        self.assertEqual(unbound.returncode, 0, unbound.stderr)
        bound = run("verify", "--json", "--jwks", named, stdin=of_iss + "\n")
        self.assertEqual(bound.returncode, 1)
        self.assertIn("--jwks names a file that cannot be read (bound.json)", bound.stderr)
        for args, message in (
                (["--jwks", named, "--jwks", "x.json"], "--jwks without an issuer cannot be given beside sets bound "
                                                        "to issuers (ISSUER=FILE|URL): it would verify any issuer's "
                                                        "tokens"),
                (["--jwks", "a.json", "--jwks", "=b.json"], "--jwks without an issuer may be given once: bind each "
                                                           "set to the issuer it verifies, --jwks ISSUER=FILE|URL"),
                (["--jwks", "https://a.example="], "invalid value 'https://a.example=' for "
                                                   "'--jwks <[ISSUER=]FILE|URL>': no file or URL after '='")):
            result = run("verify", *args, "t")
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertIn(message, result.stderr)


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    with tempfile.TemporaryDirectory() as folder:
        FOLDER = folder
        unittest.main()
