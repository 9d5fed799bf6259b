#!/usr/bin/python3
"""`serve` keeps no memory per request: its resident size after 1,000,000
requests is within 8 MiB of its size after the first 100,000.

wrk sends the load over keep-alive connections: one token again and again
(answered from the verified-token cache), more distinct tokens than the
cache holds (so that it keeps evicting), forged, expired and malformed
tokens, none at all, a demanded scope the token lacks, a mistyped query, the
key set, the metrics and a page that is not there. QUORVANE_LEAK_REQUESTS
sets the count (1,000,000 by default, 2 minutes on two idle cores), the
first tenth of it being the warm-up.
Run as: no_leaks.py PATH-TO-quorvane-auth
"""

import os
import re
import shutil
import signal
import subprocess
import time

import serve_common
from serve_common import ServeTestCase

MIB = 1024
REQUESTS = int(os.environ.get("QUORVANE_LEAK_REQUESTS", "1000000"))
LUA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "mixed_requests.lua")
THREADS = 2
CONNECTIONS = 32
CACHE_ENTRIES = 64
DISTINCT_TOKENS = 3 * CACHE_ENTRIES


def answered(server):
    """The requests the server has answered, by its metrics."""
    _, _, body = server.get("/metrics")
    return sum(float(line.rsplit(" ", 1)[1]) for line in body.decode().splitlines()
               if line.startswith("quorvane_auth_requests_total{"))


class NoLeaksTest(ServeTestCase):
    def requests_file(self):
        """The load, one request a line as "PATH TOKEN"."""
        cached = self.token("-u", "frank", "--scope", "read")
        distinct = [self.token("-u", f"user-{i}") for i in range(DISTINCT_TOKENS)]
        expired = self.token("-u", "ada", "--ttl", "1")
        header, payload, signature = cached.split(".")
        forged = f"{header}.{payload}.{signature[:-4]}AAAA"
        lines = []
        for i, token in enumerate(distinct):
            lines += [f"/auth {cached}", f"/auth {token}", f"/auth?scope=read {cached}"]
            if i % 4 == 0:
                lines += [f"/auth {forged}", f"/auth {expired}", f"/auth {header}.{payload}", "/auth -",
                          f"/auth?scope=write {cached}", f"/auth?sope=read {cached}", f"/auth {'x' * 2000}"]
            if i % 16 == 0:
                lines += ["/.well-known/jwks.json -", "/metrics -", "/healthz -", "/no-such-page -"]
        path = os.path.join(self.folder, "requests.txt")
        with open(path, "w") as file:
            file.write("\n".join(lines) + "\n")
        time.sleep(1.1)  # until the expired token is
        return path

    def load(self, server, requests_file, until):
        """wrk's load until the server has answered `until` requests in all
        (as its metrics count them); then wrk is stopped with SIGINT."""
        wrk = subprocess.Popen(
            [shutil.which("wrk"), "-t", str(THREADS), "-c", str(CONNECTIONS), "-d", "600s", "-s", LUA,
             server.url("/"), "--", requests_file],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            while answered(server) < until and wrk.poll() is None:
                time.sleep(0.2)
        finally:
            wrk.send_signal(signal.SIGINT)
            out, err = wrk.communicate(timeout=60)
        self.assertEqual(wrk.returncode, 0, err)
        statuses = dict((name, int(value)) for name, value in re.findall(r"(ok|refused|other|errors)=(\d+)", out))
        self.assertEqual(statuses["other"], 0, out)
        self.assertGreater(statuses["ok"], statuses["refused"] // 2, out)
        self.assertGreater(statuses["refused"], statuses["ok"] // 10, out)
        return out

    def test_a_million_requests_grow_the_server_by_less_than_8_mib(self):
        self.assertIsNotNone(shutil.which("wrk"), "wrk is not installed (scripts/install-deps.sh installs it)")
        requests_file = self.requests_file()
        server = self.start("--cache-entries", str(CACHE_ENTRIES))
        self.load(server, requests_file, REQUESTS // 10)
        warm, warm_count = server.rss_kib(), answered(server)
        self.load(server, requests_file, REQUESTS)
        after, after_count = server.rss_kib(), answered(server)
        print(f"resident size after {warm_count:.0f} requests: {warm} KiB, after {after_count:.0f}: {after} KiB")
        self.assertLessEqual(after - warm, 8 * MIB)
        server.assert_alive_and_answering(self)


if __name__ == "__main__":
    serve_common.main()
