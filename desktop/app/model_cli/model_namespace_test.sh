#!/bin/sh
# corvane-model against the real packet-tunnel provider in private network
# namespaces: the model prepares, connects through its own connect request
# (launching the provider with a TUN device), curl through the tunnel
# reaches nginx in the other namespace, and the model's disconnect takes
# the device, the routes and the rules away. Skips (77) without root or
# the peers.
set -u
MODEL=$1
PROVIDER=$2
FIXTURE=$3

. "$FIXTURE"

STATE="$WORK/state"
mkdir -p "$STATE"
# The model launches the provider itself; it stays up until the file exists.
ip netns exec "$NS_M" "$MODEL" --profile "$WORK/profile.yaml" --engine tun --state-dir "$STATE" --wait-file "$WORK/done" \
  --end-provider --provider "$PROVIDER" --channel "$STATE/run/packet-tunnel.sock" --app-group "$STATE/group" \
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

body=$(in_m curl -s --max-time 10 http://10.232.0.1:8080/) || fail "curl through the tunnel"
[ "$body" = "hello through the tunnel" ] || fail "curl got '$body'"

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
