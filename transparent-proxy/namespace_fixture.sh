# The transparent proxy's namespace fixture (scripts/testing/
# network_namespaces.sh makes the pair), sourced by its namespace test and
# its throughput benchmark: the "machine" namespace (where the provider and
# curl run, curl inside one of three cgroups) and the "network" namespace
# with nginx on 203.0.113.1:8080 behind a veth link, reached through the
# default route. The provider, its control program and every client run as
# an ordinary user, the provider holding exactly what the package grants it
# (scripts/testing/package_user.sh). Needs PROVIDER, CTL and SOURCE_DIR (the
# tree's root) set; skips (77) without root, nft, cgroup v2 or the peers.
# Gives what the pair gives, $CHANNEL, $CG, $AS_PROVIDER, curl_in,
# in_group, ctl and start_provider.
CGROOT=$(awk '$3=="cgroup2"{print $2; exit}' /proc/mounts)
[ -n "$CGROOT" ] || { echo "skipped: no cgroup v2 hierarchy is mounted"; exit 77; }
CG="corvane-tp-$$"
netns_cleanup_more() {
  for g in proxied bypass reject; do rmdir "$CGROOT/$CG/$g" 2>/dev/null; done
  rmdir "$CGROOT/$CG" 2>/dev/null
}
NETNS_TAG=ct
NETNS_NEEDS="network namespaces, nftables and cgroups"
NETNS_TOOLS="nft nginx curl"
NETNS_MACHINE_ADDR=198.51.100.2
NETNS_GATEWAY_ADDR=198.51.100.1
NETNS_SERVICE_ADDR=203.0.113.1
. "$SOURCE_DIR/scripts/testing/network_namespaces.sh"
. "$SOURCE_DIR/scripts/testing/package_user.sh"
AS_PROVIDER=$(provider_as_user corvane-transparent-proxy "$PROVIDER") || exit 1
# Taking its own group makes the provider untraceable (the kernel's rule for
# a process whose credentials change), and the leak checker of a sanitized
# build works by tracing: without root to trace anyway, it is off for the
# provider's run; its unit tests keep it.
AS_PROVIDER="env ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 $AS_PROVIDER"
CHANNEL="$WORK/run/transparent-proxy.sock"
user_folder "$WORK/run" "$WORK/group"

# A command in the machine as the user, from inside cgroup $1.
in_group() {
  group=$1; shift
  sh -c 'echo $$ > "$0/cgroup.procs" && exec "$@"' "$CGROOT/$CG/$group" ip netns exec "$NS_M" \
    $AS_USER "$@"
}
curl_in() {
  group=$1; shift
  in_group "$group" curl "$@"
}
# The control program as the user (the application's side of the channel).
ctl() { in_m_user "$CTL" --channel "$CHANNEL" "$@"; }

mkdir "$CGROOT/$CG" 2>/dev/null || { echo "skipped: cgroups cannot be made under $CGROOT"; exit 77; }
for g in proxied bypass reject; do mkdir "$CGROOT/$CG/$g"; done
in_m nft list tables > /dev/null 2>&1 || { echo "skipped: nftables is not available in a namespace here"; exit 77; }

start_nginx "hello from the network" "    listen 203.0.113.1:8080;
    root $WORK/www;" "$WORK/access.log"

# Starts the provider over its channel with the app rules of the three
# cgroups and a profile whose group "choice" holds DIRECT and an upstream.
start_provider() {
  printf 'proxy cgroup /%s/proxied\nbypass cgroup /%s/bypass\nreject cgroup /%s/reject\n' "$CG" "$CG" "$CG" \
    > "$WORK/app-rules"
  ip netns exec "$NS_M" $AS_PROVIDER "$PROVIDER" --channel "$CHANNEL" --app-group "$WORK/group" --app-rules "$WORK/app-rules" \
    > "$WORK/provider.log" 2>&1 &
  PROVIDER_PID=$!
  wait_for test -S "$CHANNEL" || fail "the provider does not listen"
  printf '%s\n' 'proxies:' '  - {name: upstream, type: socks5, server: 203.0.113.7, port: 1080}' 'proxy-groups:' \
    '  - {name: choice, type: select, proxies: [DIRECT, upstream]}' 'rules:' '  - MATCH,choice' > "$WORK/profile.yaml"
  ctl start "$WORK/profile.yaml" > "$WORK/start.out" 2>&1 || { cat "$WORK/start.out"; fail "start"; }
  grep -q "status connected" "$WORK/start.out" || { cat "$WORK/start.out"; fail "no connected status"; }
  log_has "stage=startProxy success" || fail "no start line"
}
