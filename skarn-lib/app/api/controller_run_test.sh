#!/bin/sh
# `skarn run` with a controller on TCP (secret, CORS origins, a dashboard)
# and on a Unix socket, checked from outside with curl; then a real browser
# (headless Chromium) loads the dashboard and a page of another origin.
# Usage: controller_run_test.sh SKARN_BINARY
set -eu
SKARN="$1"
command -v curl >/dev/null || { echo "SKIP: curl is not installed"; exit 77; }

WORK=$(mktemp -d)
chmod 755 "$WORK"  # nginx workers read the pages as an unprivileged user
. "$(dirname "$0")/run_test_helpers.sh"

API=$(free_port); PAGE=$(free_port); OTHER=$(free_port)
SECRET=correct-horse
mkdir -p "$WORK/dir/ui" "$WORK/pages/allowed" "$WORK/pages/other"
# The dashboard's page shows the version, switches a select group with PUT
# and shows the group's new member, then follows /ws/traffic (a browser can
# only put the secret into the query of a WebSocket) and counts its frames.
cat > "$WORK/dir/ui/index.html" <<HTML
<!doctype html><html><body><pre id="out">loading</pre>
<script>
const out = document.getElementById('out');
const auth = {'Authorization': 'Bearer $SECRET'};
fetch('/version', {headers: auth})
  .then(r => r.json()).then(v => {
    out.textContent = 'version=' + v.version;
    return fetch('/proxies/pick', {method: 'PUT', headers: {...auth, 'Content-Type': 'application/json'},
                                   body: JSON.stringify({name: 'REJECT'})});
  })
  .then(r => fetch('/proxies/pick', {headers: auth})).then(r => r.json())
  .then(g => {
    const shown = out.textContent + ' now=' + g.now;
    out.textContent = shown;
    let frames = 0;
    const ws = new WebSocket('ws://' + location.host + '/ws/traffic?token=$SECRET');
    ws.onmessage = m => { const d = JSON.parse(m.data); frames++;
      out.textContent = shown + ' frames=' + frames + ' keys=' + Object.keys(d).join(); };
    ws.onerror = () => { out.textContent += ' ws failed'; };
  })
  .catch(e => { out.textContent = 'failed ' + e; });
</script></body></html>
HTML
echo "outside" > "$WORK/dir/x"

cat > "$WORK/profile.yaml" <<YAML
mixed-port: $(free_port)
bind-address: 127.0.0.1
log-level: debug
external-controller: 127.0.0.1:$API
external-controller-ipc: $WORK/ipc/api.sock
external-ui: ui
secret: $SECRET
cors-allow-origins:
  - http://127.0.0.1:$PAGE
proxy-groups:
  - {name: pick, type: select, proxies: [DIRECT, REJECT]}
rules:
  - MATCH,DIRECT
YAML

"$SKARN" run -f "$WORK/profile.yaml" -d "$WORK/dir" > "$WORK/run.log" 2>&1 &
SKARN_PID=$!
PIDS="$PIDS $SKARN_PID"
wait_for curl -sf -H "Authorization: Bearer $SECRET" "http://127.0.0.1:$API/version" || fail "the API never answered"

BASE="http://127.0.0.1:$API"
AUTH="Authorization: Bearer $SECRET"
code() { curl -s -o /dev/null -w '%{http_code}' "$@"; }
body() { curl -s "$@"; }

# Status routes.
expect_eq "$(body -H "$AUTH" "$BASE/")" '{"hello":"skarn-rs"}' "GET /"
expect_eq "$(body -H "$AUTH" "$BASE/version")" '{"meta":true,"version":"0.10.8"}' "GET /version"
body -H "$AUTH" "$BASE/memory" | grep -Eq '^\{"inuse":[1-9][0-9]*,"oslimit":0\}$' || fail "GET /memory"
expect_eq "$(body -H "$AUTH" "$BASE/user-stats")" '{}' "GET /user-stats"
expect_eq "$(body -H "$AUTH" -X POST "$BASE/restart")" 'process restart is unavailable in embedded mode' "POST /restart"
expect_eq "$(code -H "$AUTH" -X POST "$BASE/restart")" 403 "POST /restart status"
curl -s -D - -o /dev/null -H "$AUTH" "$BASE/version" | grep -qi '^content-type: application/json' || fail "JSON content type"

# Authentication.
expect_eq "$(code "$BASE/version")" 401 "no credentials"
expect_eq "$(body "$BASE/version")" unauthorized "401 body"
expect_eq "$(code -H "Authorization: bearer $SECRET" "$BASE/version")" 401 "lower-case bearer"
expect_eq "$(code -H "Authorization: Bearer wrong" "$BASE/version")" 401 "wrong secret"
expect_eq "$(code -H "$AUTH" "$BASE/version")" 200 "right secret"
expect_eq "$(body -H "Connection: Upgrade" -H "Upgrade: websocket" "$BASE/ws/logs?token=$SECRET")" \
  "\`Sec-WebSocket-Key\` header missing" "token on an upgrade: past the secret, refused by the stream"
