#!/bin/sh
# Requests per second on GET /version and GET /proxies (10,000 proxies) of
# the controller with a generated profile, and the time of one GET
# /connections of a running engine (`skarn run`) while LIVE connections are
# relayed through it (held open by hold_connections.py): the median of one
# client's back-to-back requests with wrk, and of requests each on a new
# connection with curl. Beside each, in the same run, nginx serves the same
# bodies as static files; the /connections rounds alternate between the two.
# Usage: api_benchmark.sh BUILD_DIR [SECONDS] [CONNECTIONS] [LIVE] [ROUNDS]
set -eu
BUILD="$1"; SECS="${2:-10}"; CONNS="${3:-64}"; LIVE="${4:-5000}"; ROUNDS="${5:-5}"
SERVER="$BUILD/skarn-lib/app/api/skarn_api_bench_server"
SKARN="$BUILD/skarn-cli/skarn"
HERE=$(cd "$(dirname "$0")" && pwd)
command -v wrk >/dev/null || { echo "wrk is not installed"; exit 1; }
command -v nginx >/dev/null || { echo "nginx is not installed"; exit 1; }
WORK=$(mktemp -d)
chmod 755 "$WORK"  # nginx workers read the pages as an unprivileged user
PIDS=""
trap 'for p in $PIDS; do kill $p 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$WORK"' EXIT INT TERM
. "$(dirname "$0")/../../../scripts/testing/free_port.sh"
API=$(free_port); NGX=$(free_port); ENGINE_API=$(free_port); MIXED=$(free_port)
# Two descriptors per relayed connection in the engine, one more per client
# and server end in the holder.
ulimit -n "$(ulimit -H -n)"

"$SERVER" "$API" 0 2>"$WORK/server.log" &
PIDS="$PIDS $!"
i=0; until curl -sf "http://127.0.0.1:$API/version" >/dev/null; do i=$((i+1)); [ $i -gt 500 ] && exit 1; sleep 0.02; done

mkdir -p "$WORK/www"
curl -s "http://127.0.0.1:$API/version" > "$WORK/www/version"
curl -s "http://127.0.0.1:$API/proxies" > "$WORK/www/proxies"

cat > "$WORK/profile.yaml" <<YAML
mixed-port: $MIXED
bind-address: 127.0.0.1
external-controller: 127.0.0.1:$ENGINE_API
log-level: warning
rules:
  - MATCH,DIRECT
YAML
"$SKARN" run -f "$WORK/profile.yaml" -d "$WORK" > "$WORK/engine.log" 2>&1 &
PIDS="$PIDS $!"
i=0; until curl -sf "http://127.0.0.1:$ENGINE_API/version" >/dev/null; do i=$((i+1)); [ $i -gt 500 ] && exit 1; sleep 0.02; done
python3 "$HERE/hold_connections.py" "$MIXED" "$LIVE" > "$WORK/hold.log" 2>&1 &
PIDS="$PIDS $!"
i=0; until grep -q '^ready' "$WORK/hold.log"; do
  i=$((i+1)); [ $i -gt 6000 ] && { cat "$WORK/hold.log"; exit 1; }; sleep 0.05
done
curl -s "http://127.0.0.1:$ENGINE_API/connections" > "$WORK/www/connections"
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
# curl's median time of a request on a new connection, in microseconds.
curl_median_us() {
  n=0; while [ $n -lt 50 ]; do curl -s -o /dev/null -w '%{time_total}\n' "$1"; n=$((n + 1)); done |
    sort -n | awk '{v[NR] = $1} END {printf "%d\n", v[int((NR + 1) / 2)] * 1000000}'
}
echo "connections listed: $(grep -o '"id":' "$WORK/www/connections" | wc -l) (live through the engine), /connections body $(wc -c < "$WORK/www/connections") bytes"
echo "GET /connections, $ROUNDS rounds alternating: 1 client back to back for ${SECS}s (wrk), then 50 requests each on a new connection (curl):"
r=1; all=""; fresh=""
while [ $r -le "$ROUNDS" ]; do
  ours=$(median_us "http://127.0.0.1:$ENGINE_API/connections")
  peer=$(median_us "http://127.0.0.1:$NGX/connections")
  ours_new=$(curl_median_us "http://127.0.0.1:$ENGINE_API/connections")
  peer_new=$(curl_median_us "http://127.0.0.1:$NGX/connections")
  all="$all $ours:$peer"; fresh="$fresh $ours_new:$peer_new"
  echo "  round $r: back to back skarn $ours us, nginx $peer us, ratio $(echo "$ours $peer" | awk '{printf "%.2f", $1/$2}');" \
    "new connection skarn $ours_new us, nginx $peer_new us, ratio $(echo "$ours_new $peer_new" | awk '{printf "%.2f", $1/$2}')"
  r=$((r + 1))
done
median_of() { tr ' ' '\n' | grep . | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
for kind in back-to-back new-connection; do
  list=$all; [ $kind = new-connection ] && list=$fresh
  ours=$(echo "$list" | tr ' ' '\n' | cut -s -d: -f1 | median_of)
  peer=$(echo "$list" | tr ' ' '\n' | cut -s -d: -f2 | median_of)
  echo "GET /connections ($kind): skarn $ours us, nginx (static file) $peer us (medians of the rounds), ratio $(echo "$ours $peer" | awk '{printf "%.2f", $1/$2}')"
done
echo "live connections still listed: $(curl -s "http://127.0.0.1:$ENGINE_API/connections" | grep -o '"id":' | wc -l)"
