#!/usr/bin/env bash
# Installs and purges the program's package with dpkg in a copy of this
# root, and checks what its maintainer scripts did: the user and group
# quorvane-auth, /etc/quorvane-auth (0750 root:quorvane-auth), the unit
# accepted by systemd and not enabled, the user kept and the folder kept
# while it holds a key. Run by check-install.sh as root, in a mount namespace
# of its own (unshare --mount): the copy is an overlay of / on a tmpfs, which
# goes with the namespace, so nothing here reaches the machine.
# $1 is a folder holding quorvane-auth.deb.
set -euo pipefail

work=$1
copy=$work/overlay
mkdir -p "$copy"
if ! mount -t tmpfs tmpfs "$copy" ||
  ! mkdir "$copy/upper" "$copy/scratch" "$copy/root" ||
  ! mount -t overlay overlay -o "lowerdir=/,upperdir=$copy/upper,workdir=$copy/scratch" "$copy/root"; then
  echo "no overlay of / here: the package's maintainer scripts are not tried"
  exit 0
fi
mount -t proc proc "$copy/root/proc"
cp "$work/quorvane-auth.deb" "$copy/root/tmp/quorvane-auth.deb"

# in_copy COMMAND...: as root in the copy, with a clean environment.
in_copy() {
  chroot "$copy/root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
fail() {
  echo "package scripts: $*" >&2
  exit 1
}

if in_copy getent passwd quorvane-auth >/dev/null; then
  echo "this machine has the user quorvane-auth already: the package's maintainer scripts are not tried"
  exit 0
fi
in_copy dpkg -i /tmp/quorvane-auth.deb >/dev/null
user=$(in_copy getent passwd quorvane-auth) || fail "installing made no user quorvane-auth"
group=$(in_copy getent group quorvane-auth) || fail "installing made no group quorvane-auth"
# A system user (uid below 1000) of its own group, with no home and no shell.
IFS=: read -r _ _ uid gid _ home shell <<<"$user"
(( uid < 1000 )) || fail "the user is not a system user: $user"
[[ "$gid" == "$(cut -d: -f3 <<<"$group")" && "$home" == /nonexistent && "$shell" == */nologin ]] ||
  fail "the user is not as expected: $user"
folder=$(in_copy stat -c '%a %U:%G' /etc/quorvane-auth)
[[ "$folder" == "750 root:quorvane-auth" ]] || fail "/etc/quorvane-auth is $folder"
in_copy systemd-analyze verify --man=no /usr/lib/systemd/system/quorvane-auth.service ||
  fail "systemd does not accept the installed unit"
[[ -z "$(in_copy find /etc/systemd/system -name quorvane-auth.service)" ]] || fail "installing enabled the service"
# A second configure (a reinstallation) leaves all as it was.
in_copy dpkg -i /tmp/quorvane-auth.deb >/dev/null
[[ "$(in_copy getent passwd quorvane-auth)" == "$user" ]] || fail "reinstalling changed the user"

# Purged with a key in place: the key and its folder stay, as does the user.
in_copy sh -c 'umask 077 && echo "{}" > /etc/quorvane-auth/key.jwk'
in_copy dpkg --purge quorvane-auth >/dev/null
in_copy test -f /etc/quorvane-auth/key.jwk || fail "purging deleted the key"
in_copy getent passwd quorvane-auth >/dev/null || fail "purging removed the user"
# Purged with nothing in it: the folder goes.
in_copy rm /etc/quorvane-auth/key.jwk
in_copy dpkg -i /tmp/quorvane-auth.deb >/dev/null
in_copy dpkg --purge quorvane-auth >/dev/null
in_copy test ! -e /etc/quorvane-auth || fail "purging left an empty /etc/quorvane-auth"
echo "the package's maintainer scripts make the user and the key's folder, and purging keeps a key"
