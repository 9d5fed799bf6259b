#!/usr/bin/env bash
# The sources' format and static checks: clang-format over every C++ file of
# the application (engine, front end, tests, benchmarks, fuzz targets), and
# clang-tidy over the engine and the front end, with the compile commands of
# the `lint` preset (Clang 19, configured only). Any finding fails the step;
# a finding that must stay is silenced at its line with NOLINT(check) and a
# comment saying why.
#
# scripts/lint.sh --fix formats the files in place instead of checking them.
set -euo pipefail
cd "$(dirname "$0")/.."

fix=false
[[ ${1-} == --fix ]] && fix=true

mapfile -t sources < <(git ls-files 'apps/quorvane_auth/*.cpp' 'apps/quorvane_auth/*.hpp')

if $fix; then
  clang-format-19 -i "${sources[@]}"
  exit 0
fi

status=0
clang-format-19 --dry-run --Werror "${sources[@]}" || status=1

cmake --preset lint --log-level=WARNING >/dev/null
# The engine's and the front end's translation units; their headers are
# checked through them (HeaderFilterRegex in .clang-tidy).
mapfile -t units < <(printf '%s\n' "${sources[@]}" | grep -E '^apps/quorvane_auth/src/.*\.cpp$')
printf '%s\n' "${units[@]}" |
  xargs -P "$(nproc)" -n 4 clang-tidy-19 -p build/lint --quiet || status=1

exit "$status"
