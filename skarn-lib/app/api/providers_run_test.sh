#!/bin/sh
# `skarn run` with proxy providers (a file and one served over HTTP by
# python's http.server), rule providers (600 classical rules and a domain
# set), a select group and store-selected: the /providers routes, a
# provider proxy's delay through the engine's own mixed port, an HTTP
# provider update failing once its server is gone, and a selection that
# survives a restart.
# Usage: providers_run_test.sh SKARN_BINARY
set -eu
SKARN="$1"
for p in curl python3; do
  command -v $p >/dev/null || { echo "SKIP: $p is not installed"; exit 77; }
done

WORK=$(mktemp -d)
. "$(dirname "$0")/run_test_helpers.sh"

API=$(free_port); MIXED=$(free_port); WEB=$(free_port)
mkdir -p "$WORK/web" "$WORK/dir"
echo ok > "$WORK/web/ok"
# Both providers list socks5 proxies: "via-mixed" is the engine's own mixed
# port (a delay test through it goes out DIRECT), "nowhere" a closed port.
cat > "$WORK/dir/local.yaml" <<YAML
proxies:
  - {name: via-mixed, type: socks5, server: 127.0.0.1, port: $MIXED}
  - {name: nowhere, type: socks5, server: 127.0.0.1, port: 9}
YAML
cat > "$WORK/web/remote.yaml" <<YAML
proxies:
  - {name: remote-one, type: socks5, server: 127.0.0.1, port: 9}
YAML
"$PYTHON" - "$WORK/dir/many.txt" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    for i in range(600):
        f.write(f"DOMAIN,r{i}.example\n")
PY
cat > "$WORK/dir/sites.yaml" <<YAML
payload:
  - '+.example.org'
YAML

(cd "$WORK/web" && exec "$PYTHON" -m http.server --bind 127.0.0.1 "$WEB") > "$WORK/web.log" 2>&1 &
WEB_PID=$!
PIDS="$PIDS $WEB_PID"
wait_for curl -sf "http://127.0.0.1:$WEB/ok" || { echo "SKIP: python3 -m http.server did not serve"; exit 77; }

NOCHECK="health-check: {enable: false, url: 'http://127.0.0.1:$WEB/ok', interval: 0}"
cat > "$WORK/profile.yaml" <<YAML
mixed-port: $MIXED
bind-address: 127.0.0.1
external-controller: 127.0.0.1:$API
profile:
  store-selected: true
proxy-providers:
  local: {type: file, path: local.yaml, $NOCHECK}
  remote: {type: http, url: 'http://127.0.0.1:$WEB/remote.yaml', path: remote.yaml, interval: 3600, $NOCHECK}
rule-providers:
  many: {type: file, path: many.txt, behavior: classical, format: text}
  sites: {type: file, path: sites.yaml, behavior: domain, format: yaml}
proxy-groups:
  - {name: pick, type: select, proxies: [DIRECT, REJECT]}
  - {name: fast, type: url-test, proxies: [DIRECT], url: 'http://127.0.0.1:$WEB/ok', interval: 3600}
  - {name: pool, type: select, use: [local, remote]}
rules:
  - RULE-SET,many,DIRECT
  - RULE-SET,sites,DIRECT
  - MATCH,DIRECT
YAML
start() {
  "$SKARN" run -f "$WORK/profile.yaml" -d "$WORK/dir" >> "$WORK/run.log" 2>&1 &
  SKARN_PID=$!
  PIDS="$PIDS $SKARN_PID"
  wait_for curl -sf "$BASE/version" || fail "the API never answered"
}
BASE="http://127.0.0.1:$API"
start
answer() { curl -s -w ' %{http_code}' "$@"; }

# Proxy providers: the list with each provider's proxies, one provider
# without them, the lookups' texts.
curl -s "$BASE/providers/proxies" > "$WORK/providers.json"
expect_eq "$(json '(d["providers"]["local"]["vehicleType"], d["providers"]["remote"]["vehicleType"])' < "$WORK/providers.json")" \
  "('File', 'HTTP')" "provider kinds"
expect_eq "$(json '[p["name"] for p in d["providers"]["local"]["proxies"]]' < "$WORK/providers.json")" \
  "['via-mixed', 'nowhere']" "the file provider's proxies"
expect_eq "$(json '[p["name"] for p in d["providers"]["remote"]["proxies"]]' < "$WORK/providers.json")" \
  "['remote-one']" "the HTTP provider's proxies"
expect_eq "$(curl -s "$BASE/providers/proxies/local" | json '(d["name"], d["type"], "proxies" in d)')" \
  "('local', 'Proxy', False)" "one provider"
expect_eq "$(answer "$BASE/providers/proxies/nope")" "proxy provider nope not found 404" "unknown provider"
expect_eq "$(answer "$BASE/providers/proxies/nope/healthcheck")" "proxy provider nope not found 404" "unknown provider's check"
expect_eq "$(answer "$BASE/providers/proxies/local/zzz")" "proxy zzz not found in provider local 404" "unknown proxy"
expect_eq "$(curl -s "$BASE/providers/proxies/local/via-mixed" | json '(d["name"], d["type"])')" \
  "('via-mixed', 'Socks5')" "a provider proxy's view"

