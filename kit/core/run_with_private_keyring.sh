#!/bin/sh
# Runs a test program against a private Secret Service: a gnome-keyring on
# its own session bus, with home, data and runtime folders in a temporary
# directory that is removed afterwards. Without the peer the program runs
# alone and its keyring tests skip.
set -eu
program="$1"
if ! command -v dbus-run-session >/dev/null 2>&1 || ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
  exec "$program"
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/run"
export HOME="$scratch" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
       XDG_RUNTIME_DIR="$scratch/run" KIT_TEST_PRIVATE_KEYRING=1
dbus-run-session -- sh -c '
  printf "kit-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$0"' "$program" 2>"$scratch/bus.log" || { status=$?; cat "$scratch/bus.log" >&2; exit $status; }
