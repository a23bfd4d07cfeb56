# The packet tunnel's namespace fixture (scripts/testing/network_namespaces.sh
# makes the pair): the "machine" runs the provider with its TUN device, curl
# and kdig; the "network" runs nginx on 198.51.100.1:8080 serving "hello
# through the tunnel" and on port 80 the 204 of a connectivity check, and
# dnsmasq answering web.corvane.test and the check's gstatic.com names,
# also the machine's system resolver. 198.51.100.1 is reached only through
# the machine's default route, so through the tunnel once it is up (a
# private address would not be: the tunnel leaves the local networks to the
# main table). Sourced by a test script after it set PROVIDER and
# SOURCE_DIR (the tree's root); exits 77 (skip) without root, a TUN device
# or the peers. Gives what the pair gives, $TUN and $CHANNEL;
# $WORK/profile.yaml is a profile that resolves through dnsmasq and sends
# everything direct.

[ -c /dev/net/tun ] || { echo "skipped: no /dev/net/tun"; exit 77; }
NETNS_TAG=cv
NETNS_NEEDS="network namespaces and TUN devices"
NETNS_TOOLS="nginx dnsmasq curl kdig dig"
NETNS_MACHINE_ADDR=10.231.0.2
NETNS_GATEWAY_ADDR=10.231.0.1
NETNS_SERVICE_ADDR=198.51.100.1
. "$SOURCE_DIR/scripts/testing/network_namespaces.sh"

TUN="cvtun$((ID % 10000))"
CHANNEL="$WORK/run/corvane/packet-tunnel.sock"
# The machine asks the network's dnsmasq (through the tunnel once it is up).
mkdir -p "/etc/netns/$NS_M"
echo "nameserver 198.51.100.1" > "/etc/netns/$NS_M/resolv.conf"

start_nginx "hello through the tunnel" "    listen 198.51.100.1:8080;
    listen 198.51.100.1:80;
    root $WORK/www;
    location = /generate_204 { return 204; }"
ip netns exec "$NS_N" dnsmasq --no-daemon --no-resolv --no-hosts --listen-address=198.51.100.1 --bind-interfaces \
  --address=/web.corvane.test/198.51.100.1 \
  --address=/gstatic.com/198.51.100.1 --pid-file="$WORK/dnsmasq.pid" > "$WORK/dnsmasq.log" 2>&1 &
PEER_PIDS="$PEER_PIDS $!"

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
