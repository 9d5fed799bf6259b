#!/bin/sh
# What `make run` shows when it is given no ARGS: the program's main job,
# standard tokens. An Ed25519 key is made once with the program's own
# `keys generate --out` (mode 0600 from creation, never written over) and
# reused by every later run, then a token is issued with it and verified in
# a run of its own, as a service would.
#
#   scripts/quick-start.sh PROGRAM KEY_FILE
set -eu

if [ "$#" -ne 2 ]; then
  echo "usage: scripts/quick-start.sh PROGRAM KEY_FILE" >&2
  exit 2
fi
program=$1
key=$2

# The key below is the only key setting, and the store stays out of it: a
# caller's settings would mix two keys or start sessions in their store.
unset QUORVANE_SIGNING_KEY QUORVANE_STORE
export QUORVANE_SIGNING_KEY_FILE="$key"

if [ -e "$key" ]; then
  echo "Key: $key, made by an earlier make run."
else
  mkdir -p "$(dirname "$key")"
  "$program" keys generate --out "$key"
  echo "Key: $key, an Ed25519 key (EdDSA) just made by: quorvane-auth keys generate --out $key"
  echo "     Readable by you alone (mode 0600); the next make run uses it again."
fi

echo
echo "Issuing a token for alice: quorvane-auth issue -u alice --json"
pair=$("$program" issue -u alice --json)
# A token pair is one line of JSON whose tokens are base64url and dots.
token=$(printf '%s\n' "$pair" | sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')
if [ -z "$token" ]; then
  echo "quick-start.sh: issue printed no access token" >&2
  exit 1
fi
printf 'Access token: %s\n' "$token"

echo
echo "Verifying it in another run, the token on standard input: quorvane-auth verify"
printf '%s\n' "$token" | "$program" verify

case $key in
  /*) shown=$key ;;
  *) shown=$(pwd)/$key ;;
esac
cat <<EOF

Next:
  This key in your own shell: export QUORVANE_SIGNING_KEY_FILE=$shown
  Its public key set:         make run ARGS="keys public"
  Every command:              make run ARGS="help"   (one of them: make run ARGS="help serve")
The legacy format, kept for compatibility with the tokens issued in it, takes a key of its own:
  make run ARGS="keys generate --alg legacy --out build/legacy.key"
  QUORVANE_SIGNING_KEY_FILE=build/legacy.key make run ARGS="issue -u alice"
EOF
