#!/bin/sh
# The custom rules through the model change what the running engine
# routes: corvane-model connects through the real packet-tunnel provider
# with a TUN device in private network namespaces, then adds, moves and
# switches off custom rules with the model's own operations (each stored,
# the summary recomputed, the connected engine reloaded), and after each
# change the route test over the model's summary and the engine's chain of
# a new connection to nginx (read back through telemetry) agree: MATCH
# sends it direct, an IP rule through a SOCKS node (microsocks), a port
# rule above it rejects it, moved below it the SOCKS node wins again,
# switched off in turn each leaves the next rule. Skips (77) without root
# or the peers.
set -u
MODEL=$1
PROVIDER=$2
FIXTURE=$3

SOURCE_DIR="$(dirname "$0")/../../.."
. "$FIXTURE"

command -v bash > /dev/null || { echo "skipped: bash is not installed"; exit 77; }
command -v microsocks > /dev/null || { echo "skipped: microsocks is not installed"; exit 77; }
STATE="$WORK/state"
mkdir -p "$STATE"
# The SOCKS node serves in the network's namespace, on a port free there.
SOCKS_PORT=$(in_n python3 -c 'import socket; s = socket.socket(); s.bind(("198.51.100.1", 0)); print(s.getsockname()[1])') \
  || fail "no free port for the SOCKS node"
in_n microsocks -i 198.51.100.1 -p "$SOCKS_PORT" > "$WORK/microsocks.log" 2>&1 &
PEER_PIDS="$PEER_PIDS $!"
wait_for in_n python3 -c "import socket; socket.create_connection(('198.51.100.1', $SOCKS_PORT), 1)" \
  || fail "microsocks did not listen"
cat >> "$WORK/profile.yaml" <<NODES
proxies:
  - {name: Sock, type: socks5, server: 198.51.100.1, port: $SOCKS_PORT}
NODES

ip netns exec "$NS_M" "$MODEL" --profile "$WORK/profile.yaml" --engine tun --state-dir "$STATE" --wait-file "$WORK/done" \
  --commands "$WORK/commands" --end-provider --provider "$PROVIDER" --channel "$STATE/run/packet-tunnel.sock" --app-group "$STATE/group" \
  --tun "$TUN" -- > "$WORK/model.out" 2> "$WORK/provider.log" &
MODEL_PID=$!
PROVIDER_PID=$MODEL_PID  # the fixture's clean-up ends it
i=0
until grep -qx connected "$WORK/model.out"; do
  kill -0 "$MODEL_PID" 2>/dev/null || { cat "$WORK/model.out"; fail "the model ended before connecting"; }
  i=$((i + 1)); [ $i -gt 1500 ] && fail "the model did not connect"
  sleep 0.02
done

# Runs the given commands through the model, waits for their "done" and
# leaves what they printed in $WORK/last.
commands_run=0
model_runs() {
  before=$(wc -l < "$WORK/model.out")
  printf '%s\n' "$@" > "$WORK/commands.new"
  mv "$WORK/commands.new" "$WORK/commands"
  commands_run=$((commands_run + 1))
  waited=0
  until [ "$(grep -cx done "$WORK/model.out")" -ge $commands_run ]; do
    waited=$((waited + 1)); [ $waited -gt 3000 ] && { cat "$WORK/model.out"; fail "the model did not run: $*"; }
    sleep 0.02
  done
  tail -n +"$((before + 1))" "$WORK/model.out" > "$WORK/last"
}
# A rule change, reported as stored (the engine's reload is awaited).
rules_change() {
  model_runs "$@"
  grep -qx "rules changed" "$WORK/last" || { cat "$WORK/last"; fail "the model did not change the rules: $*"; }
}
# The route test over the model's summary answers $1 for 198.51.100.1:8080.
route_is() {
  model_runs "route 198.51.100.1:8080"
  grep -qx "route 198.51.100.1:8080 $1" "$WORK/last" || { cat "$WORK/last"; fail "the route test did not answer '$1'"; }
}
# Asks the engine for its chains until the shell condition $1 holds over
# them ("$WORK/last"), 10 s at most, else fails with $2.
until_chains() {
  tries=0
  until model_runs chains && eval "$1"; do
    tries=$((tries + 1)); [ $tries -gt 100 ] && { cat "$WORK/last"; fail "$2"; }
    sleep 0.1
  done
}
HELD=""
release_connections() {
  for pid in $HELD; do kill "$pid" 2>/dev/null; done
  HELD=""
  until_chains '! grep -q "^chain [^ ]*:8080 " "$WORK/last"' "the held connections did not close"
}
# A new connection to nginx reaches it and the engine's chain for it is $1.
routed_through() {
  release_connections
  # Not through in_m: a function run in the background is a subshell whose
  # pid is not bash's, and killing it would leave the connection open.
  ip netns exec "$NS_M" bash -c 'exec 3<>/dev/tcp/198.51.100.1/8080; printf "GET / HTTP/1.1\r\n" >&3; read -t 30 line <&3' &
  HELD="$!"
  chain="$1"
  until_chains 'grep -qx "chain [^ ]*:8080 $chain" "$WORK/last"' "no connection with the chain '$chain'"
  body=$(in_m curl -s --max-time 10 http://198.51.100.1:8080/) || fail "curl through '$1'"
  [ "$body" = "hello through the tunnel" ] || fail "curl through '$1' got '$body'"
}
# The engine refuses a new connection to nginx.
rejected() {
  release_connections
  if body=$(in_m curl -s --max-time 10 http://198.51.100.1:8080/); then
    fail "a rejected connection got '$body'"
  fi
}

route_is "MATCH DIRECT"
routed_through "DIRECT"

rules_change "rule-add IP-CIDR,198.51.100.1/32,Sock,no-resolve"
route_is "IP-CIDR,198.51.100.1/32 Sock"
routed_through "Sock"

# A new rule takes the top: the port rule above the node's rule.
rules_change "rule-add DST-PORT,8080,REJECT"
model_runs rules
grep -qx "rule 1 DST-PORT,8080,REJECT on" "$WORK/last" || { cat "$WORK/last"; fail "the port rule is not first"; }
route_is "DST-PORT,8080 REJECT"
rejected

rules_change "rule-move 1 down"
model_runs rules
grep -qx "rule 1 IP-CIDR,198.51.100.1/32,Sock,no-resolve on" "$WORK/last" || { cat "$WORK/last"; fail "the move did not apply"; }
route_is "IP-CIDR,198.51.100.1/32 Sock"
routed_through "Sock"

rules_change "rule-toggle 1"
model_runs rules
grep -qx "rule 1 IP-CIDR,198.51.100.1/32,Sock,no-resolve off" "$WORK/last" || { cat "$WORK/last"; fail "the switch did not apply"; }
route_is "DST-PORT,8080 REJECT"
rejected

rules_change "rule-toggle 2"
route_is "MATCH DIRECT"
routed_through "DIRECT"
release_connections

touch "$WORK/done"
wait "$MODEL_PID"; status=$?
MODEL_PID=""
PROVIDER_PID=""
[ $status = 0 ] || { cat "$WORK/model.out"; fail "the model ended with status $status"; }
echo "PASS"
