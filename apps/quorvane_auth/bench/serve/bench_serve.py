"""`make bench-serve`: `serve`'s /auth under wrk, without a store and with
a SQLite one (whose revocation list every answer is checked against), beside
nginx answering `return 200`, libsodium's Ed25519 verification and two
Node.js servers doing the same job (jose; fast-jwt with its cache), in one
table; and /auth of `serve --store` again while another session holds the
store locked and 100 refreshes wait on it, whose p99 is set beside the idle
one.

  bench_serve.py PATH-TO-quorvane-auth WORK-FOLDER

Every server runs on cpu0 (one nginx worker, one Node process, `serve`'s
workers all on that processor) and wrk on cpu1, one thread and 16 kept-alive
connections, so that each contender gets the same processor and the same
load. The runs go in interleaved rounds, and the table shows medians.
QUORVANE_BENCH_SERVE_ROUNDS (3) and QUORVANE_BENCH_SERVE_SECONDS (5, a run)
make a longer measurement."""

import base64
import ctypes
import ctypes.util
import http.client
import json
import os
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import time

import jwt

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER_CPU, LOAD_CPU = "0", "1"
CONNECTIONS = 16
ROUNDS = int(os.environ.get("QUORVANE_BENCH_SERVE_ROUNDS", "3"))
SECONDS = int(os.environ.get("QUORVANE_BENCH_SERVE_SECONDS", "5"))
# Sign-outs in the store of `serve --store`, which /auth looks each token's
# subject up among.
STORE_REVOCATIONS = 100
TOKENS = 1000
# Refreshes left waiting on the locked store while /auth is measured.
WAITING_REFRESHES = 100
LOCKED_LABEL = f"serve --store, one token, {WAITING_REFRESHES} refreshes waiting on a locked store"
# The same, run just before with the store free: the p99 it is set beside.
UNLOCKED_LABEL = "serve --store, one token, the run before that with the store free"
# Within the store's busy timeout (5 s), so that no waiting refresh is given up on.
LOCKED_SECONDS = min(SECONDS, 4)
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class Servers:
    """The servers measured, each pinned to SERVER_CPU, stopped at the end."""

    def __init__(self, work):
        self.work, self.processes = work, []

    def start(self, name, args, port, env=None):
        log = open(os.path.join(self.work, name + ".log"), "wb")
        process = subprocess.Popen(["taskset", "-c", SERVER_CPU, *args], stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=subprocess.STDOUT, env=env, cwd=self.work)
        self.processes.append(process)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if process.poll() is not None:
                sys.exit(f"bench-serve: {name} exited with status {process.returncode}; see {log.name}")
            try:
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
                connection.request("GET", "/healthz")
                connection.getresponse().read()
                connection.close()
                return process.pid
            except OSError:
                time.sleep(0.05)
        sys.exit(f"bench-serve: {name} did not answer on port {port}; see {log.name}")

    def stop(self):
        for process in self.processes:
            if process.poll() is None:
                process.terminate()
        for process in self.processes:
            try:
                process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                process.kill()


def cpu_seconds(pid):
    """User and system time of PID and its children, in seconds: nginx's
    worker is its master's child."""
    total = 0
    pids = [pid]
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as children:
            pids += [int(child) for child in children.read().split()]
    except OSError:
        pass
    for each in pids:
        try:
            with open(f"/proc/{each}/stat") as stat:
                fields = stat.read().rpartition(")")[2].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime and stime, fields 14 and 15
    return total / CLOCK_TICKS


def wrk(port, tokens_file, seconds):
    """One wrk run against 127.0.0.1:PORT/auth with the tokens of TOKENS_FILE:
    its requests, seconds, errors and latency (microseconds)."""
    result = subprocess.run(
        ["taskset", "-c", LOAD_CPU, "wrk", "-t1", f"-c{CONNECTIONS}", f"-d{seconds}s", "--latency",
         "-s", os.path.join(HERE, "rotate_tokens.lua"), f"http://127.0.0.1:{port}/auth"],
        env=dict(os.environ, QUORVANE_BENCH_TOKENS=tokens_file), capture_output=True, text=True, check=True)
    line = next(line for line in result.stdout.splitlines() if line.startswith("RESULT "))
    requests, duration, socket_errors, non_2xx, p50, p99, _ = (int(float(field)) for field in line.split()[1:])
    return {"requests": requests, "seconds": duration / 1e6, "socket_errors": socket_errors, "non_2xx": non_2xx,
            "p50": p50, "p99": p99}


