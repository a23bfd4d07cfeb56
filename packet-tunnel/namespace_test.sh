#!/bin/sh
# corvane-packet-tunnel end to end in two private network namespaces: the
# "machine" (the provider with its TUN device, curl, kdig and dig) and the
# "network" (nginx and dnsmasq behind a veth link; 198.51.100.1 is reached
# only through the default route). Started over its channel with a launch
# snapshot, the tunnel must carry curl and DNS through the engine, also
# after a profile reload; a link down/up must run the recovery stages; stop must remove the device, the
# routes and the rules. With the system resolver on the local network
# (dnsmasq on the network's 10.231.0.1, which the tunnel leaves to the main
# table) or a local stub on 127.0.0.53 that asks it, the system's lookups
# must still reach the engine: fake-IP answers and a REJECT keyword rule
# that applies; so too with a resolver that answers only over TCP. A killed provider leaves nothing behind, and the next one
# connects at once, also over what a provider killed with its guard left.
# Asked directly over UDP and TCP, the LAN resolver's address is answered by
# the engine. The provider and its control program run as an ordinary
# user, the provider holding just what the package grants it; a socket
# operation it fails fails the test. Skips (77) without root or the peers.
set -u
PROVIDER=$1
CTL=$2

SOURCE_DIR="$(dirname "$0")/.."
. "$(dirname "$0")/testing/namespace_network.sh"
. "$SOURCE_DIR/scripts/testing/package_user.sh"
AS_PROVIDER=$(provider_as_user corvane-packet-tunnel "$PROVIDER") || exit 1
user_folder "$WORK/run" "$WORK/group"
# A desktop's /dev/net/tun lets every user open it (udev makes it
# crw-rw-rw-); where this machine's does not, the provider gets a node that
# does, bound over it in a mount namespace of its own.
TUN_NODE=""
if [ "$(stat -c %a /dev/net/tun)" != 666 ]; then
  TUN_NODE="$WORK/tun-node"
  mknod -m 0666 "$TUN_NODE" c 10 200 || { echo "skipped: no TUN device node can be made"; exit 77; }
fi
# Runs "$@" with that node (the shell execs: $! stays the program's pid).
DESKTOP_TUN='node=$1; shift; [ -z "$node" ] || mount --bind "$node" /dev/net/tun || exit 1; exec "$@"'
# The control program as the user (the application's side of the channel).
ctl() { in_m_user "$CTL" --channel "$CHANNEL" "$@"; }

# The provider, started over its channel.
unshare --mount --propagation private sh -c "$DESKTOP_TUN" sh "$TUN_NODE" ip netns exec "$NS_M" $AS_PROVIDER "$PROVIDER" --channel "$CHANNEL" --app-group "$WORK/group" --tun "$TUN" > "$WORK/provider.log" 2>&1 &
PROVIDER_PID=$!
wait_for test -S "$CHANNEL" || fail "the provider does not listen"
ctl start "$WORK/profile.yaml" > "$WORK/start.out" 2>&1 || { cat "$WORK/start.out"; fail "start"; }
grep -q "status connected" "$WORK/start.out" || fail "no connected status"
provider_credentials_are_the_packages "$PROVIDER_PID" corvane-packet-tunnel
in_m ip link show "$TUN" > /dev/null || fail "no TUN device"
# With eight cores or more the device has a queue per writer lane, opened
# with the package's capability alone.
if [ "$(getconf _NPROCESSORS_ONLN)" -ge 8 ]; then
  in_m ip -d link show "$TUN" | grep -Eq "multi_queue numqueues [2-8] " || { in_m ip -d link show "$TUN"; fail "a single-queue TUN device"; }
  grep -q "multiQueue unavailable" "$WORK/provider.log" && fail "multi-queue refused"
fi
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
# The settings say once how DNS reaches the engine: the port-53 routes
# (with systemd-resolved where it runs), and how the resolver is reached.
[ "$(grep -c "stage=dnsSettings" "$WORK/provider.log")" = 1 ] || fail "not one DNS settings line"
log_has "stage=dnsSettings installed via=port53Routes servers=198.18.0.2 resolvers=198.51.100.1(routed)" ||
  log_has "stage=dnsSettings installed via=systemd-resolved,port53Routes servers=198.18.0.2" || fail "no DNS settings line"
