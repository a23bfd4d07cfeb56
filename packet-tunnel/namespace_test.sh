#!/bin/sh
# corvane-packet-tunnel end to end in two private network namespaces: the
# "machine" (the provider with its TUN device, curl and kdig) and the
# "network" (nginx and dnsmasq behind a veth link; 10.232.0.1 is reached
# only through the default route). Started over its channel with a launch
# snapshot, the tunnel must carry curl and DNS through the engine; a link
# down/up must run the recovery stages; stop must remove the device, the
# routes and the rules. Skips (77) without root or the peers.
set -u
PROVIDER=$1
CTL=$2

[ "$(id -u)" = 0 ] || { echo "skipped: needs root for network namespaces and TUN devices"; exit 77; }
[ -c /dev/net/tun ] || { echo "skipped: no /dev/net/tun"; exit 77; }
for tool in ip nginx dnsmasq curl kdig; do
  command -v $tool > /dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

ID=$$
NS_M="cvm-$ID"
NS_N="cvn-$ID"
VETH_M="cvm$((ID % 100000))"
VETH_N="cvn$((ID % 100000))"
TUN="cvtun$((ID % 10000))"
WORK=$(mktemp -d)
chmod 755 "$WORK"
CHANNEL="$WORK/run/corvane/packet-tunnel.sock"
PROVIDER_PID=""
PEER_PIDS=""

