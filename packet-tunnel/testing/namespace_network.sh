# Two private network namespaces for end-to-end tests of the packet
# tunnel: the "machine" ($NS_M: the provider with its TUN device, curl and
# kdig) and the "network" ($NS_N: nginx on 198.51.100.1:8080 serving "hello
# through the tunnel" and on port 80 the 204 of a connectivity check, and
# dnsmasq answering web.corvane.test and the check's gstatic.com names,
# also the machine's system resolver) behind a veth link; 198.51.100.1 is
# reached only through the machine's default route, so through the tunnel
# once it is up (a private address would not be: the tunnel leaves the
# local networks to the main table). Sourced by a test script after it set PROVIDER; exits 77 (skip)
# without root or the peers. Gives $WORK, $TUN, in_m, in_n, fail, wait_for
# and log_has (over $WORK/provider.log); cleans everything up at exit,
# killing $PROVIDER_PID and the peers it started. $WORK/profile.yaml is a
# profile that resolves through dnsmasq and sends everything direct.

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
  # Whatever the test started inside the machine (a provider launched by
  # the program under test) ends with it.
  for pid in $(ip netns pids "$NS_M" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  for pid in $PEER_PIDS; do kill "$pid" 2>/dev/null; done
  for pidfile in "$WORK"/*.pid; do [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null; done
  ip netns del "$NS_M" 2>/dev/null
  rm -rf "/etc/netns/$NS_M"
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
# The machine asks the network's dnsmasq (through the tunnel once it is up).
mkdir -p "/etc/netns/$NS_M"
echo "nameserver 198.51.100.1" > "/etc/netns/$NS_M/resolv.conf"
ip netns add "$NS_N"
ip link add "$VETH_M" netns "$NS_M" type veth peer name "$VETH_N" netns "$NS_N"
ip -n "$NS_M" link set lo up
ip -n "$NS_N" link set lo up
ip -n "$NS_M" addr add 10.231.0.2/24 dev "$VETH_M"
ip -n "$NS_N" addr add 10.231.0.1/24 dev "$VETH_N"
ip -n "$NS_N" addr add 198.51.100.1/32 dev "$VETH_N"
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
  server {
    listen 198.51.100.1:8080;
    listen 198.51.100.1:80;
    root $WORK/www;
    location = /generate_204 { return 204; }
  }
}
CONF
# Started with exec'ing commands (not shell functions) so $! is the peer.
ip netns exec "$NS_N" nginx -c "$WORK/nginx.conf" -p "$WORK" &
PEER_PIDS="$!"
ip netns exec "$NS_N" dnsmasq --no-daemon --no-resolv --no-hosts --listen-address=198.51.100.1 --bind-interfaces \
  --address=/web.corvane.test/198.51.100.1 \
  --address=/gstatic.com/198.51.100.1 --pid-file="$WORK/dnsmasq.pid" > "$WORK/dnsmasq.log" 2>&1 &
PEER_PIDS="$PEER_PIDS $!"
wait_for in_n curl -sf http://198.51.100.1:8080/ || { cat "$WORK/nginx.err"; fail "nginx does not serve"; }

# A profile that resolves through dnsmasq and sends everything direct.
cat > "$WORK/profile.yaml" <<PROFILE
dns:
  enable: true
  enhanced-mode: normal
  nameserver:
    - 198.51.100.1
rules:
  - MATCH,DIRECT
PROFILE
