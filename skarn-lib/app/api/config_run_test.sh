#!/bin/sh
# `skarn run` with dnsmasq on loopback as its only DNS upstream, checked
# from outside with curl: the rule list, DNS questions through the engine's
# resolver, and "/configs": reading it, changing the running listeners and
# settings, reloading from a payload or a path.
# Usage: config_run_test.sh SKARN_BINARY
set -eu
SKARN="$1"
command -v curl >/dev/null || { echo "SKIP: curl is not installed"; exit 77; }
DNSMASQ=$(command -v dnsmasq || { [ -x /usr/sbin/dnsmasq ] && echo /usr/sbin/dnsmasq; } || true)
[ -n "$DNSMASQ" ] || { echo "SKIP: dnsmasq is not installed"; exit 77; }

WORK=$(mktemp -d)
. "$(dirname "$0")/run_test_helpers.sh"

DNS=$(free_port); API=$(free_port); MIXED=$(free_port); MOVED=$(free_port); PROVIDED=$(free_port)
"$DNSMASQ" --no-daemon --port="$DNS" --listen-address=127.0.0.1 --bind-interfaces -C /dev/null --no-resolv \
  --no-hosts --pid-file --user= --address=/skarn.test/10.1.2.3 --address=/nx.test/ > "$WORK/dnsmasq.log" 2>&1 &
PIDS="$PIDS $!"
# dnsmasq binds UDP and TCP together: once TCP listens, UDP is served too.
dns_up() { [ -n "$(ss -Htln "sport = :$DNS" 2>/dev/null)" ]; }
if ! wait_for dns_up; then
  cat "$WORK/dnsmasq.log"
  echo "SKIP: dnsmasq did not start"
  exit 77
fi

mkdir -p "$WORK/dir"
# A file inbound provider's listener: listed after the profile's own, and
# it sets none of the port keys.
cat > "$WORK/dir/provided.yaml" <<YAML
listeners:
  - {name: provided-socks, type: socks, port: $PROVIDED, listen: 127.0.0.1}
YAML
cat > "$WORK/profile.yaml" <<YAML
mixed-port: $MIXED
bind-address: 127.0.0.1
log-level: info
external-controller: 127.0.0.1:$API
dns:
  enable: true
  nameserver: ["udp://127.0.0.1:$DNS"]
  default-nameserver: ["udp://127.0.0.1:$DNS"]
inbound-providers:
  provided:
    type: file
    path: provided.yaml
rules:
  - DOMAIN-SUFFIX,skarn.test,DIRECT,interface=lo
  - MATCH,DIRECT
YAML
"$SKARN" run -f "$WORK/profile.yaml" -d "$WORK/dir" > "$WORK/run.log" 2>&1 &
PIDS="$PIDS $!"
BASE="http://127.0.0.1:$API"
wait_for curl -sf "$BASE/version" || fail "the API never answered"

code() { curl -s -o /dev/null -w '%{http_code}' "$@"; }
body() { curl -s "$@"; }
JSON="Content-Type: application/json"
patch() { curl -s -w ' %{http_code}' -X PATCH -H "$JSON" --data-binary "$1" "$BASE/configs"; }
put() { curl -s -w ' %{http_code}' -X PUT -H "$JSON" --data-binary "$1" "$BASE/configs"; }

# The rules, in order, ending with the MATCH view.
expect_eq "$(body "$BASE/rules")" \
  '{"rules":[{"interface":"lo","payload":"skarn.test","proxy":"DIRECT","size":0,"type":"DomainSuffix"},{"payload":"","proxy":"DIRECT","size":0,"type":"Match"}]}' \
  "GET /rules"

# DNS questions answered by dnsmasq through the engine's resolver; the
# members in byte order of their keys.
expect_eq "$(body "$BASE/dns/query?name=www.skarn.test&type=A" | sed 's/"ttl":[0-9]*/"ttl":T/')" \
  '{"AD":false,"Answer":[{"data":"10.1.2.3","name":"www.skarn.test.","ttl":T,"type":1}],"CD":false,"Question":[{"name":"www.skarn.test.","qclass":1,"qtype":1}],"RA":true,"RD":true,"Status":0,"TC":false}' \
  "A question"
body "$BASE/dns/query?name=gone.nx.test&type=A" | grep -q '"Status":3,' || fail "NXDOMAIN status"
body "$BASE/dns/query?name=www.skarn.test&type=aaaa" | grep -q '"qtype":1}' || fail "a lower-case type asks for A"
expect_eq "$(body "$BASE/dns/query?name=www.skarn.test")" 'Failed to deserialize query string: missing field `type`' "no type"
expect_eq "$(body "$BASE/dns/query?name=a..b&type=A")" 'Invalid name' "a name the parser refuses"

