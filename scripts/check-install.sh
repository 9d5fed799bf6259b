#!/usr/bin/env bash
# Checks the two ways of installing: `cmake --install` into a fresh prefix,
# with a separate project that finds and uses the engine from there (the
# README's C++ example among it, as the README prints it); and the Debian
# packages, checked by lintian and unpacked into a fresh root, whose program
# must answer; the service's unit checked by systemd, and the package
# installed and purged by dpkg in a throwaway copy of this root.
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
"$work/prefix/bin/quorvane-auth" keys generate --out "$work/key.jwk"
"$work/consumer/jwt_example" "$work/key.jwk" >/dev/null
# The README shows the example file whole, between ```cpp and ``` after its
# "Standard tokens from C++" heading.
diff -u apps/quorvane_auth/tests/consumer/jwt_example.cpp \
  <(awk '/^\*\*Standard tokens from C\+\+\*\*/ { found = 1 } found && /^```$/ { exit }
         inside { print } found && /^```cpp$/ { inside = 1 }' README.md) ||
  { echo "README.md's C++ example differs from tests/consumer/jwt_example.cpp" >&2; exit 1; }
# The front end, built from its sources against the installed engine alone.
"$work/consumer/front_end" --version
"$work/prefix/bin/quorvane-auth" --version
test -f "$work/prefix/share/man/man1/quorvane-auth.1.gz"
# The shell completions, where each shell looks for them.
completions=(share/bash-completion/completions/quorvane-auth share/zsh/vendor-completions/_quorvane-auth
  share/fish/vendor_completions.d/quorvane-auth.fish)
for file in "${completions[@]}"; do [[ -f "$work/prefix/$file" ]] || { echo "not installed: $file" >&2; exit 1; }; done

echo "== Debian packages"
(cd "$build" && cpack -G DEB -B "$work/package" >/dev/null)
program_deb=$(ls "$work"/package/quorvane-auth_*.deb)
dev_deb=$(ls "$work"/package/quorvane-auth-dev_*.deb)
for deb in "$program_deb" "$dev_deb"; do
  dpkg-deb --field "$deb" Package Version Section Depends
  dpkg-deb -x "$deb" "$work/root"
done
# Errors fail the check; warnings are shown.
lintian --fail-on error --tag-display-limit 0 "$program_deb" "$dev_deb"
"$work/root/usr/bin/quorvane-auth" --version
test -f "$work/root/usr/share/man/man1/quorvane-auth.1.gz"
for file in "${completions[@]}"; do [[ -f "$work/root/usr/$file" ]] || { echo "not packaged: $file" >&2; exit 1; }; done
test -f "$work/root/usr/include/quorvane_auth/jwt_engine.hpp"
man --warnings -l "$work/root/usr/share/man/man1/quorvane-auth.1.gz" >/dev/null

echo "== The service"
unit=usr/lib/systemd/system/quorvane-auth.service
test -f "$work/root/$unit"
# systemd reads the unit as it is, its program where the package put it.
sed "s|/usr/bin/quorvane-auth|$work/root/usr/bin/quorvane-auth|" "$work/root/$unit" >"$work/quorvane-auth.service"
systemd-analyze verify --man=no "$work/quorvane-auth.service"
# Its hardening: an exposure of 2.0 or more (of 10) fails.
systemd-analyze security --offline=yes --threshold=20 --no-pager "$work/root/$unit" | tail -n 1
# The maintainer scripts, run by dpkg in a copy of this root that vanishes
# afterwards (an overlay in a mount namespace of our own): installing makes
# the user and the key's folder and enables nothing; purging keeps the user,
# and the folder while a key is in it.
if (( EUID == 0 )) && unshare --mount --propagation private true 2>/dev/null; then
  cp "$program_deb" "$work/quorvane-auth.deb"
  unshare --mount --propagation private scripts/check-package-scripts.sh "$work"
else
  echo "not root, or no mount namespace: the package's maintainer scripts are not tried"
fi
echo "install checks passed"
