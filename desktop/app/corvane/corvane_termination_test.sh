#!/bin/sh
# The application connected through the scripted provider, then ended by
# SIGTERM, and again by a quit asked from another launch (--quit): either
# way it must disconnect the tunnel first and exit with status 0; the
# quit is answered late, once the disconnect completed. A provider that
# stays up after its stop ends with the application: no engine mode uses
# it once the application is gone.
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
consented_group

launch_connected() {
  : > "$dir/log"
  "$corvane" --profile "$dir/profile.yaml" --connect \
    --provider "$fake" --channel "$XDG_RUNTIME_DIR/corvane/packet-tunnel.sock" --app-group "$group" \
    ${1:---exit-after-stop} -- > "$dir/log" 2>&1 &
  pid=$!
  wait_for "stage=shell state=connected" || fail "never connected"
}

launch_connected
kill -TERM "$pid"
wait "$pid"
status=$?
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
for line in "stage=applicationTermination signal=SIGTERM armed" \
            "stage=applicationTermination signal=SIGTERM received" \
            "stage=applicationTermination disconnect complete stopped=1" \
            "stage=applicationTermination signal=SIGTERM exit"; do
  grep -q "$line" "$dir/log" || fail "missing: $line"
done
grep -q "stage=shell state=disconnected" "$dir/log" || fail "the tunnel was not disconnected"

launch_connected
"$corvane" --quit > "$dir/quit.log" 2>&1 || fail "--quit was not taken"
wait "$pid"
status=$?
[ "$status" -eq 0 ] || fail "exit status $status after a quit"
for line in "stage=applicationTermination quitRequest received" \
            "stage=applicationTermination source=application requested pending=0" \
            "stage=applicationTermination disconnect complete stopped=1" \
            "stage=applicationTermination willTerminate"; do
  grep -q "$line" "$dir/log" || fail "missing: $line"
done
# This run's provider, found by its channel path.
provider_running() {
  for p in /proc/[0-9]*; do
    if { tr '\0' ' ' < "$p/cmdline"; } 2>/dev/null | grep -q "$dir/run/corvane/packet-tunnel.sock"; then
      grep -q '^State:[[:space:]]*Z' "$p/status" 2>/dev/null || return 0
    fi
  done
  return 1
}
# A provider that outlives its stop: the quit ends it too.
launch_connected "--connect-after-ms 50"
provider_running || fail "no provider while connected"
"$corvane" --quit > "$dir/quit.log" 2>&1 || fail "--quit was not taken"
wait "$pid"
status=$?
[ "$status" -eq 0 ] || fail "exit status $status after a quit"
grep -q "stage=providerChannel retire" "$dir/log" || fail "the idle provider was not retired"
wait_until '! provider_running' || fail "the provider kept running after the quit"
passed=1
echo "SIGTERM and a quit while connected: disconnected, exit 0; an idle provider ends with the application"
