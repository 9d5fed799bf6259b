#!/usr/bin/env bash
# Proves that a brand-new Debian 12 machine needs nothing but git and make:
# makes a minimal bookworm root with debootstrap, installs git and make in
# it, clones the current commit there and runs, inside the root, the
# README's `make run` and `make test`, then `bash .ci/run` as CI runs it.
# A machine that already has a package hides its absence from
# scripts/install-deps.sh; this one has nothing.
#
# Needs root (debootstrap, chroot, mount) and the Debian archive. Takes a
# while: the root downloads its own compilers. Each step's output goes to
# build/fresh-root-check/STEP.log; the terminal gets one line per step with
# its time. KEEP_ROOT=1 keeps the root afterwards (its path is printed), for
# trying more by hand; MIRROR picks another Debian mirror.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

if (( EUID != 0 )); then
  echo "fresh-root-check.sh: needs root (debootstrap, chroot and mount)" >&2
  exit 1
fi

mirror=${MIRROR:-http://deb.debian.org/debian}
security_mirror=${SECURITY_MIRROR:-http://deb.debian.org/debian-security}
commit=$(git rev-parse HEAD)
if [[ -n "$(git status --porcelain --untracked-files=no)" ]]; then
  echo "fresh-root-check.sh: uncommitted changes are not checked, only commit ${commit:0:12}" >&2
fi

scripts/install-deps.sh fresh-root

logs=$repo/build/fresh-root-check
rm -rf "$logs"
mkdir -p "$logs"
# Outside the work tree, so that `make clean` can never walk into the
# root's mounts.
root=$(mktemp -d /var/tmp/quorvane-fresh-root.XXXXXX)
# mktemp's 0700 would become the root's /, which apt's and man's own users
# could not enter.
chmod 755 "$root"
source_dir=/root/quorvane-auth

cleanup() {
  # Lazily, so that a process still running in the root cannot keep its
  # mounts alive. Deepest first.
  local target
  for target in sys dev proc; do
    mountpoint -q "$root/$target" && umount -R -l "$root/$target"
  done
  if findmnt -rn -o TARGET | grep -q "^$root/"; then
    echo "fresh-root-check.sh: mounts remain under $root; not removing it" >&2
  elif [[ -n "${KEEP_ROOT:-}" ]]; then
    echo "The root is kept in $root (chroot $root /bin/bash to enter it)."
  else
    rm -rf --one-file-system "$root"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# seconds N: "42 s", or "3 min 05 s" from a minute on.
seconds() {
  if (( $1 < 60 )); then echo "$1 s"; else printf '%d min %02d s\n' $(( $1 / 60 )) $(( $1 % 60 )); fi
}

timings=()
# step NAME COMMAND...: runs the command with its output in NAME's log, and
# prints one line with its time, or the log's end when it fails.
step() {
  local name=$1 started=$SECONDS
  local log
  log="$logs/$(tr -cs 'a-z0-9' - <<<"$name" | sed 's/-$//').log"
  shift
  printf '%-30s' "$name ..."
  if "$@" >"$log" 2>&1 </dev/null; then
    local took=$(( SECONDS - started ))
    echo "passed in $(seconds $took)"
    timings+=("$name $(seconds $took)")
  else
    local status=$?
    echo "FAILED (exit status $status) after $(seconds $(( SECONDS - started )))"
    tail -n 40 "$log" | sed 's/^/  /'
    echo "The whole output: $log" >&2
    exit 1
  fi
}

# in_root COMMAND...: as root in the fresh root, with the environment a
# login there would have and nothing of this machine's.
in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

set_up_root() {
  # The suites a Debian installation lists; debootstrap writes only the first.
  cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security_mirror bookworm-security main
EOF
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # The sanitizers, valgrind and libFuzzer read /proc and /sys and need the
  # devices, /dev/shm and /dev/pts among them.
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount --make-rslave "$root/dev"
  mount --rbind /sys "$root/sys"
  mount --make-rslave "$root/sys"
}

clone() {
  git clone -q --no-hardlinks "$repo" "$root$source_dir"
  git -C "$root$source_dir" checkout -q --detach "$commit"
}

echo "Commit ${commit:0:12} on a fresh Debian 12 root in $root"
started=$SECONDS
step "debootstrap bookworm" debootstrap --variant=minbase bookworm "$root" "$mirror"
set_up_root
step "apt-get install git make" in_root sh -c \
  'apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends git make'
step "git clone" clone
step "make run" in_root sh -c "cd $source_dir && make run"
step "make test" in_root sh -c "cd $source_dir && make test"
step "bash .ci/run" in_root sh -c "cd $source_dir && CI=true bash .ci/run"

summary=$(IFS=,; echo "${timings[*]}")
echo "Fresh root passed in $(seconds $(( SECONDS - started ))): ${summary//,/, }"
