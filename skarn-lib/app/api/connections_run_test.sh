#!/bin/sh
# `skarn run` with a mixed port and MATCH,DIRECT: rate-limited downloads from
# nginx through the mixed port show in GET /connections and GET /flows and
# in the live streams, and the DELETE routes end them.
# Usage: connections_run_test.sh SKARN_BINARY
set -eu
SKARN="$1"
for p in curl nginx python3; do
  command -v $p >/dev/null || { echo "SKIP: $p is not installed"; exit 77; }
done

WORK=$(mktemp -d)
chmod 755 "$WORK"  # nginx workers read the file as an unprivileged user
. "$(dirname "$0")/run_test_helpers.sh"

API=$(free_port); MIXED=$(free_port); WEB=$(free_port)
mkdir -p "$WORK/www"
head -c 4000000 /dev/zero > "$WORK/www/big"
write_nginx_conf "  server { listen 127.0.0.1:$WEB; root $WORK/www; limit_rate 50k; }"
nginx -c "$WORK/nginx.conf" -p "$WORK" &
PIDS="$PIDS $!"
if ! wait_for curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$WEB/big"; then
  cat "$WORK/nginx.err" 2>/dev/null
  echo "SKIP: nginx did not serve the file"
  exit 77
fi

cat > "$WORK/profile.yaml" <<YAML
mixed-port: $MIXED
bind-address: 127.0.0.1
external-controller: 127.0.0.1:$API
log-level: debug
rules:
  - MATCH,DIRECT
YAML
"$SKARN" run -f "$WORK/profile.yaml" -d "$WORK" > "$WORK/run.log" 2>&1 &
PIDS="$PIDS $!"
BASE="http://127.0.0.1:$API"
wait_for curl -sf "$BASE/version" || fail "the API never answered"

# No connections yet.
expect_eq "$(curl -s "$BASE/connections" | json 'list(d.keys())')" \
  "['downloadTotal', 'uploadTotal', 'connections', 'memory']" "snapshot keys"
expect_eq "$(curl -s "$BASE/connections" | json 'd["connections"]')" "[]" "no connections"

# A download in the background ($LAST is its client).
download() {
  curl -s -o /dev/null --max-time 60 -x "socks5://127.0.0.1:$MIXED" "http://127.0.0.1:$WEB/big" &
  LAST=$!
  DOWNLOADS="$DOWNLOADS $LAST"
}
# The process has ended (a child that ended stays a zombie until waited for).
gone() { ! kill -0 "$1" 2>/dev/null || grep -q '^[0-9]* ([^)]*) Z' "/proc/$1/stat" 2>/dev/null; }
downloading() {
  [ "$(curl -s "$BASE/connections" | json 'sum(1 for c in d["connections"] if c["download"] > 0)')" -ge "$1" ]
}

download
wait_for downloading 1 || fail "the download never showed in /connections"
curl -s "$BASE/connections" > "$WORK/snap.json"
C='d["connections"][0]'
expect_eq "$(json "list($C.keys())" < "$WORK/snap.json")" \
  "['id', 'metadata', 'upload', 'download', 'start', 'chains', 'rule', 'rulePayload']" "connection keys"
expect_eq "$(json "$C['chains']" < "$WORK/snap.json")" "['DIRECT']" "chains"
expect_eq "$(json "$C['rule']" < "$WORK/snap.json")" "Match" "rule"
json "$C['start']" < "$WORK/snap.json" | grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{3}|\.[0-9]{6}|\.[0-9]{9})?Z$' \
  || fail "start format: $(json "$C['start']" < "$WORK/snap.json")"
json "$C['id']" < "$WORK/snap.json" | grep -Eq '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' || fail "id form"
[ "$(json 'd["downloadTotal"]' < "$WORK/snap.json")" -gt 0 ] || fail "downloadTotal"
ID=$(json "$C['id']" < "$WORK/snap.json")

# Closing by id takes the connection out of the table and ends the download;
# the flow view counts it as closed.
FIRST=$LAST
expect_eq "$(curl -s -X DELETE "$BASE/connections/$ID")" "connection $ID closed" "DELETE /connections/<id>"
wait_for gone "$FIRST" || fail "the download went on after DELETE /connections/<id>"
expect_eq "$(curl -s "$BASE/connections" | json "len(d['connections'])")" 0 "right after the close"
expect_eq "$(curl -s "$BASE/flows" | json '[(f["connCount"], f["activeCount"], f["closedCount"]) for f in d]')" \
  "[(1, 0, 1)]" "GET /flows counts the closed connection"
expect_eq "$(curl -s "$BASE/flows?include_closed=false")" "[]" "GET /flows without the closed ones"


# Closing all ends every download.
download
download
wait_for downloading 2 || fail "the two downloads never showed in /connections"
# The flow view groups them by destination.
curl -s "$BASE/flows" > "$WORK/flows.json"
expect_eq "$(json '[(f["dstHost"], f["dstPort"], f["protocol"], f["connCount"], f["activeCount"], f["chains"]) for f in d]' < "$WORK/flows.json")" \
  "[('127.0.0.1', $WEB, 'tcp', 3, 2, ['DIRECT'])]" "GET /flows"