ctl telemetry > "$WORK/telemetry.out" 2>&1 || fail "telemetry"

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
ctl reload "$WORK/profile.yaml" > "$WORK/reload.out" 2>&1 || { cat "$WORK/reload.out"; fail "reload"; }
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
ctl stop > "$WORK/stop.out" 2>&1 || { cat "$WORK/stop.out"; fail "stop"; }
in_m ip link show "$TUN" > /dev/null 2>&1 && fail "the TUN device is still there"
in_m ip rule | grep -q "lookup 1818" && fail "a policy rule is still there"
[ -z "$(in_m ip route show table 1818)" ] || fail "routes are still in the tunnel's table"
[ -z "$(in_m ip -6 route show table 1818)" ] || fail "IPv6 routes are still in the tunnel's table"

# A profile that asks for the hijack itself is answered the same way.
cp "$WORK/profile.yaml" "$WORK/profile-hijack.yaml"
printf 'tun:\n  enable: true\n  dns-hijack:\n    - any:53\n' >> "$WORK/profile-hijack.yaml"
ctl start "$WORK/profile-hijack.yaml" > "$WORK/start2.out" 2>&1 || { cat "$WORK/start2.out"; fail "second start"; }
grep -q "status connected" "$WORK/start2.out" || fail "no connected status after the second start"
dns_at_tunnel_address "(profile with dns-hijack)"
ctl stop > "$WORK/stop2.out" 2>&1 || { cat "$WORK/stop2.out"; fail "second stop"; }

# Nothing of the tunnel's is left: no rule at its priorities, no route in
# its tables, in either family.
nothing_left() {
  for family in -4 -6; do
    in_m ip $family rule | grep -qE '^(8799|8800|8801):' && return 1
    for table in 1818 1819; do
      [ -z "$(in_m ip $family route show table $table 2>/dev/null)" ] || return 1
    done
  done
  return 0
}
nothing_left || fail "the stops left rules or routes behind"

# The system's resolver on the local network, and a profile with fake IPs
# and a keyword rule that rejects: the resolver's port 53 goes into the
# tunnel, so the system's lookups get fake IPs and the rule applies.
ip netns exec "$NS_N" dnsmasq --no-daemon --no-resolv --no-hosts --listen-address=10.231.0.1 --bind-interfaces \
  --address=/corvane.test/198.51.100.1 --pid-file="$WORK/dnsmasq-lan.pid" > "$WORK/dnsmasq-lan.log" 2>&1 &
PEER_PIDS="$PEER_PIDS $!"
wait_for in_m dig +short +time=1 +tries=1 @10.231.0.1 web.corvane.test A || fail "the LAN resolver does not answer"
echo "nameserver 10.231.0.1" > "/etc/netns/$NS_M/resolv.conf"
cat > "$WORK/profile-fakeip.yaml" <<PROFILE
dns:
  enable: true
  enhanced-mode: fake-ip
  nameserver:
    - 10.231.0.1
rules:
  - DOMAIN-KEYWORD,blocked,REJECT
  - MATCH,DIRECT
PROFILE
is_fake_ip() { case "$1" in 198.18.*|198.19.*) return 0 ;; esac; return 1; }
system_lookup() { in_m getent ahostsv4 "$1" | awk 'NR == 1 { print $1 }'; }
# $1 names the case and its names: web-$1 is sent direct, blocked-$1 rejected.
domain_rules_apply() {
  address=$(system_lookup "web-$1.corvane.test")
  is_fake_ip "$address" || fail "a system lookup with $1 got '$address', not a fake IP"
  body=$(in_m curl -s --max-time 10 "http://web-$1.corvane.test:8080/") || fail "curl by name with $1"
  [ "$body" = "hello through the tunnel" ] || fail "curl by name with $1 got '$body'"
  body=$(in_m curl -s --max-time 10 "http://blocked-$1.corvane.test:8080/") &&
    fail "the REJECT keyword rule did not apply with $1 (got '$body')"
}
ctl start "$WORK/profile-fakeip.yaml" > "$WORK/start3.out" 2>&1 || { cat "$WORK/start3.out"; fail "fake-ip start"; }
grep -q "status connected" "$WORK/start3.out" || fail "no connected status with the fake-ip profile"
log_has "resolvers=10.231.0.1(routed)" || fail "no DNS settings line naming the LAN resolver"
domain_rules_apply lan
# Asked directly over UDP and TCP, the LAN resolver's address is answered
# by the engine too.
for transport in +notcp +tcp; do
  answer=$(in_m_user dig +short +time=5 +tries=2 $transport @10.231.0.1 direct.corvane.test A)
  is_fake_ip "$answer" || fail "dig $transport @10.231.0.1 got '$answer', not a fake IP"
