"""What the PyJWT interop scripts share: running the program, base64url and
RFC 7638 thumbprints. Each script is run as SCRIPT PATH-TO-quorvane-auth and
ends with interop_common.main()."""

import base64
import hashlib
import json
import os
import subprocess
import sys
import unittest

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

PROGRAM = None


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def b64url_decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


# The members a key's RFC 7638 thumbprint is taken over, by key type.
THUMBPRINT_MEMBERS = {"OKP": ("crv", "kty", "x"), "EC": ("crv", "kty", "x", "y"), "RSA": ("e", "kty", "n")}


def thumbprint(jwk) -> str:
    """The RFC 7638 thumbprint of a public (or private) JWK, base64url."""
    members = {name: jwk[name] for name in THUMBPRINT_MEMBERS[jwk["kty"]]}
    return b64url(hashlib.sha256(json.dumps(members, separators=(",", ":")).encode()).digest())


def refresh_mac_key(secret: bytes) -> bytes:
    """The key our refresh tokens are signed with: HKDF-SHA256 of the key's
    secret (an Ed25519 or P-256 "d", an HMAC "k", an RSA "d" as long as "n"),
    with no salt."""
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None,
                info=b"quorvane-auth refresh token MAC key v1").derive(secret)


def run(args, key=None, stdin=None, key_file=None):
    """The program with `args`, and nothing of the caller's QUORVANE_ settings:
    `key` (text, or a JWK as a dict) as QUORVANE_SIGNING_KEY, or `key_file` as
    QUORVANE_SIGNING_KEY_FILE."""
    env = {name: value for name, value in os.environ.items() if not name.startswith("QUORVANE_")}
    env["NO_COLOR"] = "1"
    if key is not None:
        env["QUORVANE_SIGNING_KEY"] = key if isinstance(key, str) else json.dumps(key)
    if key_file is not None:
        env["QUORVANE_SIGNING_KEY_FILE"] = key_file
    return subprocess.run([PROGRAM, *args], env=env, input=stdin, capture_output=True, text=True, timeout=60)


def issue(key, *options, stdin=None, key_file=None):
    """The token pair `issue --json` prints."""
    result = run(["issue", "--json", *options], key, stdin=stdin, key_file=key_file)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def main(**options):
    """Takes the program's path off the command line and runs the script's tests."""
    global PROGRAM
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(module="__main__", **options)
