#!/usr/bin/env bash
# Installs the Debian packages the build needs, and nothing when they are
# already there. Runs as root, or through sudo otherwise.
#
# apt and dpkg talk a lot; what they say goes to build/install-deps.log, and
# the terminal gets one line per step, or the end of the log when a step
# fails.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config ccache
  nettle-dev libsodium-dev rapidjson-dev libcli11-dev libboost1.81-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libjwt-dev libssl-dev libcurl4-openssl-dev
  libsystemd-dev  # serve tells systemd it is ready (sd_notify)
  ca-certificates  # the system's CA store, which a --jwks URL is checked against
  python3-jwt python3-cryptography
  zsh fish  # the completion tests run them
  nginx caddy  # the reverse proxy tests put them in front of `serve`
  wrk  # the load of the server's leak test
  libsqlite3-dev libpq-dev  # the store: SQLite on one machine, PostgreSQL for several
  postgresql-15 sqlite3  # the store's tests: a throw-away PostgreSQL cluster, and SQLite's shell
)
# Extra groups on request: `fuzz` for the fuzz targets (llvm-19 brings the
# symbolizer that names functions in the fuzzer's reports), `package` for
# building and checking the Debian package (CPack reads the program's shared
# library needs with dpkg-shlibdeps, which asks `file` what each file is;
# lintian checks the packages; the service's checks run systemd-analyze
# and install the package, which needs adduser), `lint` for scripts/lint.sh (clang-format and
# clang-tidy of the fuzz build's LLVM, and its compiler, whose compile
# commands clang-tidy reads),
# `memcheck` for valgrind, `fresh-root` for scripts/fresh-root-check.sh,
# `bench` for `make bench-serve` (Node.js with npm unless a node is installed
# already: the Node servers it measures run on whichever is there).
for group in "$@"; do
  case "$group" in
    fuzz) packages+=(clang-19 libclang-rt-19-dev llvm-19) ;;
    package) packages+=(dpkg-dev file man-db lintian systemd adduser) ;;
    lint) packages+=(clang-19 clang-format-19 clang-tidy-19) ;;
    memcheck) packages+=(valgrind) ;;
    fresh-root) packages+=(debootstrap) ;;
    bench) command -v node >/dev/null || packages+=(nodejs npm) ;;
    *) echo "install-deps.sh: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
# The store's tests start PostgreSQL as this user: initdb refuses root, and
# CI runs as root.
test_user=quorvane-test
need_user=0
id -u "$test_user" >/dev/null 2>&1 || need_user=1
(( ${#missing[@]} == 0 && need_user == 0 )) && exit 0

as_root=()
if (( EUID != 0 )); then
  command -v sudo >/dev/null || { echo "install-deps.sh: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  as_root=(sudo)
fi

log="$(cd "$(dirname "$0")/.." && pwd)/build/install-deps.log"
mkdir -p "$(dirname "$log")"
printf '\n== %s: install-deps.sh %s\n' "$(date -u '+%F %T UTC')" "$*" >>"$log"

# step "what is being done" command...: one line for the step, its output in
# the log, and the log's last lines when it fails.
step() {
  local what=$1
  shift
  printf '%s ... ' "$what"
  if "$@" >>"$log" 2>&1 </dev/null; then
    echo done
  else
    local status=$?
    echo "failed (exit status $status); the end of $log:"
    tail -n 20 "$log" | sed 's/^/  /'
    exit "$status"
  fi
}

# Through env, since sudo would drop the variable.
apt=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get)
if (( ${#missing[@]} )); then
  step "Updating the package lists" "${apt[@]}" update
  (( ${#missing[@]} == 1 )) && noun=package || noun=packages
  step "Installing ${#missing[@]} $noun: ${missing[*]}" \
    "${apt[@]}" install -y --no-install-recommends "${missing[@]}"
fi
if (( need_user )); then
  step "Making the user $test_user for the store's tests" \
    "${as_root[@]}" useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$test_user"
fi
