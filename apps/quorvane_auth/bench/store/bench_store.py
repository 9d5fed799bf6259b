"""`quorvane-auth benchmark --stateful` against a SQLite file and a throw-away
PostgreSQL 15 cluster (the tests' fixture, tests/support/temp_postgres.py),
with an Ed25519 key made for the run: each store's stateful cycles (a pair
issued with a family, refreshed, its access token verified with the denial
check) beside the stateless cycles of the same run, in interleaved rounds,
as one table of medians.

Run as bench_store.py PATH-TO-quorvane-auth (make bench does, after the
micro-benchmarks). QUORVANE_BENCH_STORE_ROUNDS runs more rounds.
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import temp_postgres  # noqa: E402  (after the path it is found on)

ROUNDS = int(os.environ.get("QUORVANE_BENCH_STORE_ROUNDS", "3"))
# Stateless cycles of each run; the stateful ones are the program's own count.
ITERATIONS = 20000
TIMEOUT_SECONDS = 600


def run(program, args, env):
    result = subprocess.run([program, *args], env=env, capture_output=True, text=True, timeout=TIMEOUT_SECONDS)
    if result.returncode != 0:
        raise SystemExit(f"{' '.join(args)} failed ({result.returncode}): {result.stderr.strip()}")
    return result.stdout


def environment(key_file, store):
    env = {name: value for name, value in os.environ.items() if not name.startswith(("QUORVANE_", "PG"))}
    env.update(NO_COLOR="1", QUORVANE_SIGNING_KEY_FILE=key_file, QUORVANE_STORE=store)
    return env


def main():
    program = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as folder, temp_postgres.TempPostgres() as postgres:
        os.chmod(folder, 0o700)
        key_file = os.path.join(folder, "bench.jwk")
        run(program, ["keys", "generate", "--out", key_file], environment(key_file, ""))
        stores = {"sqlite": f"sqlite:{os.path.join(folder, 'store.db')}", "postgresql": postgres.uri}
        for store in stores.values():
            run(program, ["store", "migrate"], environment(key_file, store))

        print(f"\n`{program} benchmark --stateful -i {ITERATIONS} --json`, EdDSA, {ROUNDS} interleaved rounds "
              "(PostgreSQL: the tests' throw-away cluster on a unix socket, fsync off):")
        figures = {name: [] for name in stores}
        for round_number in range(1, ROUNDS + 1):
            for name, store in stores.items():
                line = run(program, ["benchmark", "--stateful", "-i", str(ITERATIONS), "--json"],
                           environment(key_file, store))
                result = json.loads(line)
                stateful = result["stateful"]
                figures[name].append(result)
                print(f"  round {round_number}, {name}: stateful {stateful['throughput_per_s']:.2f} cycles/s, "
                      f"p99 {stateful['p99_latency_us']:.1f} us; stateless {result['throughput_per_s']:.2f}/s, "
                      f"p99 {result['p99_latency_us']:.3f} us")

        print("\nStateful cycles beside the stateless cycle (medians of the rounds; the ratio is of their "
              "throughputs):")
        print(f"  {'store':<12} {'stateful/s':>12} {'p99 (us)':>10} {'stateless/s':>12} {'p99 (us)':>10}"
              f" {'ratio':>8}")
        for name, results in figures.items():
            def median(member, stateful=False):
                return statistics.median((result["stateful"] if stateful else result)[member] for result in results)
            stateful_rate, stateless_rate = median("throughput_per_s", True), median("throughput_per_s")
            print(f"  {name:<12} {stateful_rate:>12.2f} {median('p99_latency_us', True):>10.1f} "
                  f"{stateless_rate:>12.2f} {median('p99_latency_us'):>10.3f} {stateless_rate / stateful_rate:>7.1f}x")
        load = os.getloadavg()
        print(f"  (load average {load[0]:.2f}, {load[1]:.2f}, {load[2]:.2f} on {os.cpu_count()} processors)")


if __name__ == "__main__":
    main()
