#!/bin/sh
# Throughput through a system TUN device: iperf3 inside a private network
# namespace -> route-all tun -> skarn -> DIRECT -> iperf3 server in a second,
# beside the kernel's own path (the same transfer from the namespace,
# bound to the veth so that it passes the tun's routes by) in the same run,
# interleaved: every round measures each case once on either path, the
# kernel first in odd rounds and the tun first in even ones, so that a
# change of the machine's load meets both. TCP with 1, 8 and 16
# connections in both directions ("reverse" is the download direction: the
# far server sends through the engine to the client in the namespace),
# then UDP packets per second with 64-byte datagrams. Prints every round
# and the medians with their ratio. Needs root.
#   skarn-cli/tun_benchmark.sh build/skarn-cli/skarn [seconds] [mtu] [rounds]
# CASES (a space-separated list of case names below) picks some cases only.
set -u
SKARN=$(readlink -f "$1")
SECONDS_PER_RUN=${2:-5}
MTU=${3:-1500}
ROUNDS=${4:-3}
. "$(dirname "$0")/tun_netns.sh"

reason=$(tun_unavailable)
[ -z "$reason" ] || { echo "cannot run: $reason"; exit 1; }
command -v iperf3 > /dev/null || { echo "cannot run: iperf3 is not installed"; exit 1; }
trap tun_cleanup EXIT
tun_exit_on_signals
tun_setup
tun_in_far iperf3 -s -D -B "$TUN_FAR" -p 15201 --pidfile "$TUN_WORK/iperf-far.pid"
tun_start_engine "$SKARN" warn "$MTU" || { echo "the tun did not come up"; tail "$TUN_WORK/engine.log"; exit 1; }

# gbits JSON: the receiver's rate in Gbit/s; pps JSON: UDP packets per second received.
gbits() { python3 -c 'import json,sys; print("%.2f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e9))'; }
pps() { python3 -c 'import json,sys; s=json.load(sys.stdin)["end"]["sum"]; print("%.0f" % ((s["packets"] - s["lost_packets"]) / s["seconds"]))'; }

# measure PATH ARGS...: one figure from the namespace to the far address;
# PATH "kernel" binds the client to the veth, "tun" leaves it to the routes.
measure() {
  path=$1
  shift
  kind=gbits
  case "$*" in *-u*) kind=pps ;; esac
  bind=""
  [ "$path" = kernel ] && bind="--bind-dev $TUN_VETH_IN"
  # shellcheck disable=SC2086
  tun_in_ns iperf3 -c "$TUN_FAR" -p 15201 $bind -t "$SECONDS_PER_RUN" -J "$@" | $kind
}

ALL="up1 down1 up8 down8 up16 down16 udp64"
label() {
  case $1 in
    up1) echo "TCP 1 connection (upload), Gbit/s" ;;
    down1) echo "TCP 1 connection reverse (download), Gbit/s" ;;
    up8) echo "TCP 8 connections, Gbit/s" ;;
    down8) echo "TCP 8 connections reverse, Gbit/s" ;;
    up16) echo "TCP 16 connections, Gbit/s" ;;
    down16) echo "TCP 16 connections reverse, Gbit/s" ;;
    udp64) echo "UDP 64-byte datagrams, packets/s" ;;
  esac
}
args() {
  case $1 in
    up1) echo "" ;;
    down1) echo "-R" ;;
    up8) echo "-P 8" ;;
    down8) echo "-P 8 -R" ;;
    up16) echo "-P 16" ;;
    down16) echo "-P 16 -R" ;;
    udp64) echo "-u -b 0 -l 64" ;;
  esac
}

ENGINE_CPU_START=$(awk '{print $14 + $15}' /proc/$TUN_ENGINE_PID/stat)
echo "tun MTU $MTU, $SECONDS_PER_RUN s per run, $ROUNDS rounds, load $(cut -d' ' -f1-3 /proc/loadavg)"
round=1
while [ "$round" -le "$ROUNDS" ]; do
  for c in ${CASES:-$ALL}; do
    # shellcheck disable=SC2046
    if [ $((round % 2)) = 1 ]; then
      k=$(measure kernel $(args "$c"))
      t=$(measure tun $(args "$c"))
    else
      t=$(measure tun $(args "$c"))
      k=$(measure kernel $(args "$c"))
    fi
    echo "$k" >> "$TUN_WORK/$c.kernel"
    echo "$t" >> "$TUN_WORK/$c.tun"
    printf 'round %s %-44s kernel veth %10s  tun %10s\n' "$round" "$(label "$c")" "$k" "$t"
  done
  round=$((round + 1))
done
echo "medians, load $(cut -d' ' -f1-3 /proc/loadavg):"
median() { sort -g "$1" | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
for c in ${CASES:-$ALL}; do
  k=$(median "$TUN_WORK/$c.kernel")
  t=$(median "$TUN_WORK/$c.tun")
  ratio=$(python3 -c "print('%.2f' % ($t / $k if $k else 0))")
  printf '%-44s kernel veth %10s  tun %10s  ratio %s\n' "$(label "$c")" "$k" "$t" "$ratio"
done
ENGINE_CPU_END=$(awk '{print $14 + $15}' /proc/$TUN_ENGINE_PID/stat)
echo "engine CPU: $(( (ENGINE_CPU_END - ENGINE_CPU_START) / $(getconf CLK_TCK) )) s"
tun_stop_engine
