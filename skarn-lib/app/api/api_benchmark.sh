#!/bin/sh
# Requests per second on GET /version and GET /proxies (10,000 proxies),
# and the time of one GET /connections with 5,000 live connections (the
# median of one client's back-to-back requests), measured with wrk against
# the controller and, in the same run, against nginx serving the same bodies
# as static files. The /connections rounds alternate between the two.
# Usage: api_benchmark.sh BUILD_DIR [SECONDS] [CONNECTIONS] [LIVE] [ROUNDS]
set -eu
BUILD="$1"; SECS="${2:-10}"; CONNS="${3:-64}"; LIVE="${4:-5000}"; ROUNDS="${5:-5}"
SERVER="$BUILD/skarn-lib/app/api/skarn_api_bench_server"
command -v wrk >/dev/null || { echo "wrk is not installed"; exit 1; }
command -v nginx >/dev/null || { echo "nginx is not installed"; exit 1; }
WORK=$(mktemp -d)
chmod 755 "$WORK"  # nginx workers read the pages as an unprivileged user
PIDS=""
trap 'for p in $PIDS; do kill $p 2>/dev/null || true; done; rm -rf "$WORK"' EXIT INT TERM
. "$(dirname "$0")/../../../scripts/testing/free_port.sh"
API=$(free_port); NGX=$(free_port)

"$SERVER" "$API" "$LIVE" 2>"$WORK/server.log" &
PIDS="$PIDS $!"
i=0; until curl -sf "http://127.0.0.1:$API/version" >/dev/null; do i=$((i+1)); [ $i -gt 500 ] && exit 1; sleep 0.02; done

mkdir -p "$WORK/www"
curl -s "http://127.0.0.1:$API/version" > "$WORK/www/version"
curl -s "http://127.0.0.1:$API/proxies" > "$WORK/www/proxies"
curl -s "http://127.0.0.1:$API/connections" > "$WORK/www/connections"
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

# wrk's median latency in microseconds.
median_us() {
  wrk -t1 -c1 -d"${SECS}s" --latency "$1" | awk '/^ +50%/ {
    v = $2; n = v + 0
    if (v ~ /us$/) print n; else if (v ~ /ms$/) print n * 1000; else print n * 1000000 }'
}
echo "connections listed: $(grep -o '"id":' "$WORK/www/connections" | wc -l), /connections body $(wc -c < "$WORK/www/connections") bytes"
echo "GET /connections, 1 client back to back, ${SECS}s per round, $ROUNDS rounds alternating:"
r=1; all=""
while [ $r -le "$ROUNDS" ]; do
  ours=$(median_us "http://127.0.0.1:$API/connections")
  peer=$(median_us "http://127.0.0.1:$NGX/connections")
  all="$all $ours:$peer"
  echo "  round $r: skarn median $ours us, nginx (static file) median $peer us, ratio $(echo "$ours $peer" | awk '{printf "%.2f", $1/$2}')"
  r=$((r + 1))
done
median_of() { tr ' ' '\n' | grep . | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
ours=$(echo "$all" | tr ' ' '\n' | cut -s -d: -f1 | median_of)
peer=$(echo "$all" | tr ' ' '\n' | cut -s -d: -f2 | median_of)
echo "GET /connections: skarn $ours us, nginx (static file) $peer us (medians of the rounds), ratio $(echo "$ours $peer" | awk '{printf "%.2f", $1/$2}')"
