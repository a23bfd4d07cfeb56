#!/bin/sh
# Requests per second on GET /proxies of a running engine (`skarn run`)
# with a few hundred proxies in groups, measured with wrk beside nginx
# serving the same body as a static file, in the same run and with the same
# load. The proxies are Shadowsocks entries (nothing dials them); a url-test
# group over every tenth of them checks them against a closed port, so the
# views carry failed latency records as a dashboard would see them.
# Usage: proxies_benchmark.sh SKARN_BINARY [PROXIES] [SECONDS] [CONNECTIONS]
set -eu
SKARN=$(readlink -f "$1"); N="${2:-300}"; SECS="${3:-10}"; CONNS="${4:-8}"
command -v wrk >/dev/null || { echo "wrk is not installed"; exit 1; }
command -v nginx >/dev/null || { echo "nginx is not installed"; exit 1; }
WORK=$(mktemp -d)
chmod 755 "$WORK"  # nginx workers read the page as an unprivileged user
. "$(dirname "$0")/run_test_helpers.sh"  # free_port, wait_for, and the cleanup of $PIDS and $WORK
API=$(free_port); NGX=$(free_port); CLOSED=$(free_port)

{
  echo "log-level: warn"
  echo "external-controller: 127.0.0.1:$API"
  echo "proxies:"
  i=1; while [ $i -le "$N" ]; do
    echo "  - {name: ss-$i, type: ss, server: 127.0.0.1, port: $CLOSED, cipher: aes-128-gcm, password: bench-$i}"
    i=$((i + 1))
  done
  echo "proxy-groups:"
  echo "  - name: pick"
  echo "    type: select"
  echo "    proxies: [$(seq -s, -f 'ss-%g' 1 "$N")]"
  echo "  - name: fast"
  echo "    type: url-test"
  echo "    url: http://127.0.0.1:$CLOSED/"
  echo "    interval: 3600"
  echo "    proxies: [$(seq -s, -f 'ss-%g' 1 10 "$N")]"
  echo "  - name: spare"
  echo "    type: fallback"
  echo "    url: http://127.0.0.1:$CLOSED/"
  echo "    interval: 3600"
  echo "    proxies: [fast, pick, DIRECT]"
  echo "rules:"
  echo "  - MATCH,pick"
} > "$WORK/profile.yaml"
mkdir -p "$WORK/dir"
"$SKARN" run -f "$WORK/profile.yaml" -d "$WORK/dir" 2>"$WORK/run.log" &
PIDS="$PIDS $!"
wait_for curl -sf "http://127.0.0.1:$API/version" || { cat "$WORK/run.log"; exit 1; }
# The url-test group's first checks have failed and been recorded.
i=0; until curl -s "http://127.0.0.1:$API/proxies/ss-1" | grep -q '"history":\[{'; do
  i=$((i+1)); [ $i -gt 1000 ] && { echo "no latency record"; exit 1; }; sleep 0.02
done

mkdir -p "$WORK/www"
curl -s "http://127.0.0.1:$API/proxies" > "$WORK/www/proxies"
write_nginx_conf "default_type application/json; server { listen 127.0.0.1:$NGX; root $WORK/www; }"
nginx -c "$WORK/nginx.conf" -p "$WORK" &
PIDS="$PIDS $!"
wait_for curl -sf "http://127.0.0.1:$NGX/proxies" || { echo "nginx did not start"; exit 1; }

rate() { wrk -t2 -c"$CONNS" -d"${SECS}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
echo "outbounds listed: $(grep -o '"id":' "$WORK/www/proxies" | wc -l), /proxies body $(wc -c < "$WORK/www/proxies") bytes"
echo "wrk: 2 threads, $CONNS connections, ${SECS}s per run; the engine and nginx each on one loop"
ours=$(rate "http://127.0.0.1:$API/proxies")
peer=$(rate "http://127.0.0.1:$NGX/proxies")
echo "GET /proxies: skarn $ours req/s, nginx (static file) $peer req/s, ratio $(echo "$ours $peer" | awk '{printf "%.2f", $1/$2}')"