def pending_store_requests(port):
    """quorvane_auth_store_requests_pending of the server at PORT."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        connection.request("GET", "/metrics")
        for line in connection.getresponse().read().decode().splitlines():
            if line.startswith("quorvane_auth_store_requests_pending "):
                return int(float(line.split()[1]))
    finally:
        connection.close()
    return None


def auth_while_store_locked(port, store, env, tokens_file, seconds):
    """wrk's /auth at PORT while a session of this process holds the SQLite
    STORE in an exclusive transaction and WAITING_REFRESHES refreshes of a
    family of its own wait on it, each on a connection of its own."""
    issued = json.loads(subprocess.run([PROGRAM, "issue", "--json", "-u", "bench-refresher", "--store", store],
                                       env=env, capture_output=True, text=True, check=True).stdout)
    body = f"grant_type=refresh_token&refresh_token={issued['refresh_token']}".encode()
    request = (b"POST /token HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    session = sqlite3.connect(store.removeprefix("sqlite:"), isolation_level=None, timeout=10)
    waiting = []
    try:
        session.execute("BEGIN EXCLUSIVE")
        for _ in range(WAITING_REFRESHES):
            waiting.append(socket.create_connection(("127.0.0.1", port), timeout=30))
            waiting[-1].sendall(request)
        deadline = time.monotonic() + 10
        while pending_store_requests(port) != WAITING_REFRESHES and time.monotonic() < deadline:
            time.sleep(0.02)
        return wrk(port, tokens_file, seconds)
    finally:
        session.execute("ROLLBACK")
        session.close()
        for connection in waiting:
            connection.close()
        deadline = time.monotonic() + 30
        while pending_store_requests(port) != 0 and time.monotonic() < deadline:
            time.sleep(0.05)


def sodium_verifications_per_cpu_second(token, public_key, seconds):
    """libsodium's crypto_sign_verify_detached of the token's signature, as
    often as fits in SECONDS of this process's CPU time, on SERVER_CPU."""
    sodium = ctypes.CDLL(ctypes.util.find_library("sodium") or "libsodium.so.23")
    assert sodium.sodium_init() >= 0
    signing_input, _, signature = token.rpartition(".")
    message, signature = signing_input.encode(), b64url_decode(signature)
    verify = sodium.crypto_sign_verify_detached
    os.sched_setaffinity(0, {int(SERVER_CPU)})
    try:
        count, started = 0, time.process_time()
        while True:
            for _ in range(200):
                assert verify(signature, message, ctypes.c_ulonglong(len(message)), public_key) == 0
            count += 200
            spent = time.process_time() - started
            if spent >= seconds:
                return count / spent
    finally:
        os.sched_setaffinity(0, {int(SERVER_CPU), int(LOAD_CPU)})


NGINX_CONF = """
{user}
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path {work}/nginx-body;
  proxy_temp_path {work}/nginx-proxy;
  fastcgi_temp_path {work}/nginx-fastcgi;
  uwsgi_temp_path {work}/nginx-uwsgi;
  scgi_temp_path {work}/nginx-scgi;
  server {{
    listen 127.0.0.1:{port};
    location / {{ return 200; }}
  }}
}}
"""


