#!/bin/sh
# Throughput of the packet-tunnel provider's path (its TUN device -> packet
# loops -> C interface -> packet-flow bridge -> engine -> DIRECT) beside the
# kernel's veth path and the engine's own TUN runner, in one run: iperf3 in
# a private network namespace to a server in a second. The paths take turns
# round by round (kernel, provider, runner, then again), so a change of the
# machine's load reaches all of them alike; each figure is the median of
# the rounds. The provider is what the app uses; the runner is the engine
# reading its TUN device itself, so provider/runner is what the packet
# loops and the bridge cost. Needs root; not run by ctest.
#   packet-tunnel/tun_benchmark.sh build/skarn-cli/skarn \
#     build/packet-tunnel/corvane-packet-tunnel \
#     build/packet-tunnel/corvane-packet-tunnel-ctl [seconds [rounds]]
# LOAD=N runs `stress-ng --cpu N` beside it (a machine with other work);
# RUNNER=0 leaves the runner out.
set -u
SKARN=$(readlink -f "$1")
PROVIDER=$(readlink -f "$2")
CTL=$(readlink -f "$3")
SECONDS_PER_RUN=${4:-5}
ROUNDS=${5:-3}
LOAD=${LOAD:-0}
RUNNER=${RUNNER:-1}
. "$(dirname "$0")/../skarn-cli/tun_netns.sh"

reason=$(tun_unavailable)
[ -z "$reason" ] || { echo "cannot run: $reason"; exit 1; }
command -v iperf3 > /dev/null || { echo "cannot run: iperf3 is not installed"; exit 1; }
[ "$LOAD" = 0 ] || command -v stress-ng > /dev/null || { echo "cannot run: stress-ng is not installed"; exit 1; }
PROVIDER_PID=""
STRESS_PID=""
bench_cleanup() {
  [ -n "$PROVIDER_PID" ] && kill -KILL "$PROVIDER_PID" 2>/dev/null
  [ -n "$STRESS_PID" ] && kill -TERM "$STRESS_PID" 2>/dev/null
  tun_cleanup
}
trap bench_cleanup EXIT
tun_setup
# The provider leaves private networks to the main table, so the far
# server also listens on a documentation address that only the default
# route (the tunnel, once up) reaches; without a tunnel the veth's default
# route reaches it: the kernel path.
SERVER=198.51.100.7
ip -n "$TUN_FAR_NS" addr add "$SERVER/32" dev "$TUN_VETH_OUT"
tun_in_far iperf3 -s -D -B "$SERVER" -p 15202 --pidfile "$TUN_WORK/iperf-far.pid"
for _ in $(seq 1 500); do [ -s "$TUN_WORK/iperf-far.pid" ] && break; sleep 0.02; done

CASES="1 connection (upload)|
1 connection reverse (download)|-R
8 connections|-P 8
8 connections reverse|-P 8 -R
16 connections|-P 16
16 connections reverse|-P 16 -R
UDP 64-byte datagrams (packets/s)|-u -b 0 -l 64"

