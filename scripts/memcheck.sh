#!/usr/bin/env bash
# Runs the program under valgrind's memcheck: an issue run, a verify run and
# a short benchmark on two threads. Any memory error or leak fails.
set -euo pipefail
cd "$(dirname "$0")/.."

program=${BUILD_DIR:-build/debug}/apps/quorvane_auth/quorvane-auth
export QUORVANE_SIGNING_KEY=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
memcheck=(valgrind --quiet --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect)

"${memcheck[@]}" "$program" issue -u alice >/dev/null
token=$("$program" issue --json | sed 's/.*"access_token":"\([^"]*\)".*/\1/')
printf '%s\n' "$token" | "${memcheck[@]}" "$program" verify >/dev/null
"${memcheck[@]}" "$program" benchmark -i 200 -t 2 >/dev/null
echo "memcheck: no errors"
