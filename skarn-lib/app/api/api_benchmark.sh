#!/bin/sh
# Requests per second on GET /version and GET /proxies (10,000 proxies),
# measured with wrk against the controller and, in the same run, against
# nginx serving the same two bodies as static files.
# Usage: api_benchmark.sh BUILD_DIR [SECONDS] [CONNECTIONS]
set -eu
BUILD="$1"; SECS="${2:-10}"; CONNS="${3:-64}"
SERVER="$BUILD/skarn-lib/app/api/skarn_api_bench_server"
command -v wrk >/dev/null || { echo "wrk is not installed"; exit 1; }
command -v nginx >/dev/null || { echo "nginx is not installed"; exit 1; }
WORK=$(mktemp -d)
chmod 755 "$WORK"  # nginx workers read the pages as an unprivileged user
PIDS=""
trap 'for p in $PIDS; do kill $p 2>/dev/null || true; done; rm -rf "$WORK"' EXIT INT TERM
free_port() {
  while :; do
    p=$(shuf -i 20000-60999 -n 1)
    [ -z "$(ss -Htan "sport = :$p" 2>/dev/null)" ] && { echo "$p"; return; }
  done
}
API=$(free_port); NGX=$(free_port)

"$SERVER" "$API" 2>"$WORK/server.log" &
PIDS="$PIDS $!"
i=0; until curl -sf "http://127.0.0.1:$API/version" >/dev/null; do i=$((i+1)); [ $i -gt 500 ] && exit 1; sleep 0.02; done

mkdir -p "$WORK/www"
curl -s "http://127.0.0.1:$API/version" > "$WORK/www/version"
curl -s "http://127.0.0.1:$API/proxies" > "$WORK/www/proxies"
cat > "$WORK/nginx.conf" <<CONF
daemon off; worker_processes 1; pid $WORK/nginx.pid; error_log $WORK/nginx.err;
events { worker_connections 1024; }
http {
  access_log off; default_type application/json;
  client_body_temp_path $WORK; proxy_temp_path $WORK; fastcgi_temp_path $WORK; uwsgi_temp_path $WORK; scgi_temp_path $WORK;
  server { listen 127.0.0.1:$NGX; root $WORK/www; }
}
CONF
nginx -c "$WORK/nginx.conf" -p "$WORK" &
PIDS="$PIDS $!"
i=0; until curl -sf "http://127.0.0.1:$NGX/version" >/dev/null; do i=$((i+1)); [ $i -gt 500 ] && exit 1; sleep 0.02; done

rate() { wrk -t2 -c"$1" -d"${SECS}s" "$2" | awk '/Requests\/sec/ {print $2}'; }
echo "proxies listed: $(grep -o '"name":' "$WORK/www/proxies" | wc -l), /proxies body $(wc -c < "$WORK/www/proxies") bytes"
echo "wrk: 2 threads, ${SECS}s per run; the controller and nginx each on one core's loop"
for path in version proxies; do
  c=$CONNS; [ "$path" = proxies ] && c=8
  ours=$(rate "$c" "http://127.0.0.1:$API/$path")
  peer=$(rate "$c" "http://127.0.0.1:$NGX/$path")
  echo "GET /$path ($c connections): skarn $ours req/s, nginx (static file) $peer req/s, ratio $(echo "$ours $peer" | awk '{printf "%.2f", $1/$2}')"
done