# The settings as the profile gave them, once the provider's listener serves.
provided_up() { [ -n "$(ss -Htln "sport = :$PROVIDED" 2>/dev/null)" ]; }
wait_for provided_up || fail "the provider's listener never listened"
expect_eq "$(body "$BASE/configs")" \
  "{\"port\":null,\"socks-port\":null,\"redir-port\":null,\"tproxy-port\":null,\"mixed-port\":$MIXED,\"bind-address\":\"127.0.0.1\",\"mode\":\"rule\",\"log-level\":\"info\",\"ipv6\":false,\"allow-lan\":false,\"listeners\":[{\"name\":\"MIXED-IN\",\"type\":\"mixed\",\"port\":$MIXED,\"active\":true},{\"name\":\"provided-socks\",\"type\":\"socks\",\"port\":$PROVIDED,\"active\":true}]}" \
  "GET /configs"

# Through the mixed port to the API itself.
through() { curl -s -o /dev/null -w '%{http_code}' --max-time 5 -x "http://127.0.0.1:$1" "$BASE/version"; }
expect_eq "$(through "$MIXED")" 200 "the mixed port before the move"

# One PATCH: the port moves (the listener restarts), the mode and level change.
expect_eq "$(patch "{\"mixed-port\":$MOVED,\"redir-port\":1,\"mode\":\"Direct\",\"log-level\":\"warn\"}")" \
  '{"message":"configs updated"} 202' "PATCH"
expect_eq "$(through "$MOVED")" 200 "the mixed port after the move"
expect_eq "$(through "$MIXED")" 000 "the old port refuses"
grep -q "Shutting down inbound handler: MIXED-IN" "$WORK/run.log" || fail "the listener was not restarted"
grep -q "run mode switched to direct" "$WORK/run.log" || fail "the mode switch was not logged"
after_move=$(body "$BASE/configs")
echo "$after_move" | grep -q "\"mixed-port\":$MOVED,\"bind-address\":\"127.0.0.1\",\"mode\":\"direct\",\"log-level\":\"warning\"," \
  || fail "GET after PATCH: $after_move"
echo "$after_move" | grep -q '"redir-port":null' || fail "the redir port is always null"
echo "$after_move" | grep -q "{\"name\":\"provided-socks\",\"type\":\"socks\",\"port\":$PROVIDED,\"active\":true}\]" \
  || fail "the provider's listener after the restart: $after_move"

# Mode spellings: "Global" and the object form are accepted, "RULE" refuses
# the whole body with 422 (the port in it is not applied either).
expect_eq "$(patch '{"mode":"Global"}')" '{"message":"configs updated"} 202' "mode Global"
body "$BASE/configs" | grep -q '"mode":"global"' || fail "mode Global"
expect_eq "$(patch '{"mode":{"rule":null}}')" '{"message":"configs updated"} 202' "mode in object form"
body "$BASE/configs" | grep -q '"mode":"rule"' || fail "mode in object form"
# The level is what the engine writes at from then on: at warning the mode
# switches (info lines) are not written, at debug they are.
grep -q "run mode switched to global" "$WORK/run.log" && fail "an info line was written at level warning"
switches=$(grep -c "run mode switched to" "$WORK/run.log")
expect_eq "$(patch '{"log-level":"debug"}')" '{"message":"configs updated"} 202' "level debug"
expect_eq "$(patch '{"mode":"rule"}')" '{"message":"configs updated"} 202' "mode rule at debug"
expect_eq "$(grep -c "run mode switched to" "$WORK/run.log")" $((switches + 1)) "info lines at level debug"
expect_eq "$(patch '{"log-level":"warning"}')" '{"message":"configs updated"} 202' "level warning again"
refused=$(patch "{\"mode\":\"RULE\",\"mixed-port\":$MIXED,\"log-level\":\"off\"}")
case "$refused" in
  "Failed to deserialize the JSON body into the target type: "*" 422") ;;
  *) fail "PATCH with RULE: $refused" ;;
esac
body "$BASE/configs" | grep -q "\"mixed-port\":$MOVED,\"bind-address\":\"127.0.0.1\",\"mode\":\"rule\",\"log-level\":\"warning\"," \
  || fail "the 422 body changed something"

# A bad bind address refuses the request before anything changed.
expect_eq "$(patch '{"bind-address":"nowhere","mode":"direct"}')" 'invalid bind address: nowhere 400' "bad bind address"
body "$BASE/configs" | grep -q '"mode":"rule"' || fail "the mode of a refused body was applied"

# The body readers' refusals.
expect_eq "$(curl -s -w ' %{http_code}' -X PATCH -H 'Content-Type:' --data-binary '{}' "$BASE/configs")" \
  'Expected request with `Content-Type: application/json` 415' "no content type"
head -c 2100000 /dev/zero | tr '\0' ' ' > "$WORK/big.json"
expect_eq "$(curl -s -w ' %{http_code}' -X PUT -H "$JSON" -H 'Expect:' --data-binary @"$WORK/big.json" "$BASE/configs")" \
  'Failed to buffer the request body: length limit exceeded 413' "a body over 2 MiB"