def make_tokens(work, key_file):
    """The tokens files: one token of `issue`, 1,000 distinct valid tokens
    signed with the same key, and the same 1,000 with one bit of each
    signature changed."""
    env = dict(os.environ, QUORVANE_SIGNING_KEY_FILE=key_file, NO_COLOR="1")
    single = json.loads(subprocess.run([PROGRAM, "issue", "--json", "-u", "alice", "-r", "editor"], env=env,
                                       capture_output=True, text=True, check=True).stdout)["access_token"]
    with open(key_file) as key:
        jwk = json.load(key)
    private = jwt.algorithms.OKPAlgorithm.from_jwk(json.dumps(jwk))
    now = int(time.time())
    valid = [jwt.encode({"sub": f"user-{n:04d}", "email": f"user-{n:04d}@example.com", "role": "editor",
                         "tenant_id": "vexmoor_labs", "iat": now, "exp": now + 86400, "jti": f"bench-{n:04d}"},
                        private, algorithm="EdDSA", headers={"kid": jwk["kid"]}) for n in range(TOKENS)]
    bad = []
    for token in valid:
        head, _, signature = token.rpartition(".")
        raw = bytearray(b64url_decode(signature))
        raw[7] ^= 0x10
        bad.append(head + "." + b64url(bytes(raw)))
    files = {}
    for name, tokens in (("single", [single]), ("valid", valid), ("bad", bad)):
        files[name] = os.path.join(work, f"tokens-{name}.txt")
        with open(files[name], "w") as out:
            out.write("\n".join(tokens) + "\n")
    return files, valid[0], b64url_decode(jwk["x"])


def node_modules(work):
    """jose and fast-jwt as package-lock.json pins them, installed with `npm ci`
    in WORK/node (again only when the lock changed)."""
    target = os.path.join(work, "node")
    lock = os.path.join(HERE, "node", "package-lock.json")
    installed = os.path.join(target, "package-lock.json")
    if not (os.path.exists(installed) and open(installed).read() == open(lock).read()
            and os.path.isdir(os.path.join(target, "node_modules"))):
        os.makedirs(target, exist_ok=True)
        for name in ("package.json", "package-lock.json"):
            shutil.copy(os.path.join(HERE, "node", name), target)
        print("Installing jose and fast-jwt with npm ci ...", flush=True)
        subprocess.run(["npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund", "--loglevel=error"],
                       cwd=target, check=True, stdout=subprocess.DEVNULL)
    return os.path.join(target, "node_modules")


