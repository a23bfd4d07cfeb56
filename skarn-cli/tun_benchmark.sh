#!/bin/sh
# Throughput through a system TUN device: iperf3 inside a private network
# namespace -> route-all tun -> skarn -> DIRECT -> iperf3 server outside,
# beside the same transfer over plain loopback in the same run. TCP with 1
# and 16 connections in both directions, then UDP packets per second with
# 64-byte datagrams. Needs root.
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
iperf3 -s -D -B "$TUN_FAR" -p 15201 --pidfile "$TUN_WORK/iperf-far.pid"
iperf3 -s -D -B 127.0.0.1 -p 15202 --pidfile "$TUN_WORK/iperf-lo.pid"
tun_start_engine "$SKARN" warn "$MTU" || { echo "the tun did not come up"; tail "$TUN_WORK/engine.log"; exit 1; }
ENGINE_CPU_START=$(awk '{print $14 + $15}' /proc/$TUN_ENGINE_PID/stat)

# gbits JSON: the receiver's rate in Gbit/s; pps JSON: UDP packets per second received.
gbits() { python3 -c 'import json,sys; print("%.2f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e9))'; }
pps() { python3 -c 'import json,sys; s=json.load(sys.stdin)["end"]["sum"]; print("%.0f" % ((s["packets"] - s["lost_packets"]) / s["seconds"]))'; }

run() {  # run LABEL ARGS...: one line with loopback, tun and the ratio
  label=$1; shift
  kind=gbits
  case "$*" in *-u*) kind=pps ;; esac
  lo=$(iperf3 -c 127.0.0.1 -p 15202 -t "$SECONDS_PER_RUN" -J "$@" | $kind)
  tun=$(tun_in_ns iperf3 -c "$TUN_FAR" -p 15201 -t "$SECONDS_PER_RUN" -J "$@" | $kind)
  ratio=$(python3 -c "print('%.2f' % ($tun / $lo))")
  printf '%-34s loopback %10s  tun %10s  ratio %s\n' "$label" "$lo" "$tun" "$ratio"
}

echo "tun MTU $MTU, $SECONDS_PER_RUN s per run"
run "TCP 1 connection, Gbit/s"
run "TCP 1 connection reverse, Gbit/s" -R
run "TCP 16 connections, Gbit/s" -P 16
run "TCP 16 connections reverse, Gbit/s" -P 16 -R
run "UDP 64-byte datagrams, packets/s" -u -b 0 -l 64
ENGINE_CPU_END=$(awk '{print $14 + $15}' /proc/$TUN_ENGINE_PID/stat)
echo "engine CPU: $(( (ENGINE_CPU_END - ENGINE_CPU_START) / $(getconf CLK_TCK) )) s"
tun_stop_engine
