#!/bin/bash
# A select group over DIRECT and REJECT behind `skarn run`: `skarn ctl`
# switches it, curl through the mixed port shows the change, and the choice
# is taken up again after a restart (the profile cache stores it).
set -u
SKARN=$1
command -v nginx > /dev/null || { echo "SKIP: nginx is not installed (scripts/install-deps.sh --with-test-peers)"; exit 0; }
command -v curl > /dev/null || { echo "SKIP: curl is not installed"; exit 0; }
WORK=$(mktemp -d)
ENGINE=
NGINX=
cleanup() {
  [ -n "$ENGINE" ] && kill "$ENGINE" 2>/dev/null && wait "$ENGINE" 2>/dev/null
  [ -n "$NGINX" ] && kill "$NGINX" 2>/dev/null && wait "$NGINX" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  tail -n 30 "$WORK/engine.log"
  exit 1
}
until_ok() {
  for _ in $(seq 100); do "$@" > /dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
. "$(dirname "$0")/../scripts/testing/free_port.sh"

WEB=$(free_port)
mkdir -p "$WORK/www" "$WORK/tmp"
echo "hello through pick" > "$WORK/www/index.html"
cat > "$WORK/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1;
pid $WORK/nginx.pid; error_log $WORK/nginx-error.log;
events { worker_connections 64; }
http { access_log off; client_body_temp_path $WORK/tmp/body; proxy_temp_path $WORK/tmp/proxy;
  fastcgi_temp_path $WORK/tmp/fcgi; uwsgi_temp_path $WORK/tmp/uwsgi; scgi_temp_path $WORK/tmp/scgi;
  server { listen 127.0.0.1:$WEB; root $WORK/www; } }
CONF
nginx -p "$WORK" -c "$WORK/nginx.conf" &
NGINX=$!

PORT=$(free_port)
cat > "$WORK/profile.yaml" <<PROFILE
mixed-port: $PORT
proxy-groups:
  - {name: pick, type: select, proxies: [DIRECT, REJECT]}
rules:
  - MATCH,pick
PROFILE
start() {
  "$SKARN" run -f "$WORK/profile.yaml" -d "$WORK" >> "$WORK/engine.log" 2>&1 &
  ENGINE=$!
  until_ok ctl groups || fail "the control socket never answered"
}
stop() {
  kill "$ENGINE" && wait "$ENGINE" 2>/dev/null
  ENGINE=
}
ctl() { "$SKARN" ctl -d "$WORK" "$@"; }
fetch() { curl -sf --max-time 5 -x "http://127.0.0.1:$PORT" "http://127.0.0.1:$WEB/"; }

start
until_ok fetch || fail "no page through pick on DIRECT"
[ "$(fetch)" = "hello through pick" ] || fail "the page read: $(fetch)"
ctl groups | grep -qx '  \* DIRECT' || fail "pick does not start on DIRECT: $(ctl groups)"
ctl select pick REJECT || fail "select REJECT"
fetch > /dev/null && fail "a page came through REJECT"

stop
start
ctl groups | grep -A2 '^pick' | grep -qx '  \* REJECT' || fail "the choice was lost over a restart: $(ctl groups)"
fetch > /dev/null && fail "a page came through REJECT after the restart"
ctl select pick DIRECT || fail "select DIRECT"
[ "$(fetch)" = "hello through pick" ] || fail "no page after switching back"
echo "ok"
