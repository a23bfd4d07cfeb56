#!/bin/sh
# Throughput through a system TUN device: iperf3 inside a private network
# namespace -> route-all tun -> skarn -> DIRECT -> iperf3 server in a second,
# beside the kernel's own path (the same transfer from the namespace over
# the veth pair, before the tun takes the routes) in the same run. TCP with
# 1 and 16 connections in both directions ("reverse" is the download
# direction: the far server sends through the engine to the client in
# the namespace), then UDP packets per second with 64-byte datagrams.
# Needs root.
#   skarn-cli/tun_benchmark.sh build/skarn-cli/skarn [seconds] [mtu]
set -u
SKARN=$(readlink -f "$1")
SECONDS_PER_RUN=${2:-5}
MTU=${3:-1500}
. "$(dirname "$0")/tun_netns.sh"

reason=$(tun_unavailable)
[ -z "$reason" ] || { echo "cannot run: $reason"; exit 1; }
command -v iperf3 > /dev/null || { echo "cannot run: iperf3 is not installed"; exit 1; }
trap tun_cleanup EXIT
tun_setup
tun_in_far iperf3 -s -D -B "$TUN_FAR" -p 15201 --pidfile "$TUN_WORK/iperf-far.pid"

# gbits JSON: the receiver's rate in Gbit/s; pps JSON: UDP packets per second received.
gbits() { python3 -c 'import json,sys; print("%.2f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e9))'; }
pps() { python3 -c 'import json,sys; s=json.load(sys.stdin)["end"]["sum"]; print("%.0f" % ((s["packets"] - s["lost_packets"]) / s["seconds"]))'; }

measure() {  # measure ARGS...: one figure from the namespace to the far address
  kind=gbits
  case "$*" in *-u*) kind=pps ;; esac
  tun_in_ns iperf3 -c "$TUN_FAR" -p 15201 -t "$SECONDS_PER_RUN" -J "$@" | $kind
}

set -- "TCP 1 connection (upload), Gbit/s|" \
       "TCP 1 connection reverse (download), Gbit/s|-R" \
       "TCP 16 connections, Gbit/s|-P 16" \
       "TCP 16 connections reverse, Gbit/s|-P 16 -R" \
       "UDP 64-byte datagrams, packets/s|-u -b 0 -l 64"
# The kernel path first: the namespace's default route goes over the veth.
for case in "$@"; do
  echo "$(measure ${case#*|})" >> "$TUN_WORK/kernel.txt"
done
tun_start_engine "$SKARN" warn "$MTU" || { echo "the tun did not come up"; tail "$TUN_WORK/engine.log"; exit 1; }
ENGINE_CPU_START=$(awk '{print $14 + $15}' /proc/$TUN_ENGINE_PID/stat)

echo "tun MTU $MTU, $SECONDS_PER_RUN s per run"
i=0
for case in "$@"; do
  i=$((i + 1))
  kernel=$(sed -n "${i}p" "$TUN_WORK/kernel.txt")
  tun=$(measure ${case#*|})
  ratio=$(python3 -c "print('%.2f' % ($tun / $kernel))")
  printf '%-44s kernel veth %10s  tun %10s  ratio %s\n' "${case%%|*}" "$kernel" "$tun" "$ratio"
done
ENGINE_CPU_END=$(awk '{print $14 + $15}' /proc/$TUN_ENGINE_PID/stat)
echo "engine CPU: $(( (ENGINE_CPU_END - ENGINE_CPU_START) / $(getconf CLK_TCK) )) s"
tun_stop_engine
