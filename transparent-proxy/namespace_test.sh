#!/bin/sh
# corvane-transparent-proxy end to end in two private network namespaces:
# the "machine" (the provider, curl in three cgroups) and the "network"
# (nginx behind a veth link, reached through the default route). Started
# over its channel with a launch snapshot, the provider's nftables table
# must send curl of the "proxied" cgroup through the flow engine, let the
# "bypass" cgroup go directly and refuse the "reject" cgroup; provider
# messages must be answered; a link down/up must run the recovery stages;
# stop must remove the table, the rule and the routes, and so must the
# guard of a provider that is killed; a start over what a provider killed
# with its guard left must remove it first. With the system resolver on the
# local network (dnsmasq on 10.232.0.1) or a loopback stub on 127.0.0.53,
# the system's lookups must reach the engine: fake IPs, and a REJECT
# keyword rule that applies to curl by name, and dig over UDP and TCP to the
# resolver gets the engine's answers; so too with a resolver that answers
# only over TCP, which the engine asks over TCP; a lookup from a port that
# a flow of the engine's last run had used is answered too. The provider,
# its control program and the clients run as an ordinary user, the provider
# holding just what the package grants it; a socket operation it fails
# fails the test. Skips (77) without root, nft, cgroup v2 or the peers.
set -u
PROVIDER=$1
CTL=$2