# A provider proxy's delay, recorded in its history; the query's bounds.
CHECK="$BASE/providers/proxies/local/via-mixed/healthcheck"
history() { curl -s "$BASE/providers/proxies/local/via-mixed" | json 'len(d["history"])'; }
BEFORE=$(history)
curl -s "$CHECK?url=http://127.0.0.1:$WEB/ok&timeout=5000" > "$WORK/delay.json"
expect_eq "$(json 'sorted(d.keys())' < "$WORK/delay.json")" "['delay', 'overall']" "provider proxy delay"
expect_eq "$(history)" $((BEFORE + 1)) "history after the check"
expect_eq "$(answer -o /dev/null "$CHECK?url=http://127.0.0.1:$WEB/ok&timeout=70000" | tail -c 3)" 400 "timeout out of range"
expect_eq "$(answer -o /dev/null "$CHECK?url=http://127.0.0.1:$WEB/ok" | tail -c 3)" 400 "no timeout"
curl -s "$BASE/providers/proxies/local/nowhere/healthcheck?url=http://127.0.0.1:$WEB/ok&timeout=2000" | \
  grep -q '^get delay for nowhere failed with error: ' || fail "a dead provider proxy's delay text"
expect_eq "$(answer "$BASE/providers/proxies/local/healthcheck")" '{"message":"provider healthcheck started"} 202' "provider health check"

# Updating the HTTP provider works while its server runs, and fails with
# the provider's name once it is gone.
expect_eq "$(answer -X PUT "$BASE/providers/proxies/remote")" '{"message":"provider update started"} 202' "provider update"
kill "$WEB_PID"; wait "$WEB_PID" 2>/dev/null || true
answer -X PUT "$BASE/providers/proxies/remote" > "$WORK/update.txt"
grep -q '^update proxy provider remote failed with error .* 500$' "$WORK/update.txt" || fail "update after the server stopped: $(cat "$WORK/update.txt")"

# Rule providers: views, the first 500 of 600 rules, none for a domain set,
# the match test and its texts.
curl -s "$BASE/providers/rules" > "$WORK/rules.json"
expect_eq "$(json '(d["providers"]["many"]["behavior"], d["providers"]["sites"]["behavior"], d["providers"]["many"]["type"])' < "$WORK/rules.json")" \
  "('Classical', 'Domain', 'Rule')" "rule provider views"
curl -s "$BASE/providers/rules/many/rules" > "$WORK/many.json"
expect_eq "$(json '(len(d["rules"]), d["rules"][0].endswith(",r0.example"), d["rules"][-1].endswith(",r499.example"))' < "$WORK/many.json")" \
  "(500, True, True)" "the 500-rule cap"
expect_eq "$(curl -s "$BASE/providers/rules/sites/rules")" '{"rules":[]}' "a domain provider's rules"
expect_eq "$(curl -s "$BASE/providers/rules/sites/match?target=www.example.org")" '{"match":true}' "match a domain"
expect_eq "$(curl -s "$BASE/providers/rules/many/match?target=r7.example:443")" '{"match":true}' "match with a port"
expect_eq "$(curl -s "$BASE/providers/rules/many/match?target=1.2.3.4:443")" '{"match":false}' "an address"
expect_eq "$(answer "$BASE/providers/rules/many/match?target=a:b:c")" "invalid target 400" "invalid target"
expect_eq "$(answer -o /dev/null "$BASE/providers/rules/many/match" | tail -c 3)" 400 "no target"
expect_eq "$(answer "$BASE/providers/rules/nope/rules")" "rule provider nope not found 404" "unknown rule provider"
expect_eq "$(answer -X PUT "$BASE/providers/rules/many")" '{"message":"rule provider update started"} 202' "rule provider update"

# Selection: the texts, then a choice that outlives the engine.
PUT_JSON="-X PUT -H Content-Type:application/json"
expect_eq "$(answer $PUT_JSON -d '{"name":"nope"}' "$BASE/proxies/pick" | tail -c 3)" 400 "a member the group lacks"
expect_eq "$(answer $PUT_JSON -d '{"name":"DIRECT"}' "$BASE/proxies/fast")" "proxy fast is not a Select 404" "not a select group"
expect_eq "$(answer $PUT_JSON -d '{"name":"REJECT"}' "$BASE/proxies/pick")" '{"message":"selected proxy REJECT for pick"} 202' "select"
expect_eq "$(curl -s "$BASE/proxies/pick" | json 'd["now"]')" REJECT "now, before the restart"
kill "$SKARN_PID"; wait "$SKARN_PID" 2>/dev/null || true
start
expect_eq "$(curl -s "$BASE/proxies/pick" | json 'd["now"]')" REJECT "now, after the restart"
echo "PASS"
