#!/bin/bash
# `skarn ctl` against a running `skarn run`: groups, select (a wrong-case
# member refused), mode, telemetry of a live CONNECT tunnel through the
# mixed port, and close, all through the runtime directory's socket.
set -u
SKARN=$1
WORK=$(mktemp -d)
ENGINE=
cleanup() {
  exec 3>&- 2>/dev/null
  [ -n "$ENGINE" ] && kill "$ENGINE" 2>/dev/null && wait "$ENGINE" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  tail -n 30 "$WORK/engine.log"
  exit 1
}
# Polls (at most 10 s) until the command succeeds.
until_ok() {
  for _ in $(seq 100); do "$@" > /dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

# A port the kernel hands out as free, so parallel tests never collide.
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'mixed-port: %s\nrules:\n  - MATCH,DIRECT\n' "$PORT" > "$WORK/profile.yaml"
"$SKARN" run -f "$WORK/profile.yaml" -d "$WORK" > "$WORK/engine.log" 2>&1 &
ENGINE=$!
ctl() { "$SKARN" ctl -d "$WORK" "$@"; }
until_ok ctl mode rule || fail "the control socket never answered"
[ "$(stat -c %a "$WORK/skarn-ctl.sock")" = 600 ] || fail "the control socket is not the owner's only"

out=$(ctl groups) || fail "groups"
[ "$out" = "$(printf 'GLOBAL\n  * DIRECT\n    REJECT')" ] || fail "groups printed: $out"
ctl select GLOBAL reject 2> /dev/null && fail "a wrong-case member was selected"
ctl select GLOBAL REJECT || fail "select"
ctl groups | grep -qx '  \* REJECT' || fail "the selection did not show"
ctl select GLOBAL DIRECT || fail "select back"
ctl mode direct || fail "mode"
ctl mode sideways 2> /dev/null && fail "an unknown mode was taken"

# A CONNECT tunnel through the mixed port to the mixed port itself stays
# open: one live, dispatched connection.
until_ok bash -c "exec 3<>/dev/tcp/127.0.0.1/$PORT" || fail "the mixed port never opened"
exec 3<> "/dev/tcp/127.0.0.1/$PORT"
printf 'CONNECT 127.0.0.1:%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' "$PORT" >&3
read -r -t 10 status <&3 || fail "no CONNECT answer"
case "$status" in *" 200 "*) ;; *) fail "CONNECT answered: $status" ;; esac
out=$(ctl telemetry) || fail "telemetry"
echo "$out" | grep -q "^TCP 127.0.0.1:$PORT	" || fail "telemetry printed: $out"
[ "$(ctl close proxy NONE)" = "closed 0" ] || fail "a close by an unknown proxy closed something"
[ "$(ctl close all)" = "closed 1" ] || fail "close all"
echo "ok"
