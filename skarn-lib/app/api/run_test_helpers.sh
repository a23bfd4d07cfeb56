# Helpers shared by the `skarn run` controller tests (sourced; $WORK is the
# test's scratch folder). Sourcing also arranges the exit: every client in
# $DOWNLOADS is killed, then every process in $PIDS ended, and $WORK removed.

PIDS=""
DOWNLOADS=""
cleanup() {
  # The clients first: a relay ends when its client goes.
  for p in $DOWNLOADS; do kill -9 "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  for p in $PIDS; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
. "$(dirname "$0")/../../../scripts/testing/nginx_conf.sh"
. "$(dirname "$0")/../../../scripts/testing/free_port.sh"

fail() { echo "FAIL: $*"; [ -f "$WORK/run.log" ] && tail -n 30 "$WORK/run.log"; exit 1; }
expect_eq() { [ "$1" = "$2" ] || fail "$3: got '$1', want '$2'"; }

# Polls (bounded, ~6 s) until the command succeeds.
wait_for() { poll_until 300 0.02 "$@"; }
# The same for a command that takes a few seconds of its own (a transfer
# with its own time limit): up to 10 tries, 0.2 s apart.
retry_few() { poll_until 10 0.2 "$@"; }
poll_until() {
  _poll_tries=$1 _poll_pause=$2
  shift 2
  i=0
  until "$@" >/dev/null 2>&1; do
    i=$((i + 1)); [ $i -ge "$_poll_tries" ] && return 1
    sleep "$_poll_pause"
  done
}

# A table of outcomes: FILE has one line "<kind>-<case name> <outcome>" per
# kind in KINDS and case "<case name> <outcome>" given. Tells each
# difference; fails when there was one.
rows_are() {
  _file=$1 _kinds=$2 _bad=0
  shift 2
  for _kind in $_kinds; do
    for _case in "$@"; do
      _want=${_case#* }
      _row=$(awk -v k="$_kind-${_case%% *}" '$1 == k { $1 = ""; sub(/^ /, ""); print }' "$_file")
      [ "$_row" = "$_want" ] || { echo "$_kind-${_case%% *}: '$_row', expected '$_want'"; _bad=1; }
    done
  done
  return $_bad
}

# A server engine on $WORK/server.yaml (its log $WORK/run.log) and its
# client engine on $WORK/client.yaml ($WORK/client.log); returns once the
# server's controller on $API answers, with its address in $BASE.
start_server_and_client() {
  mkdir -p "$WORK/server" "$WORK/client"
  "$SKARN" run -f "$WORK/server.yaml" -d "$WORK/server" > "$WORK/run.log" 2>&1 &
  PIDS="$PIDS $!"
  "$SKARN" run -f "$WORK/client.yaml" -d "$WORK/client" > "$WORK/client.log" 2>&1 &
  PIDS="$PIDS $!"
  BASE="http://127.0.0.1:$API"
  wait_for curl -sf "$BASE/version" || fail "the server's API never answered"
}

# The system's Python (a version manager's shim in PATH takes seconds to
# start, and the system's one has the Debian modules the tests use).
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || PYTHON=python3
# Runs a Python expression over the JSON on stdin (as d); prints its value.
json() { "$PYTHON" -c "import json,sys; d=json.load(sys.stdin); print($1)"; }