gbits() { python3 -c 'import json,sys
try: print("%.2f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e9))
except Exception: print("-")'; }
pps() { python3 -c 'import json,sys
try: s = json.load(sys.stdin)["end"]["sum"]; print("%.0f" % ((s["packets"] - s["lost_packets"]) / s["seconds"]))
except Exception: print("-")'; }
measure() {  # measure ARGS...: one figure from the namespace to the server
  kind=gbits
  case "$*" in *-u*) kind=pps ;; esac
  tun_in_ns iperf3 -c "$SERVER" -p 15202 -t "$SECONDS_PER_RUN" -J "$@" | $kind
}
# TCP segments that arrived out of order in both namespaces since the last
# call: a sender that sleeps and wakes on another core has its packets
# queued on that core's backlog, and a later one can overtake an earlier
# one still waiting on a busy core. The far TCP then retransmits for
# nothing and slows down; this shows when a slow figure comes from that.
reordered() {
  total=0
  for ns in "$TUN_NS" "$TUN_FAR_NS"; do
    n=$(ip netns exec "$ns" env NSTAT_HISTORY="$TUN_WORK/nstat.$ns" nstat -z TcpExtTCPOFOQueue 2> /dev/null |
        awk '$1 == "TcpExtTCPOFOQueue" {print $2}')
    total=$((total + ${n:-0}))
  done
  echo "$total"
}
measure_all() {  # measure_all PATH: every case, one line "PATH|CASE|FIGURE|REORDERED" each
  echo "$CASES" | while IFS='|' read -r name args; do
    reordered > /dev/null
    figure=$(measure $args)
    echo "$1|$name|$figure|$(reordered)" >> "$TUN_WORK/figures.txt"
  done
}

# The provider, started over its channel with a direct profile, as the
# packet tunnel's namespace test starts it; it stays up between rounds and
# only its tunnel comes and goes.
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

if [ "$LOAD" != 0 ]; then
  stress-ng --cpu "$LOAD" --quiet > /dev/null 2>&1 &
  STRESS_PID=$!
  sleep 2
fi
LOAD_START=$(cut -d' ' -f1 /proc/loadavg)
PROVIDER_CPU=0
: > "$TUN_WORK/figures.txt"
round=0
while [ "$round" -lt "$ROUNDS" ]; do
  round=$((round + 1))
  measure_all kernel

  tun_in_ns "$CTL" --channel "$CHANNEL" start "$TUN_WORK/provider-profile.yaml" > "$TUN_WORK/start.out" 2>&1
  grep -q "status connected" "$TUN_WORK/start.out" || { echo "the provider did not connect"; cat "$TUN_WORK/start.out"; tail "$TUN_WORK/provider.log"; exit 1; }
  cpu_start=$(awk '{print $14 + $15}' /proc/$PROVIDER_PID/stat)
  measure_all provider
  cpu_end=$(awk '{print $14 + $15}' /proc/$PROVIDER_PID/stat)
  PROVIDER_CPU=$((PROVIDER_CPU + cpu_end - cpu_start))
  tun_in_ns "$CTL" --channel "$CHANNEL" stop > /dev/null 2>&1
  # The kernel path again only once the tunnel's default route is gone.
  for _ in $(seq 1 500); do ip -n "$TUN_NS" link show "$TUN_DEV" > /dev/null 2>&1 || break; sleep 0.02; done

  if [ "$RUNNER" != 0 ]; then
    tun_start_engine "$SKARN" warn 1500 || { echo "the engine's tun did not come up"; tail "$TUN_WORK/engine.log"; exit 1; }
    measure_all runner
    tun_stop_engine || { echo "the engine did not stop"; exit 1; }
  fi
done
LOAD_END=$(cut -d' ' -f1 /proc/loadavg)
[ -n "$STRESS_PID" ] && kill -TERM "$STRESS_PID" 2>/dev/null
STRESS_PID=""

echo "MTU 1500, $SECONDS_PER_RUN s per run, median of $ROUNDS interleaved rounds, stress-ng --cpu $LOAD beside," \
     "load average $LOAD_START at the start, $LOAD_END at the end; TCP in Gbit/s"
python3 - "$TUN_WORK/figures.txt" "$CASES" <<'REPORT'
import statistics, sys
figures = {}
reordered = {}
for line in open(sys.argv[1]):
    path, name, value, late = line.rstrip("\n").split("|")
    reordered.setdefault((path, name), []).append(int(late or 0))
    try: figures.setdefault((path, name), []).append(float(value))
    except ValueError: pass
def median(path, name):
    values = figures.get((path, name))
    return statistics.median(values) if values else None
def text(v): return "-" if v is None else "%.2f" % v if v < 1000 else "%.0f" % v
def ratio(a, b): return "-" if a is None or not b else "%.2f" % (a / b)
print("%-34s %8s %9s %7s %15s %15s %15s" % ("", "kernel", "provider", "runner", "provider/kernel",
                                           "runner/kernel", "provider/runner"))
for case in sys.argv[2].splitlines():
    name = case.split("|")[0]
    k, p, r = median("kernel", name), median("provider", name), median("runner", name)
    print("%-34s %8s %9s %7s %15s %15s %15s" % (name, text(k), text(p), text(r), ratio(p, k), ratio(r, k), ratio(p, r)))
    for path in ("kernel", "provider", "runner"):
        if (path, name) in figures:
            print("    %-10s %s" % (path, " ".join(text(v) for v in figures[(path, name)])))
print("TCP segments that arrived out of order, median per run:")
for case in sys.argv[2].splitlines():
    name = case.split("|")[0]
    if "-u" in case: continue
    cells = ["%s %d" % (path, statistics.median(reordered[(path, name)]))
             for path in ("kernel", "provider", "runner") if (path, name) in reordered]
    print("    %-34s %s" % (name, "   ".join(cells)))
REPORT
echo "provider CPU while measured: $((PROVIDER_CPU / $(getconf CLK_TCK))) s"