def main():
    global PROGRAM
    PROGRAM, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.makedirs(work, exist_ok=True)
    os.chmod(work, 0o755)  # nginx's worker runs as nobody under root
    modules = node_modules(work)
    key_file = os.path.join(work, "key.jwk")
    if os.path.exists(key_file):
        os.remove(key_file)
    subprocess.run([PROGRAM, "keys", "generate", "--out", key_file], check=True, stdout=subprocess.DEVNULL)
    public_file = os.path.join(work, "public.jwk")
    with open(key_file) as key, open(public_file, "w") as out:
        jwk = json.load(key)
        json.dump({name: jwk[name] for name in ("kty", "crv", "x")}, out)
    tokens, sodium_token, public_key = make_tokens(work, key_file)

    servers = Servers(work)
    try:
        env = {name: value for name, value in os.environ.items() if not name.startswith("QUORVANE_")}
        env.update(QUORVANE_SIGNING_KEY_FILE=key_file, NO_COLOR="1")
        node_env = dict(os.environ, NODE_PATH=modules)
        ports = {name: free_port() for name in ("nginx", "serve", "serve-nocache", "serve-store", "jose", "fast-jwt")}
        # A SQLite store whose revocation list /auth checks every answer
        # against: sign-outs of other users, none of the tokens measured.
        store_folder = os.path.join(work, "store")
        shutil.rmtree(store_folder, ignore_errors=True)
        os.makedirs(store_folder, mode=0o700)
        store = "sqlite:" + os.path.join(store_folder, "store.sqlite")
        subprocess.run([PROGRAM, "store", "migrate", "--store", store], check=True, stdout=subprocess.DEVNULL, env=env)
        for user in range(STORE_REVOCATIONS):
            subprocess.run([PROGRAM, "revoke", "--sub", f"signed-out-{user}", "--store", store], check=True,
                           stdout=subprocess.DEVNULL, env=env)
        with open(os.path.join(work, "nginx.conf"), "w") as out:
            out.write(NGINX_CONF.format(work=work, port=ports["nginx"],
                                        user="user nobody nogroup;" if os.geteuid() == 0 else ""))
        pids = {
            "nginx": servers.start("nginx", ["nginx", "-p", work, "-e", os.path.join(work, "nginx-error.log"),
                                             "-c", os.path.join(work, "nginx.conf"), "-g", "daemon off;"],
                                   ports["nginx"]),
            "serve": servers.start("serve", [PROGRAM, "serve", "--listen", f"127.0.0.1:{ports['serve']}"],
                                   ports["serve"], env),
            "serve-nocache": servers.start("serve-nocache", [PROGRAM, "serve", "--listen",
                                                             f"127.0.0.1:{ports['serve-nocache']}",
                                                             "--cache-entries", "0"], ports["serve-nocache"], env),
            "serve-store": servers.start("serve-store", [PROGRAM, "serve", "--listen",
                                                         f"127.0.0.1:{ports['serve-store']}", "--store", store],
                                         ports["serve-store"], env),
        }
        for library in ("jose", "fast-jwt"):
            pids[library] = servers.start(library, ["node", os.path.join(HERE, "node", "server.js"), library,
                                                    str(ports[library]), public_file], ports[library], node_env)

        # (label, server, tokens, expected status class)
        runs = [
            ("nginx `return 200`", "nginx", "single", 200),
            ("serve, one token", "serve", "single", 200),
            ("serve, 1,000 tokens", "serve", "valid", 200),
            ("serve --store, one token", "serve-store", "single", 200),
            ("serve --store, 1,000 tokens", "serve-store", "valid", 200),
            ("serve --cache-entries 0, 1,000 tokens", "serve-nocache", "valid", 200),
            ("serve --cache-entries 0, 1,000 bad signatures", "serve-nocache", "bad", 401),
            ("Node jose, one token", "jose", "single", 200),
            ("Node jose, 1,000 tokens", "jose", "valid", 200),
            ("Node fast-jwt (cache), one token", "fast-jwt", "single", 200),
            ("Node fast-jwt (cache), 1,000 tokens", "fast-jwt", "valid", 200),
        ]
        load_before = open("/proc/loadavg").read().split()[:3]
        print(f"Load average before: {' '.join(load_before)}; {ROUNDS} rounds of {len(runs)} runs of {SECONDS} s",
              flush=True)
        for _, server, token_file, _ in runs:  # warm up: caches, JIT, connections
            wrk(ports[server], tokens[token_file], 1)

        results = {label: [] for label, _, _, _ in runs}
        results[LOCKED_LABEL] = []
        results[UNLOCKED_LABEL] = []
        sodium = []
        for round_number in range(ROUNDS):
            order = runs if round_number % 2 == 0 else list(reversed(runs))
            for label, server, token_file, status in order:
                cpu_before = cpu_seconds(pids[server])
                measured = wrk(ports[server], tokens[token_file], SECONDS)
                measured["cpu"] = cpu_seconds(pids[server]) - cpu_before
                wrong = measured["non_2xx"] if status == 200 else measured["requests"] - measured["non_2xx"]
                if wrong or measured["socket_errors"]:
                    print(f"  warning: {label}: {wrong} answers other than {status}, "
                          f"{measured['socket_errors']} socket errors", flush=True)
                results[label].append(measured)
            for label, locked in ((UNLOCKED_LABEL, False), (LOCKED_LABEL, True)):
                cpu_before = cpu_seconds(pids["serve-store"])
                if locked:
                    measured = auth_while_store_locked(ports["serve-store"], store, env, tokens["single"],
                                                       LOCKED_SECONDS)
                else:
                    measured = wrk(ports["serve-store"], tokens["single"], LOCKED_SECONDS)
                measured["cpu"] = cpu_seconds(pids["serve-store"]) - cpu_before
                if measured["non_2xx"] or measured["socket_errors"]:
                    print(f"  warning: {label}: {measured['non_2xx']} answers other than 200, "
                          f"{measured['socket_errors']} socket errors", flush=True)
                results[label].append(measured)
            sodium.append(sodium_verifications_per_cpu_second(sodium_token, public_key, min(SECONDS, 2)))
            print(f"  round {round_number + 1} of {ROUNDS} done", flush=True)
        load_after = open("/proc/loadavg").read().split()[:3]
    finally:
        servers.stop()

    report(runs, results, statistics.median(sodium), load_before, load_after)


