# The transparent proxy's namespace fixture, sourced by its namespace test
# and its throughput benchmark: the "machine" namespace (where the provider
# and curl run, curl inside one of three cgroups) and the "network"
# namespace with nginx on 203.0.113.1:8080 behind a veth link, reached
# through the default route. Needs PROVIDER and CTL set; skips (77) without
# root, nft, cgroup v2 or the peers. NGINX_EXTRA may add server lines.
[ "$(id -u)" = 0 ] || { echo "skipped: needs root for network namespaces, nftables and cgroups"; exit 77; }
for tool in ip nft nginx curl; do
  command -v $tool > /dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
CGROOT=$(awk '$3=="cgroup2"{print $2; exit}' /proc/mounts)
[ -n "$CGROOT" ] || { echo "skipped: no cgroup v2 hierarchy is mounted"; exit 77; }

ID=$$
NS_M="ctm-$ID"
NS_N="ctn-$ID"
VETH_M="ctm$((ID % 100000))"
VETH_N="ctn$((ID % 100000))"
WORK=$(mktemp -d)
chmod 755 "$WORK"
CHANNEL="$WORK/run/transparent-proxy.sock"
CG="corvane-tp-$ID"
PROVIDER_PID=""
PEER_PIDS=""

cleanup() {
  [ -n "$PROVIDER_PID" ] && kill -KILL "$PROVIDER_PID" 2>/dev/null
  for pid in $PEER_PIDS; do kill "$pid" 2>/dev/null; done
  [ -f "$WORK/nginx.pid" ] && kill "$(cat "$WORK/nginx.pid" 2>/dev/null)" 2>/dev/null
  ip netns del "$NS_M" 2>/dev/null
  ip netns del "$NS_N" 2>/dev/null
  for g in proxied bypass reject; do rmdir "$CGROOT/$CG/$g" 2>/dev/null; done
  rmdir "$CGROOT/$CG" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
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
log_has() { grep -qF -- "$1" "$WORK/provider.log"; }
log_count() { grep -cF -- "$1" "$WORK/provider.log"; }
# curl in the machine from inside cgroup $1.
curl_in() {
  group=$1; shift
  sh -c 'echo $$ > "$0/cgroup.procs" && exec "$@"' "$CGROOT/$CG/$group" ip netns exec "$NS_M" curl "$@"
}

mkdir "$CGROOT/$CG" 2>/dev/null || { echo "skipped: cgroups cannot be made under $CGROOT"; exit 77; }
for g in proxied bypass reject; do mkdir "$CGROOT/$CG/$g"; done
ip netns add "$NS_M" 2>/dev/null || { echo "skipped: ip netns add is refused here"; exit 77; }
ip netns add "$NS_N"
ip link add "$VETH_M" netns "$NS_M" type veth peer name "$VETH_N" netns "$NS_N"
ip -n "$NS_M" link set lo up
ip -n "$NS_N" link set lo up
ip -n "$NS_M" addr add 198.51.100.2/24 dev "$VETH_M"
ip -n "$NS_N" addr add 198.51.100.1/24 dev "$VETH_N"
ip -n "$NS_N" addr add 203.0.113.1/32 dev "$VETH_N"
ip -n "$NS_M" link set "$VETH_M" up
ip -n "$NS_N" link set "$VETH_N" up
ip -n "$NS_M" route add default via 198.51.100.1
in_m nft list tables > /dev/null 2>&1 || { echo "skipped: nftables is not available in a namespace here"; exit 77; }

mkdir -p "$WORK/www" "$WORK/nginx-tmp"
echo "hello from the network" > "$WORK/www/index.html"
chmod -R 755 "$WORK/www"
cat > "$WORK/nginx.conf" <<CONF
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/nginx.err;
events {}
http {
  access_log $WORK/access.log;
  client_body_temp_path $WORK/nginx-tmp;
  proxy_temp_path $WORK/nginx-tmp;
  fastcgi_temp_path $WORK/nginx-tmp;
  uwsgi_temp_path $WORK/nginx-tmp;
  scgi_temp_path $WORK/nginx-tmp;
  server { listen 203.0.113.1:8080; root $WORK/www; ${NGINX_EXTRA:-} }
}
CONF
ip netns exec "$NS_N" nginx -c "$WORK/nginx.conf" -p "$WORK" &
PEER_PIDS="$!"
wait_for ip netns exec "$NS_N" curl -sf http://203.0.113.1:8080/ || { cat "$WORK/nginx.err"; fail "nginx does not serve"; }


# Starts the provider over its channel with the app rules of the three
# cgroups and a profile whose group "choice" holds DIRECT and an upstream.
start_provider() {
  printf 'proxy cgroup /%s/proxied\nbypass cgroup /%s/bypass\nreject cgroup /%s/reject\n' "$CG" "$CG" "$CG" \
    > "$WORK/app-rules"
  mkdir -p "$WORK/group"
  ip netns exec "$NS_M" "$PROVIDER" --channel "$CHANNEL" --app-group "$WORK/group" --app-rules "$WORK/app-rules" \
    > "$WORK/provider.log" 2>&1 &
  PROVIDER_PID=$!
  wait_for test -S "$CHANNEL" || fail "the provider does not listen"
  printf '%s\n' 'proxies:' '  - {name: upstream, type: socks5, server: 203.0.113.7, port: 1080}' 'proxy-groups:' \
    '  - {name: choice, type: select, proxies: [DIRECT, upstream]}' 'rules:' '  - MATCH,choice' > "$WORK/profile.yaml"
  in_m "$CTL" --channel "$CHANNEL" start "$WORK/profile.yaml" > "$WORK/start.out" 2>&1 || { cat "$WORK/start.out"; fail "start"; }
  grep -q "status connected" "$WORK/start.out" || { cat "$WORK/start.out"; fail "no connected status"; }
  log_has "stage=startProxy success" || fail "no start line"
}
