#!/usr/bin/env bash
# Installs the Debian packages the build needs, and nothing when they are
# already there. Runs as root, or through sudo otherwise.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  nettle-dev libsodium-dev rapidjson-dev libcli11-dev libasio-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libjwt-dev libssl-dev
)
# Extra groups on request: `fuzz` for the fuzz targets, `bench` for the
# whole-process timer, `package` for building and checking the Debian
# package, `memcheck` for valgrind.
for group in "$@"; do
  case "$group" in
    fuzz) packages+=(clang-19 libclang-rt-19-dev) ;;
    bench) packages+=(hyperfine) ;;
    package) packages+=(dpkg-dev man-db) ;;
    memcheck) packages+=(valgrind) ;;
    *) echo "install-deps.sh: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
(( ${#missing[@]} == 0 )) && exit 0

as_root=()
if (( EUID != 0 )); then
  command -v sudo >/dev/null || { echo "install-deps.sh: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  as_root=(sudo)
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