def report(runs, results, sodium, load_before, load_after):
    median = {label: {name: statistics.median(run[name] for run in results[label])
                      for name in ("requests", "seconds", "cpu", "p50", "p99")} for label in results}
    for figures in median.values():
        figures["rps"] = figures["requests"] / figures["seconds"]
        figures["per_cpu"] = figures["requests"] / figures["cpu"] if figures["cpu"] else float("nan")

    print()
    print(f"| server (cpu{SERVER_CPU}; wrk on cpu{LOAD_CPU}, {CONNECTIONS} connections) "
          "| requests/s | server CPU-s per s | requests per CPU-s | p50 | p99 |")
    print("|---|---:|---:|---:|---:|---:|")
    for label in [label for label, *_ in runs] + [UNLOCKED_LABEL, LOCKED_LABEL]:
        f = median[label]
        print(f"| {label} | {f['rps']:,.0f} | {f['cpu'] / f['seconds']:.2f} | {f['per_cpu']:,.0f} "
              f"| {f['p50'] / 1000:.3f} ms | {f['p99'] / 1000:.3f} ms |")
    print(f"| libsodium crypto_sign_verify_detached | | | {sodium:,.0f} | | |")

    def ratio(name, value, target, better="higher"):
        verdict = "met" if (value >= target if better == "higher" else value <= target) else "MISSED"
        print(f"| {name} | {value:.2f} | {'>=' if better == 'higher' else '<='} {target} | {verdict} |")

    one, nginx = median["serve, one token"], median["nginx `return 200`"]
    valid, bad = median["serve --cache-entries 0, 1,000 tokens"], median["serve --cache-entries 0, 1,000 bad signatures"]
    print()
    print("| ratio (medians) | value | target | |")
    print("|---|---:|---:|---|")
    ratio("serve, one token / nginx `return 200`, requests/s", one["rps"] / nginx["rps"], 0.8)
    ratio("serve, 1,000 tokens uncached / libsodium, per CPU-s", valid["per_cpu"] / sodium, 0.8)
    ratio("serve, 1,000 bad signatures / libsodium, per CPU-s", bad["per_cpu"] / sodium, 0.8)
    for tokens in ("one token", "1,000 tokens"):
        ratio(f"serve --store / serve, {tokens}, per CPU-s",
              median[f"serve --store, {tokens}"]["per_cpu"] / median[f"serve, {tokens}"]["per_cpu"], 0.95)
    for library in ("jose", "fast-jwt (cache)"):
        node = "Node jose" if library == "jose" else "Node fast-jwt (cache)"
        ratio(f"serve / {library}, one token, per CPU-s", one["per_cpu"] / median[f"{node}, one token"]["per_cpu"], 3)
        ours = valid if library == "jose" else median["serve, 1,000 tokens"]
        ratio(f"serve{' uncached' if library == 'jose' else ''} / {library}, 1,000 tokens, per CPU-s",
              ours["per_cpu"] / median[f"{node}, 1,000 tokens"]["per_cpu"], 3)
    locked, idle = median[LOCKED_LABEL], median[UNLOCKED_LABEL]
    ratio(f"serve --store /auth p99, {WAITING_REFRESHES} refreshes waiting on a locked store / idle",
          locked["p99"] / idle["p99"], 2, better="lower")
    print(f"p99 of serve --store /auth: {idle['p99'] / 1000:.3f} ms with the store free, "
          f"{locked['p99'] / 1000:.3f} ms while {WAITING_REFRESHES} refreshes wait on it locked")
    print()
    print(f"p50 / p99: serve one token {one['p50'] / 1000:.3f} / {one['p99'] / 1000:.3f} ms, "
          f"nginx `return 200` {nginx['p50'] / 1000:.3f} / {nginx['p99'] / 1000:.3f} ms")
    print(f"Load average before: {' '.join(load_before)}, after: {' '.join(load_after)} "
          f"({os.cpu_count()} processors)")


if __name__ == "__main__":
    main()
