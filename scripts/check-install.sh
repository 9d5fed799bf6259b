#!/usr/bin/env bash
# Checks the two ways of installing: `cmake --install` into a fresh prefix,
# with a separate project that finds and uses the engine from there; and the
# Debian package, unpacked into a fresh root, whose program must answer.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/release}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== cmake --install and find_package(QuorvaneAuth)"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S apps/quorvane_auth/tests/consumer -B "$work/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$work/prefix" -DQUORVANE_FRONT_END="$PWD/apps/quorvane_auth" \
  --log-level=WARNING >/dev/null
cmake --build "$work/consumer" -j 2 >/dev/null
"$work/consumer/consumer"
# The front end, built from its sources against the installed engine alone.
"$work/consumer/front_end" --version
"$work/prefix/bin/quorvane-auth" --version
test -f "$work/prefix/share/man/man1/quorvane-auth.1"
test -f "$work/prefix/share/bash-completion/completions/quorvane-auth"

echo "== Debian package"
(cd "$build" && cpack -G DEB -B "$work/package" >/dev/null)
deb=$(ls "$work"/package/quorvane-auth_*.deb)
dpkg-deb --field "$deb" Package Version Depends
dpkg-deb -x "$deb" "$work/root"
"$work/root/usr/bin/quorvane-auth" --version
test -f "$work/root/usr/share/man/man1/quorvane-auth.1"
man --warnings -l "$work/root/usr/share/man/man1/quorvane-auth.1" >/dev/null
echo "install checks passed"