# The live streams, side by side: an upgrade to /traffic is served by
# /ws/traffic; every periodic stream sends its first frame at once, then one
# per period; /ws/logs carries the dispatch line of a new connection.
if "$PYTHON" -c 'import websockets' 2>/dev/null; then
  cat > "$WORK/streams.py" <<'PY'
import asyncio, json, subprocess, sys, time
import websockets
base, proxy, url = sys.argv[1:4]

# The streams never read, so a close frame is not answered: do not wait long.
async def frames(path, n=3):
    async with websockets.connect(base + path, max_size=None, close_timeout=0.1) as ws:
        opened = time.monotonic()
        return [(time.monotonic() - opened, json.loads(await ws.recv(), object_pairs_hook=list)) for _ in range(n)]

def periodic(name, got, period=1.0):
    (t1, _), (t2, _), (t3, last) = got
    assert t1 < 0.5, f"{name}: first frame after {t1:.2f} s"
    assert period - 0.5 < t3 - t2 < period + 0.5, f"{name}: frames {t3 - t2:.2f} s apart"
    return last

async def logs():
    async with websockets.connect(base + "/ws/logs", close_timeout=0.1) as ws:
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, lambda: subprocess.run(["curl", "-s", "-o", "/dev/null", "-r", "0-0", "-x", proxy, url]))
        while True:
            event = json.loads(await asyncio.wait_for(ws.recv(), 10), object_pairs_hook=list)
            assert [k for k, _ in event] == ["type", "payload"], event
            if "dispatching" in dict(event)["payload"]:
                return dict(event)["type"]

async def main():
    traffic, conns, memory, flows, log_type = await asyncio.gather(
        frames("/traffic"), frames("/ws/connections?interval=0"), frames("/ws/memory"),
        frames("/ws/flows?interval=1&top=1"), logs())
    last = periodic("traffic", traffic)
    assert [k for k, _ in last] == ["down", "up"], last
    # A busy machine can delay the rate's tick so that the next one follows
    # at once and counts nothing: one of the frames carries the downloads.
    assert any(dict(f)["down"] > 0 for _, f in traffic), traffic
    last = periodic("connections", conns)
    assert [k for k, _ in last] == ["downloadTotal", "uploadTotal", "connections", "memory"], last
    assert len(dict(last)["connections"]) >= 2, last
    last = dict(periodic("memory", memory))
    assert last["oslimit"] == 0 and last["inuse"] > 0, last
    last = periodic("flows", flows)
    assert len(last) == 1 and dict(last[0])["activeCount"] >= 2, last
    assert log_type == "debug", log_type
    print("ok")
asyncio.run(main())
PY
  expect_eq "$("$PYTHON" "$WORK/streams.py" "ws://127.0.0.1:$API" "http://127.0.0.1:$MIXED" "http://127.0.0.1:$WEB/big" 2>&1)" ok "live streams"
else
  echo "SKIP (stream part): python3-websockets is not installed"
fi

# Upgrade refusals, first failing condition first.
WS="-H Connection:Upgrade -H Upgrade:websocket"
refusal() { curl -s -w ' %{http_code}' "$@"; }
expect_eq "$(refusal "$BASE/ws/traffic")" "Connection header did not include 'upgrade' 400" "plain GET"
expect_eq "$(refusal -I "$BASE/ws/traffic" | tail -c 3)" "405" "HEAD"
expect_eq "$(refusal -H Connection:Upgrade -H Upgrade:h2c "$BASE/ws/traffic")" \
  "\`Upgrade\` header did not include 'websocket' 400" "other upgrade"
expect_eq "$(refusal $WS "$BASE/ws/traffic")" "\`Sec-WebSocket-Key\` header missing 400" "no key"
expect_eq "$(refusal $WS -H Sec-WebSocket-Key:dGhlIHNhbXBsZSBub25jZQ== -H Sec-WebSocket-Version:8 "$BASE/ws/traffic")" \
  "\`Sec-WebSocket-Version\` header did not include '13' 400" "old version"
expect_eq "$(refusal -H Upgrade:websocket "$BASE/traffic")" "Connection header did not include 'upgrade' 400" "/traffic without Connection"

expect_eq "$(curl -s -X DELETE "$BASE/connections")" "all connections closed" "DELETE /connections"
expect_eq "$(curl -s "$BASE/connections" | json "len(d['connections'])")" 0 "after closing all"
expect_eq "$(curl -s "$BASE/flows" | json '[(f["activeCount"], f["closedCount"]) for f in d]')" "[(0, 4)]" "flows after closing all"
expect_eq "$(curl -s "$BASE/flows?include_closed=false")" "[]" "live flows after closing all"
echo "PASS"