if "$PYTHON" -c 'import websockets' 2>/dev/null; then
  # A WebSocket client that can only put the secret into the query.
  cat > "$WORK/ws_client.py" <<'PY'
import asyncio, json, sys
import websockets
# The streams never read, so a close frame is not answered: do not wait long.
async def main(url):
    async with websockets.connect(url, close_timeout=0.1) as ws:
        print(list(json.loads(await ws.recv(), object_pairs_hook=lambda kv: [k for k, _ in kv])))
asyncio.run(main(sys.argv[1]))
PY
  expect_eq "$("$PYTHON" "$WORK/ws_client.py" "ws://127.0.0.1:$API/ws/memory?interval=5&token=$SECRET" 2>&1)" \
    "['inuse', 'oslimit']" "a live stream with ?token="
else
  echo "SKIP (stream part): python3-websockets is not installed"
fi
expect_eq "$(code -H "Connection: Upgrade" -H "Upgrade: websocket" "$BASE/ws/logs?token=nope")" 401 "wrong token"
grep -q "$SECRET" "$WORK/run.log" && fail "the secret appears in the log"

# The Unix socket needs no credentials.
expect_eq "$(body --unix-socket "$WORK/ipc/api.sock" http://localhost/version)" '{"meta":true,"version":"0.10.8"}' "IPC /version"

# CORS preflight, exactly.
curl -s -D "$WORK/preflight" -o /dev/null -X OPTIONS -H "Origin: http://127.0.0.1:$PAGE" \
  -H "Access-Control-Request-Method: DELETE" "$BASE/configs"
tr -d '\r' < "$WORK/preflight" | tr 'A-Z' 'a-z' | grep -v '^$' | sort > "$WORK/preflight.got"
sort > "$WORK/preflight.want" <<HDR
http/1.1 200 ok
access-control-allow-origin: http://127.0.0.1:$PAGE
access-control-allow-methods: get,post,put,patch
access-control-allow-headers: authorization,content-type
vary: origin, access-control-request-method, access-control-request-headers
content-length: 0
HDR
diff "$WORK/preflight.want" "$WORK/preflight.got" || fail "preflight headers"
curl -s -D - -o /dev/null -X OPTIONS -H "Origin: http://evil.test" "$BASE/configs" | grep -qi '^access-control-allow-origin' \
  && fail "an origin outside the list was allowed"

# Router answers.
expect_eq "$(code -H "$AUTH" "$BASE/nothing")" 404 "unknown path"
expect_eq "$(code "$BASE/nothing")" 404 "unknown path without credentials"
expect_eq "$(code -H "$AUTH" -X DELETE "$BASE/version")" 405 "wrong method"
curl -s -D - -o /dev/null -X DELETE "$BASE/version" | tr -d '\r' | grep -qi '^allow: GET,HEAD$' || fail "allow header"

# Dashboard files.
expect_eq "$(code "$BASE/ui")" 303 "GET /ui"
curl -s -D - -o /dev/null "$BASE/ui" | tr -d '\r' | grep -qi '^location: /ui/$' || fail "location of /ui"
expect_eq "$(code "$BASE/ui/")" 200 "GET /ui/"
expect_eq "$(code --path-as-is "$BASE/ui/../x")" 404 "/ui/../x"
expect_eq "$(code --path-as-is "$BASE/ui/%2e%2e/x")" 404 "/ui/%2e%2e/x"
expect_eq "$(code "$BASE/ui/missing.js")" 404 "missing dashboard file"

# A reload rebuilds the server on the same address: the old one is closed
# and joined before the new one binds.
kill -HUP "$SKARN_PID"
listening() { [ "$(grep -c "API server is listening on TCP address 127.0.0.1:$API" "$WORK/run.log")" -ge 2 ]; }
wait_for listening || fail "the API was not rebuilt on reload"
grep -q "API server closed" "$WORK/run.log" || fail "the old API server was not closed on reload"
grep -q "API server failed to start" "$WORK/run.log" && fail "the rebuilt API failed to start"
expect_eq "$(code -H "$AUTH" "$BASE/version")" 200 "after the reload"

# Every route of the table is registered: none of them answers 404.
for route in /logs /traffic /ws/connections /ws/traffic /ws/memory /ws/logs /ws/flows /configs /rules \
             /proxies /proxies/GLOBAL /providers/proxies /providers/rules /connections /flows /dns/query; do
  c=$(code -H "$AUTH" "$BASE$route")
  [ "$c" != 404 ] || fail "$route is not registered"
