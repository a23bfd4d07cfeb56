# Two private network namespaces for the providers' end-to-end tests: the
# "machine" ($NS_M, where the provider and its clients run) and the
# "network" ($NS_N, where the peers serve) behind a veth link ($VETH_M,
# $VETH_N). The machine has $NETNS_MACHINE_ADDR/24 on its side and a default
# route via the network's $NETNS_GATEWAY_ADDR/24; the network also holds
# $NETNS_SERVICE_ADDR/32, reached from the machine only through that route.
#
# Sourced by a provider's fixture, which sets before it:
#   NETNS_TAG       two letters that name the namespaces and links
#   NETNS_NEEDS     what root is needed for, for the skip line
#   NETNS_TOOLS     the programs the test runs (ip is always checked)
#   NETNS_MACHINE_ADDR, NETNS_GATEWAY_ADDR, NETNS_SERVICE_ADDR
# and may define netns_cleanup_more (run at exit, after every process the
# test started has been killed and before $WORK goes). Exits 77 (skip)
# without root, the tools or network namespaces.
#
# Gives $ID, $WORK (a scratch folder every user can read), $PROVIDER_PID
# and $PEER_PIDS (killed at exit, as is every process left in the machine
# and every $WORK/*.pid), fail, wait_for, in_m, in_n, log_has and log_count
# (over $WORK/provider.log), and start_nginx.

. "$SOURCE_DIR/scripts/testing/nginx_conf.sh"

[ "$(id -u)" = 0 ] || { echo "skipped: needs root for $NETNS_NEEDS"; exit 77; }
for tool in ip $NETNS_TOOLS; do
  command -v $tool > /dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

ID=$$
NS_M="${NETNS_TAG}m-$ID"
NS_N="${NETNS_TAG}n-$ID"
VETH_M="${NETNS_TAG}m$((ID % 100000))"
VETH_N="${NETNS_TAG}n$((ID % 100000))"
WORK=$(mktemp -d)
chmod 755 "$WORK"
PROVIDER_PID=""
PEER_PIDS=""

netns_cleanup() {
  [ -n "$PROVIDER_PID" ] && kill -KILL "$PROVIDER_PID" 2>/dev/null
  # Whatever the test started inside the machine (a provider launched by
  # the program under test) ends with it.
  for pid in $(ip netns pids "$NS_M" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  for pid in $PEER_PIDS; do kill "$pid" 2>/dev/null; done
  for pidfile in "$WORK"/*.pid; do [ -f "$pidfile" ] && kill "$(cat "$pidfile" 2>/dev/null)" 2>/dev/null; done
  # A peer started in the network without a pid the test kept (a resolver
  # started in the background of a subshell, say) would outlive the test and
  # hold the deleted namespace alive: whatever is left there ends too.
  for pid in $(ip netns pids "$NS_N" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  ip netns del "$NS_M" 2>/dev/null
  rm -rf "/etc/netns/$NS_M"
  ip netns del "$NS_N" 2>/dev/null
  command -v netns_cleanup_more > /dev/null && netns_cleanup_more
  rm -rf "$WORK"
}
trap netns_cleanup EXIT
trap 'exit 1' INT TERM

fail() {
  echo "FAIL: $*"
  [ -f "$WORK/provider.log" ] && tail -n 80 "$WORK/provider.log"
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
log_has() { grep -qF -- "$1" "$WORK/provider.log"; }
log_count() { grep -cF -- "$1" "$WORK/provider.log"; }

ip netns add "$NS_M" 2>/dev/null || { echo "skipped: ip netns add is refused here"; exit 77; }
ip netns add "$NS_N"
ip link add "$VETH_M" netns "$NS_M" type veth peer name "$VETH_N" netns "$NS_N"
ip -n "$NS_M" link set lo up
ip -n "$NS_N" link set lo up
ip -n "$NS_M" addr add "$NETNS_MACHINE_ADDR/24" dev "$VETH_M"
ip -n "$NS_N" addr add "$NETNS_GATEWAY_ADDR/24" dev "$VETH_N"
ip -n "$NS_N" addr add "$NETNS_SERVICE_ADDR/32" dev "$VETH_N"
ip -n "$NS_M" link set "$VETH_M" up
ip -n "$NS_N" link set "$VETH_N" up
ip -n "$NS_M" route add default via "$NETNS_GATEWAY_ADDR"

# nginx in the network serving $WORK/www (index.html holds $1) with the
# server lines $2 (its listen lines first); $3, if given, is the access
# log (none otherwise). Returns once the first listen address serves.
start_nginx() {
  mkdir -p "$WORK/www"
  echo "$1" > "$WORK/www/index.html"
  chmod -R 755 "$WORK/www"
  write_nginx_conf "  server {
$2
  }" "${3:-off}"
  # Started with an exec'ing command (not a shell function) so $! is nginx.
  ip netns exec "$NS_N" nginx -c "$WORK/nginx.conf" -p "$WORK" &
  PEER_PIDS="$PEER_PIDS $!"
  nginx_first_listen=$(printf '%s\n' "$2" | sed -n 's/^ *listen \([^;]*\);.*/\1/p' | head -n 1)
  wait_for in_n curl -sf "http://$nginx_first_listen/" || { cat "$WORK/nginx.err"; fail "nginx does not serve"; }
}
