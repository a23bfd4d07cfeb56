#!/bin/sh
# corvane-packet-tunnel end to end in two private network namespaces: the
# "machine" (the provider with its TUN device, curl, kdig and dig) and the
# "network" (nginx and dnsmasq behind a veth link; 198.51.100.1 is reached
# only through the default route). Started over its channel with a launch
# snapshot, the tunnel must carry curl and DNS through the engine, also
# after a profile reload; a link down/up must run the recovery stages; stop must remove the device, the
# routes and the rules. Skips (77) without root or the peers.
set -u
PROVIDER=$1
CTL=$2

SOURCE_DIR="$(dirname "$0")/.."
. "$(dirname "$0")/testing/namespace_network.sh"

# The provider, started over its channel.
mkdir -p "$WORK/group"
ip netns exec "$NS_M" "$PROVIDER" --channel "$CHANNEL" --app-group "$WORK/group" --tun "$TUN" > "$WORK/provider.log" 2>&1 &
PROVIDER_PID=$!
wait_for test -S "$CHANNEL" || fail "the provider does not listen"
in_m "$CTL" --channel "$CHANNEL" start "$WORK/profile.yaml" > "$WORK/start.out" 2>&1 || { cat "$WORK/start.out"; fail "start"; }
grep -q "status connected" "$WORK/start.out" || fail "no connected status"
in_m ip link show "$TUN" > /dev/null || fail "no TUN device"
in_m ip rule | grep -q "lookup 1818" || fail "no policy rule"