done

# A local stub on 127.0.0.53 that asks the LAN resolver: its upstream
# queries go into the tunnel the same way.
ip netns exec "$NS_M" dnsmasq --no-daemon --no-resolv --no-hosts --cache-size=0 --listen-address=127.0.0.53 \
  --bind-interfaces --server=10.231.0.1 --pid-file="$WORK/dnsmasq-stub.pid" > "$WORK/dnsmasq-stub.log" 2>&1 &
wait_for in_m dig +short +time=1 +tries=1 @127.0.0.53 web.corvane.test A || fail "the local stub does not answer"
echo "nameserver 127.0.0.53" > "/etc/netns/$NS_M/resolv.conf"
domain_rules_apply stub
ctl stop > "$WORK/stop3.out" 2>&1 || { cat "$WORK/stop3.out"; fail "fake-ip stop"; }
nothing_left || fail "the stop with the fake-ip profile left rules or routes behind"
# With IPv6 in the tunnel its DNS goes the same way, and goes again at the stop.
ctl start "$WORK/profile-fakeip.yaml" --ipv6 > "$WORK/start6.out" 2>&1 || { cat "$WORK/start6.out"; fail "IPv6 start"; }
[ "$(in_m ip -6 rule | grep -c 'dport 53 lookup 1819')" = 2 ] || fail "no IPv6 DNS rules"
domain_rules_apply ipsix
ctl stop > "$WORK/stop6.out" 2>&1 || { cat "$WORK/stop6.out"; fail "IPv6 stop"; }
nothing_left || fail "the IPv6 stop left rules or routes behind"

# A resolver on the local network that answers only over TCP (its UDP port
# dropped), the system's and the engine's: the system's lookups and dig
# over UDP and TCP get the engine's fake IPs, and the engine resolves the
# names it connects to over TCP.
if command -v nft > /dev/null; then
  ip -n "$NS_N" addr add 10.231.0.3/32 dev lo
  printf '%s\n' 'table inet tcponly {' '  chain input {' '    type filter hook input priority 0; policy accept;' \
    '    ip daddr 10.231.0.3 udp dport 53 drop' '  }' '}' | in_n nft -f - || fail "the TCP-only resolver's UDP port cannot be closed"
  ip netns exec "$NS_N" dnsmasq --no-daemon --no-resolv --no-hosts --listen-address=10.231.0.3 --bind-interfaces \
    --address=/corvane.test/198.51.100.1 --pid-file="$WORK/dnsmasq-tcp.pid" --log-queries --log-facility=- \
    > "$WORK/dnsmasq-tcp.log" 2>&1 &
  wait_for in_m dig +short +tcp +time=1 +tries=1 @10.231.0.3 web.corvane.test A || fail "the TCP-only resolver does not answer"
  in_m dig +short +notcp +time=1 +tries=1 @10.231.0.3 web.corvane.test A > /dev/null && fail "the TCP-only resolver answers over UDP"
  echo "nameserver 10.231.0.3" > "/etc/netns/$NS_M/resolv.conf"
  sed 's|- 10.231.0.1|- tcp://10.231.0.3|' "$WORK/profile-fakeip.yaml" > "$WORK/profile-tcponly.yaml"
  ctl start "$WORK/profile-tcponly.yaml" > "$WORK/start-tcponly.out" 2>&1 || { cat "$WORK/start-tcponly.out"; fail "TCP-only start"; }
  grep -q "status connected" "$WORK/start-tcponly.out" || fail "no connected status with the TCP-only resolver"
  domain_rules_apply tcponly
  for transport in +notcp +tcp; do
    answer=$(in_m_user dig +short +time=5 +tries=2 $transport @10.231.0.3 dig-tcponly.corvane.test A)
    is_fake_ip "$answer" || fail "dig $transport @10.231.0.3 got '$answer', not a fake IP"
  done
  wait_for grep -q "web-tcponly.corvane.test" "$WORK/dnsmasq-tcp.log" || fail "the engine did not ask the TCP-only resolver"
  grep -q "dig-tcponly.corvane.test" "$WORK/dnsmasq-tcp.log" && fail "a dig reached the TCP-only resolver"
  ctl stop > "$WORK/stop-tcponly.out" 2>&1 || { cat "$WORK/stop-tcponly.out"; fail "TCP-only stop"; }
  nothing_left || fail "the stop with the TCP-only resolver left rules or routes behind"
