#!/usr/bin/env bash
# Runs every fuzz target for the given number of seconds (default 60), each
# starting from its seed corpus. New inputs go to build/fuzz/corpus, never
# into the sources; a crash leaves its input in build/fuzz/crashes.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
fuzz_dir=apps/quorvane_auth/fuzz
build=build/fuzz
mkdir -p "$build/crashes"

# libFuzzer names each newly covered function, and a crash report needs
# function names and lines: both come from Clang's own symbolizer, which is
# not on PATH under that name.
symbolizer=/usr/lib/llvm-19/bin/llvm-symbolizer
export ASAN_SYMBOLIZER_PATH=$symbolizer UBSAN_SYMBOLIZER_PATH=$symbolizer

for target in verify_token_fuzz claims_fuzz jwt_fuzz jwk_fuzz serve_request_fuzz; do
  corpus="$build/corpus/$target"
  # A target's own dictionary where it has one, the claims' otherwise.
  dict="$fuzz_dir/claims.dict"
  if [[ -f "$fuzz_dir/${target%_fuzz}.dict" ]]; then dict="$fuzz_dir/${target%_fuzz}.dict"; fi
  mkdir -p "$corpus"
  echo "== $target: ${seconds}s"
  "$build/apps/quorvane_auth/fuzz/$target" \
    -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -dict="$dict" -artifact_prefix="$build/crashes/$target-" \
    -print_final_stats=1 "$corpus" "$fuzz_dir/corpus/$target" 2>&1 |
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE|==[0-9]+==|SUMMARY|invariant)' || true
  # The pipe hides the fuzzer's status: a crash leaves an artifact behind.
  if compgen -G "$build/crashes/$target-*" >/dev/null; then
    echo "$target: crash inputs in $build/crashes" >&2
    exit 1
  fi
done