# PUT with a payload that adds a group: answered once the reload is done,
# on the rebuilt API; the new profile has no DNS section.
cat > "$WORK/put.json" <<JSON
{"payload":"mixed-port: $MIXED\nbind-address: 127.0.0.1\nexternal-controller: 127.0.0.1:$API\nproxy-groups:\n  - name: Extra\n    type: select\n    proxies: [DIRECT]\n  - name: Auto\n    type: url-test\n    proxies: [DIRECT]\n    url: $BASE/version\n    interval: 300\nrules:\n  - MATCH,Extra\n"}
JSON
expect_eq "$(curl -s -w '%{http_code}' -X PUT -H "$JSON" --data-binary @"$WORK/put.json" "$BASE/configs")" 204 "PUT a payload"
body "$BASE/proxies" | grep -q '"Extra":{' || fail "the new group is not in /proxies"
expect_eq "$(body "$BASE/dns/query?name=www.skarn.test&type=A")" 'Skarn resolver is not enabled.' "without the engine's resolver"

# Delay tests through the engine's outbounds, against the API itself.
delay=$(curl -s -D "$WORK/delay.head" "$BASE/proxies/DIRECT/delay?url=$BASE/version&timeout=5000")
echo "$delay" | grep -Eq '^\{"delay":[0-9]+,"overall":[0-9]+\}$' || fail "DIRECT delay: $delay"
expect_eq "$(tr -d '\r' < "$WORK/delay.head" | grep -i '^connection:' | tr 'A-Z' 'a-z')" 'connection: close' "the delay answer's connection header"
body "$BASE/proxies/DIRECT" | grep -Eq '"history":\[\{"time":"[0-9-]+T[0-9:.]+Z","delay":[0-9]+\}' \
  || fail "the test was not recorded as time, then delay: $(body "$BASE/proxies/DIRECT")"
# A group with a test URL of its own is tested with it, whatever URL the
# query names (here a closed port).
closed="http://127.0.0.1:$(free_port)/"
own=$(body "$BASE/group/Auto/delay?url=$closed&timeout=5000")
echo "$own" | grep -Eq '^\{"Auto":[0-9]+\}$' || fail "group delay with the group's own URL: $own"
own=$(body "$BASE/proxies/Auto/delay?url=$closed&timeout=5000")
echo "$own" | grep -Eq '^\{"(delay|overall)":[0-9]+,"(delay|overall)":[0-9]+\}$' || fail "proxy delay of a url-test group: $own"
body "$BASE/group/Extra/delay?url=$BASE/version&timeout=5000" | grep -Eq '^\{"Extra":[0-9]+\}$' || fail "group delay"
expect_eq "$(body "$BASE/group/DIRECT/delay?url=$BASE/version&timeout=5000")" 'proxy DIRECT is not a group' "group delay of a proxy"
expect_eq "$(body "$BASE/proxies/DIRECT/delay?url=$BASE/version")" 'Failed to deserialize query string: missing field `timeout`' "no timeout"
expect_eq "$(code "$BASE/proxies/DIRECT/delay?url=$BASE/version&timeout=70000")" 400 "a timeout out of range"
unreachable=$(curl -s -w ' %{http_code}' "$BASE/proxies/DIRECT/delay?url=http://127.0.0.1:$(free_port)/&timeout=2000")
case "$unreachable" in
  "get delay for DIRECT failed with error: "*" 400") ;;
  *) fail "an unreachable URL: $unreachable" ;;
esac
expect_eq "$(through "$MIXED")" 200 "the reloaded profile's mixed port"
body "$BASE/configs" | grep -q '"mode":"rule","log-level":"info"' || fail "a reload starts again from the profile"

# A payload that is not a profile: the reload task gives up.
expect_eq "$(put '{"payload":"mode: [1]"}')" 'config reload did not complete 500' "an invalid payload"
grep -q "failed to reload config: " "$WORK/run.log" || fail "the failed reload was not logged"
expect_eq "$(code "$BASE/proxies/Extra")" 200 "the running set keeps serving"

# Paths: relative ones are below the runtime directory; the answers name
# the path, the log the fault, and nothing of what a file holds.
expect_eq "$(put '{"path":"missing.yaml"}')" "config file $WORK/dir/missing.yaml not found 400" "a missing file"
expect_eq "$(put "{\"path\":\"$WORK\"}")" "config path $WORK is a directory 400" "a directory"
expect_eq "$(put '{}')" "no path or payload provided 400" "no source"
expect_eq "$(put '{"path":""}')" "no path or payload provided 400" "an empty path"
echo "root:x:0:0:hunter2-do-not-show:/root:/bin/sh" > "$WORK/dir/notes.txt"
expect_eq "$(put '{"path":"notes.txt"}')" 'config reload did not complete 500' "a file that is not a profile"
grep -qF "failed to reload config: invalid config: could not parse config content: invalid type: string, expected struct Config at line 1 column 1" "$WORK/run.log" ||
  fail "the failure does not say what is wrong with the file"
grep -q "hunter2" "$WORK/run.log" && fail "the file's content was logged"
sed "s/^mixed-port: .*/mixed-port: $MOVED/" "$WORK/profile.yaml" > "$WORK/dir/again.yaml"
expect_eq "$(put '{"path":"again.yaml"}')" ' 204' "a profile file"
expect_eq "$(through "$MOVED")" 200 "the mixed port of the reloaded file"
expect_eq "$(code "$BASE/dns/query?name=www.skarn.test&type=A")" 200 "the engine's resolver is back"
echo "PASS"