cleanup() {
  [ -n "$PROVIDER_PID" ] && kill -KILL "$PROVIDER_PID" 2>/dev/null
  for pid in $PEER_PIDS; do kill "$pid" 2>/dev/null; done
  for pidfile in "$WORK"/*.pid; do [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null; done
  ip netns del "$NS_M" 2>/dev/null
  ip netns del "$NS_N" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
  echo "FAIL: $*"
  [ -f "$WORK/provider.log" ] && tail -n 60 "$WORK/provider.log"
  exit 1
}
# Polls (bounded, about 10 s) until the command succeeds.
wait_for() {
  i=0
  until "$@" > /dev/null 2>&1; do
    i=$((i + 1)); [ $i -gt 500 ] && return 1
    sleep 0.02
  done
}
in_m() { ip netns exec "$NS_M" "$@"; }
in_n() { ip netns exec "$NS_N" "$@"; }
log_has() { grep -q -- "$1" "$WORK/provider.log"; }

ip netns add "$NS_M" 2>/dev/null || { echo "skipped: ip netns add is refused here"; exit 77; }
ip netns add "$NS_N"
ip link add "$VETH_M" netns "$NS_M" type veth peer name "$VETH_N" netns "$NS_N"
ip -n "$NS_M" link set lo up
ip -n "$NS_N" link set lo up
ip -n "$NS_M" addr add 10.231.0.2/24 dev "$VETH_M"
ip -n "$NS_N" addr add 10.231.0.1/24 dev "$VETH_N"
ip -n "$NS_N" addr add 10.232.0.1/32 dev "$VETH_N"
ip -n "$NS_M" link set "$VETH_M" up
ip -n "$NS_N" link set "$VETH_N" up
ip -n "$NS_M" route add default via 10.231.0.1

# The network's peers.
mkdir -p "$WORK/www" "$WORK/nginx-tmp"
echo "hello through the tunnel" > "$WORK/www/index.html"
chmod -R 755 "$WORK/www"
cat > "$WORK/nginx.conf" <<CONF
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/nginx.err;
events {}
http {
  access_log off;
  client_body_temp_path $WORK/nginx-tmp;
  proxy_temp_path $WORK/nginx-tmp;
  fastcgi_temp_path $WORK/nginx-tmp;
  uwsgi_temp_path $WORK/nginx-tmp;
  scgi_temp_path $WORK/nginx-tmp;
  server { listen 10.232.0.1:8080; root $WORK/www; }
}
CONF
# Started with exec'ing commands (not shell functions) so $! is the peer.
ip netns exec "$NS_N" nginx -c "$WORK/nginx.conf" -p "$WORK" &
PEER_PIDS="$!"
ip netns exec "$NS_N" dnsmasq --no-daemon --no-resolv --no-hosts --listen-address=10.232.0.1 --bind-interfaces \
  --address=/web.corvane.test/10.232.0.1 --pid-file="$WORK/dnsmasq.pid" > "$WORK/dnsmasq.log" 2>&1 &
PEER_PIDS="$PEER_PIDS $!"
wait_for in_n curl -sf http://10.232.0.1:8080/ || { cat "$WORK/nginx.err"; fail "nginx does not serve"; }

# The provider, started over its channel.
mkdir -p "$WORK/group"
ip netns exec "$NS_M" "$PROVIDER" --channel "$CHANNEL" --app-group "$WORK/group" --tun "$TUN" > "$WORK/provider.log" 2>&1 &
PROVIDER_PID=$!
wait_for test -S "$CHANNEL" || fail "the provider does not listen"
cat > "$WORK/profile.yaml" <<PROFILE
dns:
  enable: true
  enhanced-mode: normal
  nameserver:
    - 10.232.0.1
rules:
  - MATCH,DIRECT
PROFILE
in_m "$CTL" --channel "$CHANNEL" start "$WORK/profile.yaml" > "$WORK/start.out" 2>&1 || { cat "$WORK/start.out"; fail "start"; }
grep -q "status connected" "$WORK/start.out" || fail "no connected status"
in_m ip link show "$TUN" > /dev/null || fail "no TUN device"
in_m ip rule | grep -q "lookup 1818" || fail "no policy rule"

# curl and DNS go through the TUN device and the engine.
body=$(in_m curl -s --max-time 10 http://10.232.0.1:8080/) || fail "curl through the tunnel"
[ "$body" = "hello through the tunnel" ] || fail "curl got '$body'"
# Port 53 inside the tunnel is answered by the engine, which asks dnsmasq.
answer=$(in_m kdig +short +time=5 +retry=1 @10.232.0.1 web.corvane.test A) || fail "kdig through the tunnel"
[ "$answer" = "10.232.0.1" ] || fail "kdig got '$answer'"
in_m "$CTL" --channel "$CHANNEL" telemetry > "$WORK/telemetry.out" 2>&1 || fail "telemetry"

# A link down/up is a change of uplink: recovery runs and resets the engine.
ip -n "$NS_M" link set "$VETH_M" down
wait_for log_has "stage=recoveryRun started" || fail "no recovery run after link down"
ip -n "$NS_M" link set "$VETH_M" up
ip -n "$NS_M" route add default via 10.231.0.1 2>/dev/null
wait_for log_has "stage=networkRecovery coreReset success" || fail "no engine reset after link up"
log_has "stage=physicalUplinkChanged scheduling recovery" || fail "no uplink change line"
body=$(in_m curl -s --max-time 10 http://10.232.0.1:8080/) || fail "curl after recovery"
[ "$body" = "hello through the tunnel" ] || fail "curl after recovery got '$body'"

# Stop takes the device, the routes and the rules away.
in_m "$CTL" --channel "$CHANNEL" stop > "$WORK/stop.out" 2>&1 || { cat "$WORK/stop.out"; fail "stop"; }
in_m ip link show "$TUN" > /dev/null 2>&1 && fail "the TUN device is still there"
in_m ip rule | grep -q "lookup 1818" && fail "a policy rule is still there"
[ -z "$(in_m ip route show table 1818)" ] || fail "routes are still in the tunnel's table"
[ -z "$(in_m ip -6 route show table 1818)" ] || fail "IPv6 routes are still in the tunnel's table"

kill -TERM "$PROVIDER_PID"
wait "$PROVIDER_PID"; status=$?
[ $status = 0 ] || fail "the provider did not end cleanly (status $status)"
PROVIDER_PID=""
echo "PASS"
