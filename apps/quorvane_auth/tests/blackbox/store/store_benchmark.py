"""`benchmark --stateful` on SQLite and on PostgreSQL: its figures beside the
stateless cycles', families it really started in the store, and what it
refuses; plain `benchmark` never reads the store setting.
"""

import json
import subprocess

import store_common
from store_common import for_each_backend

# The user ids of the benchmark's cycles, by index.
BENCHMARK_USER = "user_{}"
CYCLES = 5


@for_each_backend()
class StatefulBenchmark:
    def test_stateful_cycles_run_against_the_store_beside_the_stateless_ones(self):
        result = self.run_program("benchmark", "--stateful", "-i", str(CYCLES), "--json")
        self.assertEqual(result.returncode, 0, result.stderr)
        figures = json.loads(result.stdout)
        self.assertEqual(figures["iterations"], CYCLES)
        self.assertIn("p99_latency_us", figures)
        stateful = figures["stateful"]
        self.assertEqual((stateful["store"], stateful["iterations"]), (self.backend, CYCLES))
        self.assertGreater(stateful["throughput_per_s"], 0)
        self.assertGreaterEqual(stateful["p99_latency_us"], stateful["p50_latency_us"])
        # Each cycle started a family of its own user, refreshed once.
        for index in range(CYCLES):
            self.assertEqual(len(self.sessions(BENCHMARK_USER.format(index))), 1)

        text = self.run_program("benchmark", "--stateful", "-i", "3")
        self.assertEqual(text.returncode, 0, text.stderr)
        self.assertIn("Stateful Throughput  : ", text.stdout)
        self.assertIn("Stateful Latency p99 : ", text.stdout)

    def test_what_the_stateful_benchmark_refuses(self):
        legacy_key = store_common.run(["keys", "generate", "--alg", "legacy"], None, None).stdout.strip()
        cases = [
            # (arguments, store setting, key: a file, "legacy" or None, status)
            (["--stateful"], self.store, "legacy", 1),
            (["--stateful"], self.store, None, 1),
            (["--stateful"], None, self.key_file, 1),
            (["--stateful"], "mysql://localhost/quorvane", self.key_file, 2),
            (["--store", self.store], None, self.key_file, 2),
        ]
        for args, store, key, status in cases:
            with self.subTest(args=args, store=store, key=key):
                env = store_common.environment(store, key if key != "legacy" else None)
                if key == "legacy":
                    env["QUORVANE_SIGNING_KEY"] = legacy_key
                result = subprocess.run([store_common.program(), "benchmark", "-i", "3", *args], env=env,
                                        capture_output=True, text=True, timeout=store_common.COMMAND_SECONDS)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertNotIn("RESULTS", result.stdout)

    def test_plain_benchmark_never_reads_the_store_setting(self):
        for store in (self.store, "mysql://localhost/quorvane"):
            with self.subTest(store=store):
                result = store_common.run(["benchmark", "-i", "3", "--json"], store, self.key_file)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertNotIn("stateful", json.loads(result.stdout))
        self.assertEqual(self.sessions(BENCHMARK_USER.format(0)), [])


if __name__ == "__main__":
    store_common.main()