done
body -H "$AUTH" "$BASE/proxies" | grep -q '"GLOBAL"' || fail "GET /proxies"

# Listening on every interface without a secret or CORS origins: four errors.
WIDE=$(free_port)
cat > "$WORK/wide.yaml" <<YAML
external-controller: 0.0.0.0:$WIDE
rules:
  - MATCH,DIRECT
YAML
"$SKARN" run -f "$WORK/wide.yaml" -d "$WORK/dir" > "$WORK/wide.log" 2>&1 &
WIDE_PID=$!
wait_for curl -sf "http://127.0.0.1:$WIDE/version" || fail "the wide API never answered"
for line in "API server is listening on a non-loopback address without a secret. This is insecure!" \
            "Please set a secret in the configuration to secure the API server." \
            "API server is listening on a non-loopback address without CORS origins configured. This is insecure!" \
            "Please set CORS origins in the configuration to secure the API server."; do
  grep -qF "$line" "$WORK/wide.log" || fail "missing warning: $line"
done
# No secret: a DNS name other than localhost in Host is refused (rebinding guard).
expect_eq "$(code -H "Host: rebound.example:$WIDE" "http://127.0.0.1:$WIDE/version")" 403 "foreign Host without secret"
expect_eq "$(code "http://localhost:$WIDE/version")" 200 "localhost without secret"
kill "$WIDE_PID"; wait "$WIDE_PID" 2>/dev/null || true

# A real browser, when one can run here.
BROWSER=""
for b in chromium chromium-browser; do command -v $b >/dev/null && BROWSER=$b && break; done
HEADLESS="--headless --no-sandbox --disable-gpu --disable-dev-shm-usage --no-first-run --user-data-dir=$WORK/chrome"
if [ -z "$BROWSER" ] || ! $BROWSER $HEADLESS --dump-dom about:blank >/dev/null 2>&1; then
  echo "SKIP (browser part): chromium is not installed or cannot run"
  exit 0
fi
if ! command -v nginx >/dev/null; then
  echo "SKIP (browser part): nginx is not installed"
  exit 0
fi
dump() { $BROWSER $HEADLESS --virtual-time-budget=5000 --dump-dom "$1" 2>/dev/null; }

# The dashboard page needs real time to pass for its stream, so it is
# watched over the browser's debugging protocol instead of dumped.
if "$PYTHON" -c 'import websockets' 2>/dev/null; then
  "$PYTHON" "$(dirname "$0")/page_text.py" "$BROWSER" "$WORK/chrome-live" "$BASE/ui/" \
    'version=0.10.8 now=REJECT frames=[2-9] keys=down,up' 20 > "$WORK/page.txt" ||
    fail "the dashboard page did not show the version, switch the group and follow /ws/traffic: $(cat "$WORK/page.txt")"
else
  echo "SKIP (live dashboard page): python3-websockets is not installed"
  dump "$BASE/ui/" | grep -q 'version=0.10.8' || fail "the dashboard's script did not show the version"
fi

for side in allowed:$PAGE other:$OTHER; do
  name=${side%%:*}
  cat > "$WORK/pages/$name/index.html" <<HTML
<!doctype html><html><body><pre id="out">loading</pre>
<script>
fetch('$BASE/version', {headers: {'Authorization': 'Bearer $SECRET'}})
  .then(r => r.json()).then(v => { document.getElementById('out').textContent = 'cross=' + v.version; })
  .catch(e => { document.getElementById('out').textContent = 'blocked'; });
</script></body></html>
HTML
done
write_nginx_conf "  server { listen 127.0.0.1:$PAGE; root $WORK/pages/allowed; }
  server { listen 127.0.0.1:$OTHER; root $WORK/pages/other; }"
nginx -c "$WORK/nginx.conf" -p "$WORK" &
PIDS="$PIDS $!"
# A peer that cannot start here (ports taken, a loaded machine) skips the
# cross-origin part with its reason rather than failing our test.
if ! wait_for curl -sf "http://127.0.0.1:$PAGE/" || ! wait_for curl -sf "http://127.0.0.1:$OTHER/"; then
  cat "$WORK/nginx.err" 2>/dev/null
  echo "SKIP (cross-origin part): nginx did not serve the pages"
  exit 0
fi

dump "http://127.0.0.1:$PAGE/" | grep -q 'cross=0.10.8' || fail "a configured origin could not call the API"
dump "http://127.0.0.1:$OTHER/" | grep -q 'blocked' || fail "an origin outside the list could call the API"
echo "PASS"
