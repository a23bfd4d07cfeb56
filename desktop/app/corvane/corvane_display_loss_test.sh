#!/bin/sh
# The X server goes away while the application runs (its window drawing,
# its session on its own bus): it must end by itself with status 1, never
# by a signal. Killed at several points of its start, since the loss
# reaches it through different paths (the X11 platform's event source,
# Xlib under the GL driver, a window being created). Skips (77) without
# Xvfb or dbus-run-session (scripts/install-deps.sh --with-test-peers).
#   corvane_display_loss_test.sh CORVANE
set -u
corvane="$1"
for tool in Xvfb dbus-run-session; do
  if ! command -v "$tool" > /dev/null 2>&1; then
    echo "SKIP: $tool is not installed (scripts/install-deps.sh --with-test-peers)"
    exit 77
  fi
done
if [ -z "${CORVANE_DISPLAY_LOSS_SESSION:-}" ]; then
  # The whole run on a session bus of its own.
  CORVANE_DISPLAY_LOSS_SESSION=1 exec dbus-run-session -- sh "$0" "$@"
fi
dir=$(mktemp -d)
xvfb=""
app=""
cleanup() {
  for p in $app $xvfb; do kill "$p" 2>/dev/null; done
  for p in $app $xvfb; do wait "$p" 2>/dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT
. "$(dirname "$0")/test_support.sh"

# One run: a fresh home and display, the server killed once the log shows
# `point`; answers the application's exit status.
run_until() {
  rm -rf "$dir/home" "$dir/display"
  export HOME="$dir/home" XDG_DATA_HOME="$dir/home/data" XDG_CONFIG_HOME="$dir/home/config" \
    XDG_RUNTIME_DIR="$dir/home/run"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  : > "$dir/log"
  # A free display number, chosen by the server itself.
  Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp 5> "$dir/display" 2> "$dir/xvfb.log" &
  xvfb=$!
  wait_until '[ -s "$dir/display" ]' || fail "Xvfb did not start"
  DISPLAY=":$(cat "$dir/display")" QT_QPA_PLATFORM=xcb "$corvane" > "$dir/log" 2>&1 &
  app=$!
  wait_for "$1" || fail "never reached: $1"
  kill "$xvfb"
  wait "$xvfb" 2> /dev/null
  xvfb=""
  # Bounded: a process hung after the loss fails here, not at ctest's limit.
  # A sanitized build's exit (the leak check walks the whole heap) took over
  # 20 s beside a loaded suite.
  wait_until '! kill -0 "$app" 2> /dev/null' 60 || fail "still running after the display went ($1)"
  wait "$app"
  status=$?
  app=""
}

# Early in the start (the window being created, its first frames) the
# loss crashed most often: tried there more than once.
for point in "stage=singleInstance listening" "stage=singleInstance listening" "stage=singleInstance listening" \
             "stage=singleInstance listening" "stage=desktopEntry installed" "MainWindow registered" \
             "stage=tray shown"; do
  run_until "$point"
  [ "$status" -eq 1 ] || fail "exit status $status when the display went at \"$point\""
done
echo "the display lost at each point of the start: status 1 every time"