SOURCE_DIR="$(dirname "$0")/.."
. "$(dirname "$0")/namespace_fixture.sh"
# The engine's own lines go to the provider's diagnostic log, not its output.
engine_log_has() { grep -qF -- "$1" "$WORK/group/Logs/transparent.log" 2>/dev/null; }
engine_log_count() { grep -cF -- "$1" "$WORK/group/Logs/transparent.log" 2>/dev/null; }
# Nothing of the provider's host settings is in place: no table, no rule at
# its priority, no route in its table (either family).
nothing_left() {
  ! in_m nft list table inet corvane_transparent > /dev/null 2>&1 &&
    ! in_m ip -4 rule | grep -q "^8810:" && ! in_m ip -6 rule 2>/dev/null | grep -q "^8810:" &&
    [ -z "$(in_m ip -4 route show table 1820 2>/dev/null)" ] &&
    [ -z "$(in_m ip -6 route show table 1820 2>/dev/null)" ]
}
curl_through() {
  body=$(curl_in "$1" -s --max-time 10 http://203.0.113.1:8080/) || fail "curl in the $1 cgroup $2"
  [ "$body" = "hello from the network" ] || fail "$1 curl $2 got '$body'"
}
start_provider
provider_credentials_are_the_packages "$PROVIDER_PID" corvane-transparent-proxy
in_m nft list table inet corvane_transparent > "$WORK/ruleset" 2>&1 || fail "no nftables table"
grep -q "tproxy ip to 127.0.0.1:" "$WORK/ruleset" || fail "no TPROXY rule"
grep -q "203.0.113.7" "$WORK/ruleset" || fail "the upstream server is not excluded"
in_m ip rule | grep -q "lookup 1820" || fail "no policy rule"

# The proxied cgroup goes through the flow engine.
body=$(curl_in proxied -s --max-time 10 http://203.0.113.1:8080/) || fail "curl in the proxied cgroup"
[ "$body" = "hello from the network" ] || fail "proxied curl got '$body'"
wait_for log_has "stage=claimTCP result=accepted destination=203.0.113.1:8080" || fail "the flow was not claimed"
wait_for engine_log_has "matched [TCP] 0.0.0.0:0 -> 203.0.113.1:8080" || fail "the engine did not route the flow"
# The bypass cgroup goes directly, never into the engine.
dispatched=$(engine_log_count "matched [TCP]")
body=$(curl_in bypass -s --max-time 10 http://203.0.113.1:8080/) || fail "curl in the bypass cgroup"
[ "$body" = "hello from the network" ] || fail "bypass curl got '$body'"
wait_for log_has "stage=handleNewFlow transport=tcp disposition=bypass" || fail "no bypass disposition"
[ "$(engine_log_count "matched [TCP]")" = "$dispatched" ] || fail "the bypassed flow reached the engine"
# The reject cgroup is refused and counted.
requests=$(wc -l < "$WORK/access.log")
curl_in reject -s --max-time 10 http://203.0.113.1:8080/ > /dev/null && fail "curl in the reject cgroup got through"
wait_for log_has "stage=handleNewFlow transport=tcp disposition=reject" || fail "no reject disposition"
wait_for log_has "stage=failClosed flowType=TcpProxyFlow" || fail "the rejected flow was not closed"
[ "$(wc -l < "$WORK/access.log")" = "$requests" ] || fail "the rejected flow reached nginx"

# UDP: an echo server in the network; the proxied cgroup's datagrams go
# through the engine, the bypass cgroup's directly.
if command -v socat > /dev/null && [ -x /usr/bin/python3 ]; then
  ip netns exec "$NS_N" socat UDP4-RECVFROM:5353,bind=203.0.113.1,fork EXEC:cat &
  PEER_PIDS="$PEER_PIDS $!"
  # One datagram, and its echo awaited for up to 20 s: a socat client
  # stops reading half a second after its input ends, too soon for a new
  # flow's first answer through the engine on a loaded machine.
  udp_in() {
    group=$1
    in_group "$group" /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(20)
s.connect(("203.0.113.1", 5353))  # connected, as socat is: owners are found by the local address
s.send(sys.argv[1].encode() + b"\n")
print(s.recv(2048).decode().strip())' "datagram from $group"
  }
  wait_for ip netns exec "$NS_N" sh -c 'echo probe | socat -T 1 - UDP4:203.0.113.1:5353 | grep -q probe' ||
    fail "the UDP echo server does not answer"
  answer=$(udp_in proxied) || fail "UDP in the proxied cgroup"
  [ "$answer" = "datagram from proxied" ] || fail "proxied UDP got '$answer'"
  wait_for log_has "stage=claimUDP result=accepted endpoint=203.0.113.1:5353" || fail "the UDP flow was not claimed"
  answer=$(udp_in bypass) || fail "UDP in the bypass cgroup"
  [ "$answer" = "datagram from bypass" ] || fail "bypass UDP got '$answer'"
  wait_for log_has "stage=handleNewFlow transport=udp disposition=bypass" || fail "no UDP bypass disposition"
else
  echo "note: socat or python3 is not installed, the UDP part is skipped"
fi

# Provider messages over the channel.
ctl telemetry > "$WORK/telemetry.out" 2>&1 || { cat "$WORK/telemetry.out"; fail "telemetry"; }
ctl select choice upstream > "$WORK/select.out" 2>&1 || { cat "$WORK/select.out"; fail "select"; }
grep -q "selected=upstream" "$WORK/select.out" || { cat "$WORK/select.out"; fail "select answer"; }
ctl routing-mode direct > "$WORK/mode.out" 2>&1 || { cat "$WORK/mode.out"; fail "routing mode"; }
# Direct mode: proxied flows still reach nginx, past the (absent) upstream.
body=$(curl_in proxied -s --max-time 10 http://203.0.113.1:8080/) || fail "curl in direct mode"
[ "$body" = "hello from the network" ] || fail "direct-mode curl got '$body'"

# A link down/up is a change of uplink: the recovery stages run.
ip -n "$NS_M" link set "$VETH_M" down
wait_for log_has "stage=physicalUplinkChanged scheduling recovery" || fail "no uplink change after link down"
ip -n "$NS_M" link set "$VETH_M" up
ip -n "$NS_M" route add default via 198.51.100.1 2>/dev/null
wait_for log_has "stage=flowRecovery event=started" || fail "no recovery run"
wait_for log_has "stage=networkRecovery coreReset" || fail "no engine reset after link up"
body=$(curl_in proxied -s --max-time 10 http://203.0.113.1:8080/) || fail "curl after recovery"
[ "$body" = "hello from the network" ] || fail "curl after recovery got '$body'"

# Stop takes the table, the rule and the routes away.
ctl stop > "$WORK/stop.out" 2>&1 || { cat "$WORK/stop.out"; fail "stop"; }
nothing_left || fail "the stop left the table, a rule or routes behind"
curl_through proxied "after stop"
no_failed_socket_operation "$WORK/provider.log" "$WORK/group/Logs/transparent.log"
log_has "missingCapability" &&
  fail "the provider runs without a capability it needs: $(grep -m1 -o 'capability=[A-Z_]*' "$WORK/provider.log")"

# Killed while connected: its guard removes the table, the rule and the
# routes, so the machine's flows go out directly at once; the next
# provider connects and proxies.
ctl start "$WORK/profile.yaml" > "$WORK/start2.out" 2>&1 || { cat "$WORK/start2.out"; fail "start before the kill"; }
in_m ip rule | grep -q "lookup 1820" || fail "no policy rule before the kill"
kill -KILL "$PROVIDER_PID"
wait "$PROVIDER_PID" 2>/dev/null
wait_for nothing_left || fail "a killed provider left the table, a rule or routes behind"
wait_for log_has "stage=networkSettings crashCleanup removed=" || fail "no cleanup line of the guard"
curl_through proxied "right after the kill"
rm -f "$CHANNEL"
start_provider
curl_through proxied "after the restart"
wait_for log_has "stage=claimTCP result=accepted destination=203.0.113.1:8080" || fail "the flow after the restart was not claimed"

# Killed together with its guard, it leaves its table, rule and routes: the
# next start removes them first instead of failing on them or doubling them.
guard_pid=$(pgrep -P "$PROVIDER_PID")
[ -n "$guard_pid" ] || fail "the provider has no guard"
# The guard first, so that it cannot wake to the provider's end.
kill -KILL $guard_pid "$PROVIDER_PID"
wait "$PROVIDER_PID" 2>/dev/null
wait_for sh -c "! kill -0 $guard_pid" || fail "the guard did not end"
in_m nft list table inet corvane_transparent > /dev/null 2>&1 || fail "no leftover table to clean up"
rm -f "$CHANNEL"
start_provider
log_has "stage=installNetworkSettings leftoversRemoved count=" || fail "no line of the leftovers removed"
[ "$(in_m ip -4 rule | grep -c "^8810:")" = 1 ] || fail "the leftover rule was not replaced"
curl_through proxied "over the leftovers"
wait_for log_has "stage=claimTCP result=accepted destination=203.0.113.1:8080" || fail "the flow over the leftovers was not claimed"
ctl stop > "$WORK/stop2.out" 2>&1 || { cat "$WORK/stop2.out"; fail "the last stop"; }
nothing_left || fail "the last stop left the table, a rule or routes behind"

kill -TERM "$PROVIDER_PID"
wait "$PROVIDER_PID"; status=$?
[ $status = 0 ] || fail "the provider did not end cleanly (status $status)"
PROVIDER_PID=""
log_has "crashCleanup" && fail "the guard of a cleanly ended provider acted"

# The system's resolver on the local network (dnsmasq on the network's
# 10.232.0.1, inside a range the chain leaves alone) and then a loopback
# stub on 127.0.0.53 that asks it: the system's lookups are claimed to the
# engine's DNS all the same, so names get fake IPs and a keyword rule that
# rejects applies; the engine's own queries still reach the resolver.
if command -v dnsmasq > /dev/null && command -v dig > /dev/null; then
  ip -n "$NS_N" addr add 10.232.0.1/32 dev lo
  ip netns exec "$NS_N" dnsmasq --no-daemon --no-resolv --no-hosts --listen-address=10.232.0.1 --bind-interfaces \
    --address=/corvane.test/203.0.113.1 --address=/blocked.example/203.0.113.1 --pid-file="$WORK/dnsmasq-lan.pid" \
    --log-queries --log-facility=- > "$WORK/dnsmasq-lan.log" 2>&1 &
  PEER_PIDS="$PEER_PIDS $!"
  wait_for in_m dig +short +time=1 +tries=1 @10.232.0.1 web.corvane.test A || fail "the LAN resolver does not answer"
  mkdir -p "/etc/netns/$NS_M"
  echo "nameserver 10.232.0.1" > "/etc/netns/$NS_M/resolv.conf"
  # Without the provider the system's lookups get the resolver's address.
  [ "$(in_m getent hosts blocked.example | awk '{ print $1 }')" = 203.0.113.1 ] || fail "the LAN resolver is not the system's"
  printf '%s\n' 'dns:' '  enable: true' '  enhanced-mode: fake-ip' '  nameserver:' '    - 10.232.0.1' 'rules:' \
    '  - DOMAIN-KEYWORD,blocked,REJECT' '  - MATCH,DIRECT' > "$WORK/profile-fakeip.yaml"
  is_fake_ip() { case "$1" in 198.18.*|198.19.*) return 0 ;; esac; return 1; }
  # $1 names the case, $2 is the system's resolver: asked directly over UDP
  # and over TCP, it is the engine that answers (fake IPs; the name never
  # reaches the resolver, which logs its queries).
  resolver_answers_are_the_engines() {
    for transport in +notcp +tcp; do
      name="dig${transport#+}-$1.corvane.test"
      address=$(in_group proxied dig +short +time=5 +tries=2 $transport @"$2" "$name" A)
      is_fake_ip "$address" || fail "dig $transport @$2 with $1 got '$address', not a fake IP"
      grep -q "$name" "$WORK"/dnsmasq-*.log && fail "dig $transport @$2 with $1 reached the resolver"
    done
    return 0
  }
  # $1 names the case: web-$1.corvane.test goes direct, blocked.example is rejected.
  domain_rules_apply() {
    address=$(in_group proxied getent hosts "web-$1.corvane.test" | awk '{ print $1 }')
    # A reply that cannot leave is named by its failed operation.
    is_fake_ip "$address" || { no_failed_socket_operation "$WORK/provider.log"; fail "a system lookup with $1 got '$address', not a fake IP"; }
    address=$(in_group proxied getent hosts blocked.example | awk '{ print $1 }')
    is_fake_ip "$address" || fail "the lookup of blocked.example with $1 got '$address', not a fake IP"
    body=$(curl_in proxied -s --max-time 10 "http://web-$1.corvane.test:8080/") || fail "curl by name with $1"
    [ "$body" = "hello from the network" ] || fail "curl by name with $1 got '$body'"
    requests=$(wc -l < "$WORK/access.log")
    body=$(curl_in proxied -s --max-time 10 http://blocked.example:8080/) &&
      fail "the REJECT keyword rule did not apply with $1 (got '$body')"
    [ "$(wc -l < "$WORK/access.log")" = "$requests" ] || fail "the rejected name reached nginx with $1"
  }
  connect_fakeip() {
    ctl start "$WORK/profile-fakeip.yaml" > "$WORK/start-$1.out" 2>&1 ||
      { cat "$WORK/start-$1.out"; fail "fake-ip start with $1"; }
    grep -q "status connected" "$WORK/start-$1.out" || { cat "$WORK/start-$1.out"; fail "no connected status with $1"; }
  }
  rm -f "$CHANNEL"
  ip netns exec "$NS_M" $AS_PROVIDER "$PROVIDER" --channel "$CHANNEL" --app-group "$WORK/group" --app-rules "$WORK/app-rules" \
    >> "$WORK/provider.log" 2>&1 &
  PROVIDER_PID=$!
  wait_for test -S "$CHANNEL" || fail "the provider does not listen"
  connect_fakeip lan
  domain_rules_apply lan
  resolver_answers_are_the_engines lan 10.232.0.1
  # A lookup from a fixed port (the machine is the test's own namespace),
  # asked again after the engine's restart below: a client's port is given
  # out again, and the ended flow that had it must not swallow the new one.
  ask_from_port() { in_group proxied dig -b "198.51.100.2#40053" +short +time=5 +tries=2 +notcp @10.232.0.1 "$1" A; }
  address=$(ask_from_port port-lan.corvane.test)
  is_fake_ip "$address" || fail "a lookup from port 40053 with lan got '$address', not a fake IP"
  log_has "stage=dnsSettings installed via=port53Claim resolvers=10.232.0.1(claimed)" ||
    fail "no DNS settings line naming the LAN resolver"
  in_m nft list table inet corvane_transparent | grep -q "udp dport 53 meta mark set" || fail "no port-53 claim"
  ctl stop > "$WORK/stop-lan.out" 2>&1 || { cat "$WORK/stop-lan.out"; fail "stop with lan"; }
  nothing_left || fail "the stop with the LAN resolver left the table, a rule or routes behind"

  ip netns exec "$NS_M" dnsmasq --no-daemon --no-resolv --no-hosts --cache-size=0 --listen-address=127.0.0.53 \
    --bind-interfaces --server=10.232.0.1 --pid-file="$WORK/dnsmasq-stub.pid" > "$WORK/dnsmasq-stub.log" 2>&1 &
  wait_for in_m dig +short +time=1 +tries=1 @127.0.0.53 web.corvane.test A || fail "the loopback stub does not answer"
  echo "nameserver 127.0.0.53" > "/etc/netns/$NS_M/resolv.conf"
  connect_fakeip stub
  address=$(ask_from_port port-stub.corvane.test)
  is_fake_ip "$address" || fail "a lookup from the port a flow of the last run had used got '$address', not a fake IP"
  domain_rules_apply stub
  resolver_answers_are_the_engines stub 127.0.0.53
  log_has "resolvers=127.0.0.53(claimed)" || fail "no DNS settings line naming the loopback stub"
  ctl stop > "$WORK/stop-stub.out" 2>&1 || { cat "$WORK/stop-stub.out"; fail "stop with the stub"; }
  nothing_left || fail "the stop with the loopback stub left the table, a rule or routes behind"
  [ "$(in_m getent hosts blocked.example | awk '{ print $1 }')" = 203.0.113.1 ] || fail "lookups after the stop are not the resolver's"

  # A resolver that answers only over TCP (its UDP port dropped), the
  # system's and the engine's: the system's lookups still get fake IPs, the
  # engine resolves the names it connects to over TCP.
  ip -n "$NS_N" addr add 10.232.0.2/32 dev lo
  printf '%s\n' 'table inet tcponly {' '  chain input {' '    type filter hook input priority 0; policy accept;' \
    '    ip daddr 10.232.0.2 udp dport 53 drop' '  }' '}' | in_n nft -f - || fail "the TCP-only resolver's UDP port cannot be closed"
  ip netns exec "$NS_N" dnsmasq --no-daemon --no-resolv --no-hosts --listen-address=10.232.0.2 --bind-interfaces \
    --address=/corvane.test/203.0.113.1 --address=/blocked.example/203.0.113.1 --pid-file="$WORK/dnsmasq-tcp.pid" \
    --log-queries --log-facility=- > "$WORK/dnsmasq-tcp.log" 2>&1 &
  wait_for in_m dig +short +tcp +time=1 +tries=1 @10.232.0.2 web.corvane.test A || fail "the TCP-only resolver does not answer"
  in_m dig +short +notcp +time=1 +tries=1 @10.232.0.2 web.corvane.test A > /dev/null && fail "the TCP-only resolver answers over UDP"
  echo "nameserver 10.232.0.2" > "/etc/netns/$NS_M/resolv.conf"
  printf '%s\n' 'dns:' '  enable: true' '  enhanced-mode: fake-ip' '  nameserver:' '    - tcp://10.232.0.2' 'rules:' \
    '  - DOMAIN-KEYWORD,blocked,REJECT' '  - MATCH,DIRECT' > "$WORK/profile-fakeip.yaml"
  connect_fakeip tcponly
  domain_rules_apply tcponly
  resolver_answers_are_the_engines tcponly 10.232.0.2
  wait_for grep -q "web-tcponly.corvane.test" "$WORK/dnsmasq-tcp.log" || fail "the engine did not ask the TCP-only resolver"
  ctl stop > "$WORK/stop-tcp.out" 2>&1 || { cat "$WORK/stop-tcp.out"; fail "stop with the TCP-only resolver"; }
  nothing_left || fail "the stop with the TCP-only resolver left the table, a rule or routes behind"
  no_failed_socket_operation "$WORK/provider.log" "$WORK/group/Logs/transparent.log"
  kill -TERM "$PROVIDER_PID"
  wait "$PROVIDER_PID"; status=$?
  [ $status = 0 ] || fail "the provider with the fake-ip profile did not end cleanly (status $status)"
  PROVIDER_PID=""
else
  echo "note: dnsmasq or dig is not installed, the resolver part is skipped"
fi
echo "PASS"
