#!/bin/sh
# Under a virtual X server with a tray host: the tray icon must show, and
# a click on it must open the panel window; then, against the scripted
# provider, a click on the main window's connection switch (found by its
# objectName) must connect, and the Overview must say so. Skips (77)
# without Xvfb, trayer or xdotool (scripts/install-deps.sh --with-test-peers).
set -u
corvane="$1"
fake="$2"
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
  # A provider left behind by a failed run, found by this run's own channel.
  for p in /proc/[0-9]*; do
    if { tr '\0' ' ' < "$p/cmdline"; } 2>/dev/null | grep -q "$dir/run/corvane/packet-tunnel.sock"; then
      kill "${p#/proc/}" 2>/dev/null
    fi
  done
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
# On screen the panel asks for realtime telemetry; taken off screen, for none.
wait_for "stage=menuBarPanel visible=1" || fail "the shown panel did not ask for realtime telemetry"
xdotool search --onlyvisible --name "^Corvane$" windowunmap > /dev/null 2>&1
wait_for "stage=menuBarPanel visible=0" || fail "the hidden panel kept its telemetry demand"
kill -TERM "$app"
wait "$app"
status=$?
app=""
[ "$status" -eq 0 ] || fail "exit status $status"

# The main window over the scripted provider, consent and setup done.
consented_group
: > "$dir/log"
CORVANE_UI_PROBE="primary-connection-button overview-status-title" QT_QPA_PLATFORM=xcb \
  "$corvane" --profile "$dir/profile.yaml" --provider "$fake" \
  --channel "$XDG_RUNTIME_DIR/corvane/packet-tunnel.sock" --app-group "$group" -- > "$dir/log" 2>&1 &
app=$!
wait_for "stage=uiProbe object=primary-connection-button .* visible=1 enabled=1 text=Connect$" \
  || fail "the connection switch did not show Connect"
# Mapped is not enough: the window takes input once it has shown a frame
# while exposed, and the places logged from then on are the ones it shows.
wait_for "stage=uiProbe window ready" || fail "the main window never showed a frame while exposed"
probe=$(grep "stage=uiProbe object=primary-connection-button" "$dir/log" | tail -1)
field() { echo "$probe" | sed -n "s/.* $1=\([0-9-]*\).*/\1/p"; }
x=$(( $(field x) + $(field width) / 2 ))
y=$(( $(field y) + $(field height) / 2 ))
wait_until 'window=$(xdotool search --onlyvisible --name "^Corvane$" 2> /dev/null | head -1); [ -n "$window" ]' \
  || fail "the main window is not visible"
xdotool mousemove --window "$window" "$x" "$y" click 1
wait_for "stage=stateTransition from=disconnected to=connectRequested" \
  || fail "a click on the switch did not ask to connect"
wait_for "stage=shell state=connected" || fail "a click on the switch did not connect"
wait_for "stage=uiProbe object=overview-status-title .* visible=1 enabled=1 text=Connected$" \
  || fail "the Overview does not show the connection"
# The settings window comes back each time it is asked for, also after
# its native window was destroyed from outside (a forced close).
settings_shown=0
open_settings() {
  settings_shown=$((settings_shown + 1))
  xdotool windowfocus --sync "$window" key ctrl+comma
  wait_until "[ \$(grep -c 'stage=settingsWindow shown' \"$dir/log\") -ge $settings_shown ]" \
    || fail "Ctrl+, did not ask for the settings window"
  wait_until 'settings=$(xdotool search --onlyvisible --name "^Corvane Settings" 2> /dev/null | head -1); [ -n "$settings" ]' \
    || fail "the settings window did not show (request $settings_shown)"
}
open_settings
xdotool windowclose "$settings" 2> /dev/null
wait_until '! xdotool search --onlyvisible --name "^Corvane Settings" > /dev/null 2>&1' \
  || fail "the destroyed settings window is still there"
open_settings
open_settings
kill -TERM "$app"
wait "$app"
status=$?
app=""
[ "$status" -eq 0 ] || fail "exit status $status after the connected run"
echo "tray icon shown; a click opened the panel, which asked for telemetry while shown; a click on the switch connected and the Overview shows it; the settings window came back after a forced close"
