#!/bin/sh
# corvane-model against the real packet-tunnel provider in private network
# namespaces: the model prepares, connects through its own connect request
# (launching the provider with a TUN device), curl through the tunnel
# reaches nginx in the other namespace, and the model's disconnect takes
# the device, the routes and the rules away. On the way, selecting another
# member of a select group through the model changes the chain of the next
# connection, as the model reads it back through telemetry. Skips (77)
# without root or the peers.
set -u
MODEL=$1
PROVIDER=$2
FIXTURE=$3

SOURCE_DIR="$(dirname "$0")/../../.."
. "$FIXTURE"

STATE="$WORK/state"
mkdir -p "$STATE"
command -v bash > /dev/null || { echo "skipped: bash is not installed"; exit 77; }
# The fixture's profile with everything through a select group.
sed -i 's/MATCH,DIRECT/MATCH,Proxy/' "$WORK/profile.yaml"
cat >> "$WORK/profile.yaml" <<'GROUPS'
proxy-groups:
  - {name: Proxy, type: select, proxies: [DIRECT, Alt]}
  - {name: Alt, type: select, proxies: [DIRECT]}
GROUPS
# The model launches the provider itself; it stays up until the file exists.
ip netns exec "$NS_M" "$MODEL" --profile "$WORK/profile.yaml" --engine tun --state-dir "$STATE" --wait-file "$WORK/done" \
  --commands "$WORK/commands" --end-provider --provider "$PROVIDER" --channel "$STATE/run/packet-tunnel.sock" --app-group "$STATE/group" \
  --tun "$TUN" -- > "$WORK/model.out" 2> "$WORK/provider.log" &
MODEL_PID=$!
PROVIDER_PID=$MODEL_PID  # the fixture's clean-up ends it
model_says() { grep -qx -- "$1" "$WORK/model.out"; }
i=0
until model_says connected; do
  kill -0 "$MODEL_PID" 2>/dev/null || { cat "$WORK/model.out"; fail "the model ended before connecting"; }
  i=$((i + 1)); [ $i -gt 1500 ] && fail "the model did not connect"
  sleep 0.02
done
grep -q "stage=startVPNTunnel launchSnapshotReady mode=rule" "$WORK/provider.log" || fail "no launch snapshot line"
in_m ip link show "$TUN" > /dev/null || fail "no TUN device"
in_m ip rule | grep -q "lookup 1818" || fail "no policy rule"

body=$(in_m curl -s --max-time 10 http://198.51.100.1:8080/) || fail "curl through the tunnel"
[ "$body" = "hello through the tunnel" ] || fail "curl got '$body'"

# Runs the given commands through the model and waits for their "done".
commands_run=0
model_runs() {
  printf '%s\n' "$@" > "$WORK/commands.new"
  mv "$WORK/commands.new" "$WORK/commands"
  commands_run=$((commands_run + 1))
  waited=0
  until [ "$(grep -cx done "$WORK/model.out")" -ge $commands_run ]; do
    waited=$((waited + 1)); [ $waited -gt 1000 ] && fail "the model did not run: $*"
    sleep 0.02
  done
}
# A connection that stays open: half a request, which nginx waits for.
hold_connection() {
  in_m bash -c 'exec 3<>/dev/tcp/198.51.100.1/8080; printf "GET / HTTP/1.1\r\n" >&3; read -t 30 line <&3' &
  HELD="$HELD $!"
}
HELD=""
# Polls the model's telemetry until a live connection's chain is $1. The
# destination may show as a name the engine resolved to the address (the
# connectivity check's), so only the port is matched.
chain_becomes() {
  tries=0
  until grep -qx "chain [^ ]*:8080 $1" "$WORK/model.out"; do
    tries=$((tries + 1)); [ $tries -gt 50 ] && { grep '^chain' "$WORK/model.out"; fail "no connection with the chain '$1'"; }
    model_runs chains
  done
}
hold_connection
chain_becomes "Proxy → DIRECT"
model_runs "select Proxy Alt"
grep -qx "selection Proxy=Alt" "$WORK/model.out" || { cat "$WORK/model.out"; fail "the selection did not apply"; }
hold_connection
chain_becomes "Proxy → Alt → DIRECT"
for pid in $HELD; do kill "$pid" 2>/dev/null; done

# The model's disconnect request stops the provider.
touch "$WORK/done"
wait "$MODEL_PID"; status=$?
MODEL_PID=""
PROVIDER_PID=""
cat "$WORK/model.out"
[ $status = 0 ] || fail "the model ended with status $status"
model_says "state disconnecting" || model_says "state disconnected" || fail "no disconnect"
in_m ip link show "$TUN" > /dev/null 2>&1 && fail "the TUN device is still there"
in_m ip rule | grep -q "lookup 1818" && fail "a policy rule is still there"
[ -z "$(in_m ip route show table 1818)" ] || fail "routes are still in the tunnel's table"
echo "PASS"
