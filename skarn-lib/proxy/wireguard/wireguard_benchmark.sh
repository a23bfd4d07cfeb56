#!/bin/bash
# Bulk download through WireGuard: curl -> skarn's mixed port -> the
# WireGuard outbound -> wireguard-go (the server, in a namespace) -> nginx,
# beside the kernel's own TCP client (curl in a second namespace, its
# packets through a client wireguard-go) to the same server and the same
# nginx, in the same run. Prints each rate, the ratio and the client side's
# CPU time. Needs root (network namespaces).
#   skarn-lib/proxy/wireguard/wireguard_benchmark.sh build/skarn-cli/skarn [MiB] [rounds]
set -u
umask 077
SKARN=$(readlink -f "$1")
MIB=${2:-256}
ROUNDS=${3:-3}
CONNS=${4:-300}
WORK=$(mktemp -d)
NS=skwgb-$$
CNS=skwgbc-$$
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2> /dev/null; done
  wait 2> /dev/null
  ip netns del "$NS" 2> /dev/null
  ip netns del "$CNS" 2> /dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
die() { echo "cannot run: $*"; exit 1; }
[ "$(id -u)" = 0 ] || die "needs root"
for p in wireguard-go wg ip nginx curl python3; do command -v "$p" > /dev/null || die "$p is not installed"; done
. "$(dirname "$0")/../../../scripts/testing/free_port.sh"
wait_port() { for _ in $(seq 100); do (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null && return 0; sleep 0.1; done; return 1; }
wait_link() { for _ in $(seq 100); do ip -n "$1" link show "$2" > /dev/null 2>&1 && return 0; sleep 0.1; done; return 1; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
K=$(( $$ % 200 + 20 ))
H=skwbh$(( $$ % 100000 ))
C=skwbc$(( $$ % 100000 ))

# The server namespace: one veth to this namespace (our client), one to the
# kernel client's namespace. 100.64.0.0/10 is never bound to the default
# interface by the engine.
ip netns add "$NS" && ip netns add "$CNS" || die "no namespaces"
ip link add "$H" type veth peer name "${H}n" && ip link set "${H}n" netns "$NS"
ip addr add "100.64.$K.1/30" dev "$H" && ip link set "$H" up
ip -n "$NS" addr add "100.64.$K.2/30" dev "${H}n" && ip -n "$NS" link set "${H}n" up && ip -n "$NS" link set lo up
ip link add "$C" type veth peer name "${C}n" && ip link set "$C" netns "$CNS" && ip link set "${C}n" netns "$NS"
ip -n "$CNS" addr add "100.65.$K.1/30" dev "$C" && ip -n "$CNS" link set "$C" up && ip -n "$CNS" link set lo up
ip -n "$NS" addr add "100.65.$K.2/30" dev "${C}n" && ip -n "$NS" link set "${C}n" up

wg genkey > "$WORK/server.key"; wg genkey > "$WORK/ours.key"; wg genkey > "$WORK/kernel.key"
SERVER_PUB=$(wg pubkey < "$WORK/server.key")
OURS_PUB=$(wg pubkey < "$WORK/ours.key")
KERNEL_PUB=$(wg pubkey < "$WORK/kernel.key")
ip netns exec "$NS" wireguard-go -f wgs0 > "$WORK/wg-server.log" 2>&1 &
PIDS+=($!)
ip netns exec "$CNS" wireguard-go -f wgc0 > "$WORK/wg-client.log" 2>&1 &
PIDS+=($!)
wait_link "$NS" wgs0 && wait_link "$CNS" wgc0 || die "wireguard-go did not start"
WGC_PID=$(pgrep -f "wireguard-go -f wgc0" | head -1)
ip netns exec "$NS" wg set wgs0 private-key "$WORK/server.key" listen-port 51820 \
  peer "$OURS_PUB" allowed-ips 10.77.0.2/32 peer "$KERNEL_PUB" allowed-ips 10.77.0.3/32
ip -n "$NS" addr add 10.77.0.1/24 dev wgs0 && ip -n "$NS" link set wgs0 up
ip netns exec "$CNS" wg set wgc0 private-key "$WORK/kernel.key" \
  peer "$SERVER_PUB" endpoint "100.65.$K.2:51820" allowed-ips 10.77.0.0/24 persistent-keepalive 10
ip -n "$CNS" addr add 10.77.0.3/24 dev wgc0 && ip -n "$CNS" link set wgc0 up

mkdir -p "$WORK/www" "$WORK/tmp"
head -c "$((MIB << 20))" /dev/urandom > "$WORK/www/blob"
echo x > "$WORK/www/small"
cat > "$WORK/nginx.conf" << EOF
daemon off; master_process off; worker_processes 1;
pid $WORK/nginx.pid; error_log $WORK/nginx.log;
events { worker_connections 64; }
http { access_log off; sendfile on;
  client_body_temp_path $WORK/tmp/body; proxy_temp_path $WORK/tmp/proxy; fastcgi_temp_path $WORK/tmp/fcgi;
  uwsgi_temp_path $WORK/tmp/uwsgi; scgi_temp_path $WORK/tmp/scgi;
  server { listen 10.77.0.1:80; root $WORK/www; } }
EOF
ip netns exec "$NS" nginx -p "$WORK" -c "$WORK/nginx.conf" &
PIDS+=($!)

MIXED_PORT=$(free_port)
cat > "$WORK/profile.yaml" << EOF
mixed-port: $MIXED_PORT
bind-address: 127.0.0.1
log-level: warning
proxies:
  - name: wg
    type: wireguard
    server: 100.64.$K.2
    port: 51820
    ip: 10.77.0.2
    private-key: $(cat "$WORK/ours.key")
    public-key: $SERVER_PUB
    udp: true
rules:
  - MATCH,wg
EOF
"$SKARN" run -f "$WORK/profile.yaml" -d "$WORK/run" > "$WORK/engine.log" 2>&1 &
SKARN_PID=$!
PIDS+=($SKARN_PID)
wait_port "$MIXED_PORT" || { tail "$WORK/engine.log"; die "skarn did not start"; }
for _ in $(seq 100); do ip netns exec "$CNS" curl -sf -o /dev/null --max-time 1 http://10.77.0.1/ -r 0-0 && break; sleep 0.1; done

URL="http://10.77.0.1/blob"
# rate OUTPUT: MiB/s of one download from curl's "-w size speed" output.
rate() {
  set -- $1
  [ "${1:-0}" = "$((MIB << 20))" ] || return 1
  awk -v s="$2" 'BEGIN { printf "%.1f", s / 1048576 }'
}
best() { printf '%s\n' "$@" | sort -g | tail -1; }

ours=()
theirs=()
ours_cpu=0
theirs_cpu=0
for _ in $(seq "$ROUNDS"); do
  a=$(cpu_ticks "$SKARN_PID")
  out=$(curl -sS -o /dev/null -w '%{size_download} %{speed_download}' --socks5-hostname "127.0.0.1:$MIXED_PORT" "$URL")
  r=$(rate "$out") || { tail "$WORK/engine.log"; die "the download through skarn failed"; }
  ours+=("$r")
  ours_cpu=$((ours_cpu + $(cpu_ticks "$SKARN_PID") - a))
  a=$(cpu_ticks "$WGC_PID")
  out=$(ip netns exec "$CNS" curl -sS -o /dev/null -w '%{size_download} %{speed_download}' "$URL")
  r=$(rate "$out") || die "the download through the kernel client failed"
  theirs+=("$r")
  theirs_cpu=$((theirs_cpu + $(cpu_ticks "$WGC_PID") - a))
done
hz=$(getconf CLK_TCK)
o=$(best "${ours[@]}")
t=$(best "${theirs[@]}")
echo "$MIB MiB download through wireguard-go to nginx, best of $ROUNDS (MiB/s; every round: skarn ${ours[*]}, kernel+wireguard-go ${theirs[*]})"
echo "skarn mixed -> WireGuard outbound   $o MiB/s   skarn CPU $(awk -v c=$ours_cpu -v h=$hz -v r=$ROUNDS 'BEGIN { printf "%.2f", c / h / r }') s per download"
echo "kernel TCP -> wireguard-go client   $t MiB/s   wireguard-go CPU $(awk -v c=$theirs_cpu -v h=$hz -v r=$ROUNDS 'BEGIN { printf "%.2f", c / h / r }') s per download"
echo "ratio skarn / wireguard-go          $(awk -v a="$o" -v b="$t" 'BEGIN { printf "%.2f", a / b }')"

# conns CURL...: connections per second of $CONNS requests for the small
# file, each on its own connection (the server closes it), one after another.
conns() {
  local start end n
  start=$(date +%s.%N)
  n=$("$@" -sS -H 'Connection: close' -o /dev/null -w '%{http_code}\n' "http://10.77.0.1/small?[1-$CONNS]" | grep -c '^200$')
  end=$(date +%s.%N)
  [ "$n" = "$CONNS" ] || return 1
  awk -v n="$n" -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", n / (b - a) }'
}
ours=()
theirs=()
for _ in $(seq "$ROUNDS"); do
  r=$(conns curl --socks5-hostname "127.0.0.1:$MIXED_PORT") || { tail "$WORK/engine.log"; die "the connections through skarn failed"; }
  ours+=("$r")
  r=$(conns ip netns exec "$CNS" curl) || die "the connections through the kernel client failed"
  theirs+=("$r")
done
o=$(best "${ours[@]}")
t=$(best "${theirs[@]}")
echo "$CONNS connections one after another, best of $ROUNDS (per second; every round: skarn ${ours[*]}, kernel+wireguard-go ${theirs[*]})"
echo "ratio skarn / wireguard-go          $(awk -v a="$o" -v b="$t" 'BEGIN { printf "%.2f", a / b }')"
