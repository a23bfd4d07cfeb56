#!/bin/sh
# Throughput of the packet-tunnel provider's path (its TUN device -> packet
# loops -> C interface -> packet-flow bridge -> engine -> DIRECT) beside the
# engine's own TUN runner and the kernel's veth path, in one run: iperf3 in
# a private network namespace to a server in a second, the same cases as
# skarn-cli/tun_benchmark.sh. The provider is what the app uses; the
# runner is the engine reading its TUN device itself, so the ratio
# provider/runner is what the packet loops and the bridge cost. Needs root;
# not run by ctest.
#   packet-tunnel/tun_benchmark.sh build/skarn-cli/skarn \
#     build/packet-tunnel/corvane-packet-tunnel \
#     build/packet-tunnel/corvane-packet-tunnel-ctl [seconds]
set -u
SKARN=$(readlink -f "$1")
PROVIDER=$(readlink -f "$2")
CTL=$(readlink -f "$3")
SECONDS_PER_RUN=${4:-5}
. "$(dirname "$0")/../skarn-cli/tun_netns.sh"

reason=$(tun_unavailable)
[ -z "$reason" ] || { echo "cannot run: $reason"; exit 1; }
command -v iperf3 > /dev/null || { echo "cannot run: iperf3 is not installed"; exit 1; }
PROVIDER_PID=""
bench_cleanup() {
  [ -n "$PROVIDER_PID" ] && kill -KILL "$PROVIDER_PID" 2>/dev/null
  tun_cleanup
}
trap bench_cleanup EXIT
tun_setup
# The provider leaves private networks to the main table, so the far
# server also listens on a documentation address that only the default
# route (the tunnel, once up) reaches.
SERVER=198.51.100.7
ip -n "$TUN_FAR_NS" addr add "$SERVER/32" dev "$TUN_VETH_OUT"
tun_in_far iperf3 -s -D -B "$SERVER" -p 15202 --pidfile "$TUN_WORK/iperf-far.pid"

gbits() { python3 -c 'import json,sys; print("%.2f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e9))'; }
pps() { python3 -c 'import json,sys; s=json.load(sys.stdin)["end"]["sum"]; print("%.0f" % ((s["packets"] - s["lost_packets"]) / s["seconds"]))'; }
measure() {  # measure ARGS...: one figure from the namespace to the server
  kind=gbits
  case "$*" in *-u*) kind=pps ;; esac
  tun_in_ns iperf3 -c "$SERVER" -p 15202 -t "$SECONDS_PER_RUN" -J "$@" | $kind
}
measure_all() {  # measure_all FILE: every case, one figure a line
  : > "$1"
  for args in "" "-R" "-P 16" "-P 16 -R" "-u -b 0 -l 64"; do
    echo "$(measure $args)" >> "$1"
  done
}

measure_all "$TUN_WORK/kernel.txt"

tun_start_engine "$SKARN" warn 1500 || { echo "the engine's tun did not come up"; tail "$TUN_WORK/engine.log"; exit 1; }
measure_all "$TUN_WORK/runner.txt"
tun_stop_engine || { echo "the engine did not stop"; exit 1; }

# The provider, started over its channel with a direct profile, as the
# packet tunnel's namespace test starts it.
mkdir -p "$TUN_WORK/group" "$TUN_WORK/run"
CHANNEL="$TUN_WORK/run/packet-tunnel.sock"
cat > "$TUN_WORK/provider-profile.yaml" <<PROFILE
log-level: warning
rules:
  - MATCH,DIRECT
PROFILE
# ip netns exec runs the provider itself, so $! is its process.
ip netns exec "$TUN_NS" "$PROVIDER" --channel "$CHANNEL" --app-group "$TUN_WORK/group" --tun "$TUN_DEV" > "$TUN_WORK/provider.log" 2>&1 &
PROVIDER_PID=$!
for _ in $(seq 1 500); do [ -S "$CHANNEL" ] && break; sleep 0.02; done
tun_in_ns "$CTL" --channel "$CHANNEL" start "$TUN_WORK/provider-profile.yaml" > "$TUN_WORK/start.out" 2>&1
grep -q "status connected" "$TUN_WORK/start.out" || { echo "the provider did not connect"; cat "$TUN_WORK/start.out"; tail "$TUN_WORK/provider.log"; exit 1; }
PROVIDER_CPU_START=$(awk '{print $14 + $15}' /proc/$PROVIDER_PID/stat)
measure_all "$TUN_WORK/provider.txt"
PROVIDER_CPU_END=$(awk '{print $14 + $15}' /proc/$PROVIDER_PID/stat)
tun_in_ns "$CTL" --channel "$CHANNEL" stop > /dev/null 2>&1
kill -TERM "$PROVIDER_PID" 2>/dev/null
wait "$PROVIDER_PID" 2>/dev/null
PROVIDER_PID=""

echo "MTU 1500, $SECONDS_PER_RUN s per run"
printf '%-44s %10s %12s %12s %16s %15s\n' "" "kernel veth" "tun runner" "provider" "provider/runner" "runner/kernel"
i=0
for name in "TCP 1 connection (upload), Gbit/s" "TCP 1 connection reverse (download), Gbit/s" \
            "TCP 16 connections, Gbit/s" "TCP 16 connections reverse, Gbit/s" \
            "UDP 64-byte datagrams, packets/s"; do
  i=$((i + 1))
  kernel=$(sed -n "${i}p" "$TUN_WORK/kernel.txt")
  runner=$(sed -n "${i}p" "$TUN_WORK/runner.txt")
  provider=$(sed -n "${i}p" "$TUN_WORK/provider.txt")
  ratios=$(python3 -c "
def r(a, b):
    try: return '%.2f' % (float(a) / float(b))
    except (ValueError, ZeroDivisionError): return '-'
print(r('$provider', '$runner'), r('$runner', '$kernel'))")
  printf '%-44s %10s %12s %12s %16s %15s\n' "$name" "$kernel" "$runner" "$provider" ${ratios% *} ${ratios#* }
done
echo "provider CPU: $(( (PROVIDER_CPU_END - PROVIDER_CPU_START) / $(getconf CLK_TCK) )) s"