# curl and DNS go through the TUN device and the engine.
body=$(in_m curl -s --max-time 10 http://198.51.100.1:8080/) || fail "curl through the tunnel"
[ "$body" = "hello through the tunnel" ] || fail "curl got '$body'"
# Port 53 inside the tunnel is answered by the engine, which asks dnsmasq.
answer=$(in_m kdig +short +time=5 +retry=1 @198.51.100.1 web.corvane.test A) || fail "kdig through the tunnel"
[ "$answer" = "198.51.100.1" ] || fail "kdig got '$answer'"
# The tunnel's own DNS address, the one its settings announce, answers
# too, over UDP and TCP.
dns_at_tunnel_address() {
  for transport in +notcp +tcp; do
    answer=$(in_m dig +short +time=5 +tries=2 $transport @198.18.0.2 web.corvane.test A) || fail "dig @198.18.0.2 $transport $1"
    [ "$answer" = "198.51.100.1" ] || fail "dig @198.18.0.2 $transport $1 got '$answer'"
  done
}
dns_at_tunnel_address "(profile without dns-hijack)"
# Without systemd-resolved the settings say so once and rely on the hijack.
[ "$(grep -c "stage=dnsSettings" "$WORK/provider.log")" = 1 ] || fail "not one DNS settings line"
log_has "stage=dnsSettings skipped reason=noResolved servers=198.18.0.2 fallback=port53Hijack" ||
  log_has "stage=dnsSettings installed via=systemd-resolved servers=198.18.0.2" || fail "no DNS settings line"
in_m "$CTL" --channel "$CHANNEL" telemetry > "$WORK/telemetry.out" 2>&1 || fail "telemetry"

# Bulk both ways, checked byte for byte: the device's offloaded reads go to
# the engine whole and its segments go back joined into offloaded writes.
head -c 8388608 /dev/urandom > "$WORK/www/bulk.bin"
want=$(sha256sum < "$WORK/www/bulk.bin")
got=$(in_m curl -s --max-time 60 http://198.51.100.1:8080/bulk.bin | sha256sum)
[ "$got" = "$want" ] || fail "a download through the tunnel arrived changed"
# And it came as offloaded writes, each standing for many segments: what
# the provider wrote to the device averages far above one MTU a packet.
written_packets=$(in_m cat "/sys/class/net/$TUN/statistics/rx_packets")
written_bytes=$(in_m cat "/sys/class/net/$TUN/statistics/rx_bytes")
[ "$((written_bytes / written_packets))" -gt 4500 ] ||
  fail "the download was not written offloaded ($written_bytes bytes in $written_packets writes)"
in_n python3 -c '
import hashlib, os, socket, sys
server = socket.create_server(("198.51.100.1", 8099))
open(sys.argv[1] + ".ready", "w").close()
connection, _ = server.accept()
digest = hashlib.sha256()
while chunk := connection.recv(1 << 16):
    digest.update(chunk)
with open(sys.argv[1] + ".part", "w") as out:
    out.write(digest.hexdigest() + "  -\n")
os.replace(sys.argv[1] + ".part", sys.argv[1])
' "$WORK/upload.sum" &
PEER_PIDS="$PEER_PIDS $!"
wait_for test -e "$WORK/upload.sum.ready" || fail "the upload peer does not listen"
in_m python3 -c '
import socket, sys
connection = socket.create_connection(("198.51.100.1", 8099), timeout=60)
connection.sendall(open(sys.argv[1], "rb").read())
connection.close()
' "$WORK/www/bulk.bin" || fail "an upload through the tunnel"
wait_for test -e "$WORK/upload.sum" || fail "the upload did not end"
[ "$(cat "$WORK/upload.sum")" = "$want" ] || fail "an upload through the tunnel arrived changed"

# A reload starts the replacement engine while the tunnel's routes are in
# place: its own connections must still leave by the uplink, not back into
# the device (a loop in which nothing gets an answer).
in_m "$CTL" --channel "$CHANNEL" reload "$WORK/profile.yaml" > "$WORK/reload.out" 2>&1 || { cat "$WORK/reload.out"; fail "reload"; }
grep -q "profileReloaded" "$WORK/reload.out" || { cat "$WORK/reload.out"; fail "no reload acknowledgement"; }
body=$(in_m curl -s --max-time 10 http://198.51.100.1:8080/) || fail "curl after a reload"
[ "$body" = "hello through the tunnel" ] || fail "curl after a reload got '$body'"
answer=$(in_m kdig +short +time=5 +retry=1 @198.51.100.1 web.corvane.test A) || fail "kdig after a reload"
[ "$answer" = "198.51.100.1" ] || fail "kdig after a reload got '$answer'"

# A link down/up is a change of uplink: recovery runs and resets the engine.
ip -n "$NS_M" link set "$VETH_M" down
wait_for log_has "stage=recoveryRun started" || fail "no recovery run after link down"
ip -n "$NS_M" link set "$VETH_M" up
ip -n "$NS_M" route add default via 10.231.0.1 2>/dev/null
wait_for log_has "stage=networkRecovery coreReset success" || fail "no engine reset after link up"
log_has "stage=physicalUplinkChanged scheduling recovery" || fail "no uplink change line"
body=$(in_m curl -s --max-time 10 http://198.51.100.1:8080/) || fail "curl after recovery"
[ "$body" = "hello through the tunnel" ] || fail "curl after recovery got '$body'"

# Stop takes the device, the routes and the rules away.
in_m "$CTL" --channel "$CHANNEL" stop > "$WORK/stop.out" 2>&1 || { cat "$WORK/stop.out"; fail "stop"; }
in_m ip link show "$TUN" > /dev/null 2>&1 && fail "the TUN device is still there"
in_m ip rule | grep -q "lookup 1818" && fail "a policy rule is still there"
[ -z "$(in_m ip route show table 1818)" ] || fail "routes are still in the tunnel's table"
[ -z "$(in_m ip -6 route show table 1818)" ] || fail "IPv6 routes are still in the tunnel's table"

# A profile that asks for the hijack itself is answered the same way.
cp "$WORK/profile.yaml" "$WORK/profile-hijack.yaml"
printf 'tun:\n  enable: true\n  dns-hijack:\n    - any:53\n' >> "$WORK/profile-hijack.yaml"
in_m "$CTL" --channel "$CHANNEL" start "$WORK/profile-hijack.yaml" > "$WORK/start2.out" 2>&1 || { cat "$WORK/start2.out"; fail "second start"; }
grep -q "status connected" "$WORK/start2.out" || fail "no connected status after the second start"
dns_at_tunnel_address "(profile with dns-hijack)"
in_m "$CTL" --channel "$CHANNEL" stop > "$WORK/stop2.out" 2>&1 || { cat "$WORK/stop2.out"; fail "second stop"; }

kill -TERM "$PROVIDER_PID"
wait "$PROVIDER_PID"; status=$?
[ $status = 0 ] || fail "the provider did not end cleanly (status $status)"
PROVIDER_PID=""
echo "PASS"
