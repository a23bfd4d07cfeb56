#!/bin/sh
# Runs a test program against a private Secret Service: a gnome-keyring on
# its own session bus, with home, data and runtime folders in a temporary
# directory that is removed afterwards. Without the peer the program runs
# alone and its keyring tests skip.
#
# With --no-default-collection the keyring is started but never unlocked,
# so it has no default collection: it answers lookups and refuses to keep
# items (its "new keyring" prompt cannot show without a display, as when a
# user cancels it).
set -eu
mode=unlocked
if [ "$1" = "--no-default-collection" ]; then
  mode=no-default-collection
  shift
fi
program="$1"
if ! command -v dbus-run-session >/dev/null 2>&1 || ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
  exec "$program"
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/run"
unset DISPLAY WAYLAND_DISPLAY
export HOME="$scratch" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
       XDG_RUNTIME_DIR="$scratch/run" KIT_TEST_PRIVATE_KEYRING="$mode"
dbus-run-session -- sh -c '
  if [ "$KIT_TEST_PRIVATE_KEYRING" = unlocked ]; then
    printf "kit-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  else
    gnome-keyring-daemon --start --components=secrets >/dev/null
  fi
  exec "$0"' "$program" 2>"$scratch/bus.log" || { status=$?; cat "$scratch/bus.log" >&2; exit $status; }
