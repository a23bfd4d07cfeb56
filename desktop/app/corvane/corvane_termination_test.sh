#!/bin/sh
# The application connected through the scripted provider, then ended by
# SIGTERM: it must disconnect the tunnel first and exit with status 0.
set -u
corvane="$1"
fake="$2"
dir=$(mktemp -d)
passed=0
cleanup() {
  # A provider left behind by a failed run (a passing one ends it with its
  # stop): found by this run's own channel path, ended by its id.
  if [ "$passed" -eq 0 ]; then
    for p in /proc/[0-9]*; do
      if { tr '\0' ' ' < "$p/cmdline"; } 2>/dev/null | grep -q "$dir/run/corvane/packet-tunnel.sock"; then
        kill "${p#/proc/}" 2>/dev/null
      fi
    done
  fi
  [ -n "${KEEP_LOG:-}" ] && cp "$dir/log" "$KEEP_LOG"; rm -rf "$dir"
}
trap cleanup EXIT
. "$(dirname "$0")/test_support.sh"
private_home
export QT_QPA_PLATFORM=offscreen
group="$XDG_DATA_HOME/corvane/group"
mkdir -p "$group/Preferences" && chmod 700 "$group"
printf 'corvane application group\n' > "$group/.corvane-app-group"
printf '{"privacyConsent.acceptedVersion":1,"Corvane.NetworkEngineMode":"tun"}\n' \
  > "$group/Preferences/com.corvane.desktop.json"
printf 'rules:\n  - MATCH,DIRECT\n' > "$dir/profile.yaml"

"$corvane" --profile "$dir/profile.yaml" --connect \
  --provider "$fake" --channel "$XDG_RUNTIME_DIR/corvane/packet-tunnel.sock" --app-group "$group" \
  --exit-after-stop -- > "$dir/log" 2>&1 &
pid=$!
wait_for "stage=shell state=connected" || fail "never connected"
kill -TERM "$pid"
wait "$pid"
status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
for line in "stage=applicationTermination signal=SIGTERM armed" \
            "stage=applicationTermination signal=SIGTERM received" \
            "stage=applicationTermination disconnect complete stopped=1" \
            "stage=applicationTermination signal=SIGTERM exit"; do
  grep -q "$line" "$dir/log" || fail "missing: $line"
done
grep -q "stage=shell state=disconnected" "$dir/log" || fail "the tunnel was not disconnected"
passed=1
echo "SIGTERM while connected: disconnected, exit 0"