else
  echo "note: nft is not installed, the TCP-only resolver part is skipped"
fi
echo "nameserver 10.231.0.1" > "/etc/netns/$NS_M/resolv.conf"

# A provider killed while connected: its guard removes what it installed.
start_provider() {
  rm -f "$CHANNEL"
  unshare --mount --propagation private sh -c "$DESKTOP_TUN" sh "$TUN_NODE" ip netns exec "$NS_M" $AS_PROVIDER "$PROVIDER" --channel "$CHANNEL" --app-group "$WORK/group" --tun "$TUN" >> "$WORK/provider.log" 2>&1 &
  PROVIDER_PID=$!
  wait_for test -S "$CHANNEL" || fail "the provider does not listen"
}
connect() {
  ctl start "$WORK/profile-fakeip.yaml" > "$WORK/start-$1.out" 2>&1 || { cat "$WORK/start-$1.out"; fail "start $1"; }
  grep -q "status connected" "$WORK/start-$1.out" || { cat "$WORK/start-$1.out"; fail "no connected status $1"; }
}
ctl start "$WORK/profile-fakeip.yaml" > "$WORK/start4.out" 2>&1 || fail "start before the kill"
kill -KILL "$PROVIDER_PID"
wait "$PROVIDER_PID" 2>/dev/null
wait_for nothing_left || fail "a killed provider left rules or routes behind"
wait_for log_has "stage=networkSettings crashCleanup removed=" || fail "no cleanup line of the guard"

# The next provider connects right away and works.
start_provider
connect afterkill
domain_rules_apply afterkill

# Killed together with its guard, it leaves its rules and throw routes: the
# next start removes them first instead of failing on them.
guard_pid=$(pgrep -P "$PROVIDER_PID")
[ -n "$guard_pid" ] || fail "the provider has no guard"
# The guard first, so that it cannot wake to the provider's end.
kill -KILL $guard_pid "$PROVIDER_PID"
wait "$PROVIDER_PID" 2>/dev/null
wait_for sh -c "! kill -0 $guard_pid" || fail "the guard did not end"
in_m ip route show table 1818 | grep -q "^throw 10.0.0.0/8" || fail "no leftover throw route to clean up"
start_provider
connect leftovers
log_has "stage=networkSettings leftoversRemoved count=" || fail "no line of the leftovers removed"
domain_rules_apply leftovers
ctl stop > "$WORK/stop5.out" 2>&1 || fail "the last stop"
nothing_left || fail "the last stop left rules or routes behind"

kill -TERM "$PROVIDER_PID"
wait "$PROVIDER_PID"; status=$?
[ $status = 0 ] || fail "the provider did not end cleanly (status $status)"
PROVIDER_PID=""
log_has "crashCleanup skipped" && fail "a guard of a clean provider acted"
no_failed_socket_operation "$WORK/provider.log" "$WORK"/group/Logs/*.log

# A connect that fails (the device's name is another device's) ends the
# provider and its guard with the failure, told over the channel first;
# the failed operation is logged with its errno.
start_provider
guard_pid=$(pgrep -P "$PROVIDER_PID")
[ -n "$guard_pid" ] || fail "the provider has no guard"
ip -n "$NS_M" link add "$TUN" type veth peer name "${TUN}p"
ctl start "$WORK/profile-fakeip.yaml" > "$WORK/start-failed.out" 2>&1
grep -q "status connected" "$WORK/start-failed.out" && fail "a start over another device's name connected"
wait_for sh -c "! kill -0 $PROVIDER_PID" || fail "the provider runs on after its failed connect"
wait "$PROVIDER_PID" 2>/dev/null
wait_for sh -c "! kill -0 $guard_pid" || fail "the guard runs on after the failed connect"
PROVIDER_PID=""
log_has "stage=socket operation=ioctl(TUNSETIFF) subject=$TUN errno=" || fail "the failed TUNSETIFF was not logged with its errno"
ip -n "$NS_M" link del "$TUN"
echo "PASS"
