# Quick start: `make run` and `make test` install what is missing, build and run.
PRESET ?= release
BUILD_DIR := build/$(PRESET)
PROGRAM := $(BUILD_DIR)/apps/quorvane_auth/quorvane-auth
ARGS ?=
FUZZ_SECONDS ?= 60

.PHONY: all deps configure build run test sanitize lint format memcheck bench bench-serve fuzz package install-check fresh-root-check clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake --preset $(PRESET) --log-level=WARNING >/dev/null

build: configure
	@cmake --build --preset $(PRESET)

# Without ARGS, scripts/quick-start.sh: a key made once in build/, and a
# standard token issued and verified with it.
QUICK_START_KEY := build/quick-start.jwk

run: configure
	@cmake --build --preset $(PRESET) --target quorvane-auth
	@$(if $(strip $(ARGS)),$(PROGRAM) $(ARGS),scripts/quick-start.sh $(PROGRAM) $(QUICK_START_KEY))

test: build
	@ctest --preset $(PRESET)

sanitize:
	@$(MAKE) --no-print-directory test PRESET=sanitizers

# clang-format and clang-tidy over the sources (scripts/lint.sh); `make
# format` applies the format.
lint: deps
	@scripts/install-deps.sh lint
	@scripts/lint.sh

format: deps
	@scripts/install-deps.sh lint
	@scripts/lint.sh --fix

# Each benchmark five times, interleaved, so that ratios compare times taken
# under the same conditions; the summary table uses the medians. Then the
# program's own benchmark against the digest floor timed the same way, and
# `benchmark --stateful` on SQLite and on a throw-away PostgreSQL
# (apps/quorvane_auth/bench/store; QUORVANE_BENCH_STORE_ROUNDS runs more rounds).
BENCH_ARGS ?= --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
	--benchmark_report_aggregates_only=true --benchmark_min_time=0.2 --program=$(PROGRAM)

bench: configure
	@cmake --build --preset $(PRESET) --target quorvane_auth_bench quorvane-auth
	@$(BUILD_DIR)/apps/quorvane_auth/bench/quorvane_auth_bench $(BENCH_ARGS)
	@/usr/bin/python3 -B apps/quorvane_auth/bench/store/bench_store.py $(PROGRAM)

# `serve`'s /auth under wrk beside nginx `return 200`, libsodium's Ed25519
# verification and Node.js servers with jose and fast-jwt
# (apps/quorvane_auth/bench/serve): servers on cpu0, wrk on cpu1, interleaved
# rounds, one table of medians.
# QUORVANE_BENCH_SERVE_ROUNDS and QUORVANE_BENCH_SERVE_SECONDS run it longer.
bench-serve: configure
	@scripts/install-deps.sh bench
	@cmake --build --preset $(PRESET) --target quorvane-auth
	@/usr/bin/python3 -B apps/quorvane_auth/bench/serve/bench_serve.py $(PROGRAM) $(BUILD_DIR)/bench-serve

# The program under valgrind: no memory errors, no leaks. The debug build,
# since valgrind follows allocations only in a dynamically linked program.
memcheck: deps
	@scripts/install-deps.sh memcheck
	@cmake --preset debug --log-level=WARNING >/dev/null
	@cmake --build --preset debug --target quorvane-auth
	@BUILD_DIR=build/debug scripts/memcheck.sh

# The Debian packages (the program; the engine for C++ programs), in
# build/release/package.
package: build
	@scripts/install-deps.sh package
	@cd $(BUILD_DIR) && cpack -G DEB -B package

# Installs into a scratch prefix and a scratch root and uses what it finds there.
install-check: build
	@scripts/install-deps.sh package
	@scripts/check-install.sh

fuzz:
	@scripts/install-deps.sh fuzz
	@cmake --preset fuzz --log-level=WARNING >/dev/null
	@cmake --build --preset fuzz
	@scripts/run-fuzz.sh $(FUZZ_SECONDS)

# The README's two commands and CI in a brand-new Debian 12 root (needs root
# and the Debian archive; slow).
fresh-root-check:
	@scripts/fresh-root-check.sh

clean:
	rm -rf build
