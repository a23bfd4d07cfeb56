#!/bin/sh
# One instance per user: a second launch through the registered desktop
# entry hands its corvane:// link to the running instance and ends; a
# launch with --quit makes the running one quit in order (status 0).
set -u
corvane="$1"
dir=$(mktemp -d)
app=""
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null && wait "$app" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
. "$(dirname "$0")/test_support.sh"
private_home
export QT_QPA_PLATFORM=offscreen

"$corvane" --autostart > "$dir/log" 2>&1 &
app=$!
wait_for "stage=singleInstance listening" || fail "the first instance did not listen"
wait_for "stage=desktopEntry installed" || fail "the desktop entry was not installed"
entry="$XDG_DATA_HOME/applications/corvane.desktop"
[ -f "$entry" ] || fail "no desktop entry"
grep -q "^MimeType=x-scheme-handler/corvane;" "$entry" || fail "the entry does not claim the scheme"
grep -q "^x-scheme-handler/corvane=corvane.desktop$" "$XDG_CONFIG_HOME/mimeapps.list" || fail "not the scheme's default"

# Start the entry's Exec line as a desktop would, with the link for %u.
link="corvane://install-config?url=https%3A%2F%2Fexample.test%2Fsub"
exec_line=$(sed -n 's/^Exec=//p' "$entry")
program=$(printf '%s' "$exec_line" | sed 's/^"\(.*\)" %u$/\1/')
[ -x "$program" ] || fail "the entry does not start this program: $exec_line"
"$program" "$link" > "$dir/second.log" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "the second launch ended with $status"
grep -q "stage=singleInstance forwarded requests=1" "$dir/second.log" || fail "the second launch did not forward"
wait_for "stage=externalURL received action=install-config" || fail "the running instance did not get the link"

"$corvane" --quit > "$dir/quit.log" 2>&1 || fail "--quit was not taken"
wait "$app"
status=$?
app=""
[ "$status" -eq 0 ] || fail "the running instance ended with $status"
grep -q "stage=applicationTermination quitRequest received" "$dir/log" || fail "no orderly quit"
echo "a second launch handed its link over; --quit ended the running instance"
