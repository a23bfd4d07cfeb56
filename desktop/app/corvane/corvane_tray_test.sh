#!/bin/sh
# Under a virtual X server with a tray host: the tray icon must show, and
# a click on it must open the panel window. Skips (77) without Xvfb,
# trayer or xdotool (scripts/install-deps.sh --with-test-peers).
set -u
corvane="$1"
for tool in Xvfb trayer xdotool; do
  if ! command -v "$tool" > /dev/null 2>&1; then
    echo "SKIP: $tool is not installed (scripts/install-deps.sh --with-test-peers)"
    exit 77
  fi
done
dir=$(mktemp -d)
xvfb=""
host=""
app=""
cleanup() {
  for p in $app $host $xvfb; do kill "$p" 2>/dev/null; done
  for p in $app $host $xvfb; do wait "$p" 2>/dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT
. "$(dirname "$0")/test_support.sh"
private_home

# A free display number, chosen by the server itself.
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp 5> "$dir/display" 2> "$dir/xvfb.log" &
xvfb=$!
wait_until '[ -s "$dir/display" ]' || fail "Xvfb did not start"
export DISPLAY=":$(cat "$dir/display")"
trayer --edge top --align right --widthtype request --height 24 --SetDockType true > "$dir/trayer.log" 2>&1 &
host=$!
wait_until 'xdotool search --class trayer > /dev/null 2>&1' || fail "the tray host did not start"

QT_QPA_PLATFORM=xcb "$corvane" --autostart > "$dir/log" 2>&1 &
app=$!
wait_for "stage=tray shown available=1" || fail "the tray icon was not shown"
# The icon's own window, embedded in the tray host.
wait_until 'icon=$(xdotool search --onlyvisible --class corvane 2> /dev/null | head -1); [ -n "$icon" ]' \
  || fail "no tray icon window"
xdotool mousemove --window "$icon" 8 8 click 1
wait_for "stage=menuBarPanel shown" || fail "a click did not open the panel"
wait_until 'xdotool search --onlyvisible --name "^Corvane$" > /dev/null 2>&1' || fail "the panel window is not visible"
kill -TERM "$app"
wait "$app"
status=$?
app=""
[ "$status" -eq 0 ] || fail "exit status $status"
echo "tray icon shown; a click opened the panel"
