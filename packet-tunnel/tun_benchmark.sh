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
# RUNNER=0 leaves the runner out; ONLY=REGEX runs only the cases whose
# name matches (ONLY='^1 ' the single streams). Besides the throughput it reports what
# each path costs: CPU-seconds per GiB delivered of the two iperf3 ends
# (sender + receiver, as each measures its own user + system time) and of
# the provider's and the runner's process (all threads and its child
# processes, from /proc), so
# provider / kernel is the provider's cost per byte against the whole of
# the kernel path's.
set -u
SKARN=$(readlink -f "$1")
PROVIDER=$(readlink -f "$2")
CTL=$(readlink -f "$3")
SECONDS_PER_RUN=${4:-5}
ROUNDS=${5:-3}
LOAD=${LOAD:-0}
RUNNER=${RUNNER:-1}
ONLY=${ONLY:-}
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
tun_exit_on_signals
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
[ -z "$ONLY" ] || CASES=$(echo "$CASES" | grep -E -- "$ONLY")
[ -n "$CASES" ] || { echo "cannot run: no case matches ONLY=$ONLY"; exit 1; }

# iperf3's JSON -> "FIGURE|BYTES|ENDS_CPU": Gbit/s received (packets/s
# delivered for UDP), the bytes delivered and the CPU-seconds both ends
# spent over the test (each end's own user + system share of its duration).
figure() { python3 -c 'import json,sys
try:
    run = json.load(sys.stdin)
    end = run["end"]
    cpu = end["cpu_utilization_percent"]
    if "lost_packets" not in end.get("sum", {}):
        s = end["sum_received"]; figure = "%.2f" % (s["bits_per_second"] / 1e9); delivered = s["bytes"]
        seconds = end["sum_sent"]["seconds"]
    else:
        # UDP: the datagrams the server took in. The "sum" of the sender
        # counts what it sent less the gaps the server saw, so a path that
        # queues what it cannot pass on yet would count that as delivered.
        s = end.get("sum_received", end["sum"]); seconds = s["seconds"]; delivered = s["bytes"]
        figure = "%.0f" % (delivered / run["start"]["test_start"]["blksize"] / seconds)
    print("%s|%d|%.3f" % (figure, delivered, (cpu["host_total"] + cpu["remote_total"]) / 100 * seconds))
except Exception: print("-|0|0")'; }
measure() {  # measure ARGS...: one run from the namespace to the server
  tun_in_ns iperf3 -c "$SERVER" -p 15202 -t "$SECONDS_PER_RUN" -J "$@" | figure
}
# CPU-seconds (user + system, all threads, including those that ended) of
# process $1 and of the processes it started so far; 0 when there is none.
process_cpu() {
  [ -n "$1" ] && [ -r "/proc/$1/stat" ] || { echo 0; return; }
  stats="/proc/$1/stat"
  for child in $(cat /proc/"$1"/task/*/children 2> /dev/null); do stats="$stats /proc/$child/stat"; done
  # shellcheck disable=SC2086
  cat $stats 2> /dev/null | awk -v hz="$(getconf CLK_TCK)" '{sub(/^.*\) /, ""); cpu += $12 + $13}
                                                          END {printf "%.2f\n", cpu / hz}'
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
# measure_all PATH [PID]: every case, one line
# "PATH|CASE|FIGURE|BYTES|ENDS_CPU|REORDERED|PROCESS_CPU" each, PROCESS_CPU
# being what process PID (the provider, the runner) spent meanwhile.
measure_all() {
  echo "$CASES" | while IFS='|' read -r name args; do
    reordered > /dev/null
    cpu_start=$(process_cpu "${2:-}")
    run=$(measure $args)
    cpu_end=$(process_cpu "${2:-}")
    echo "$1|$name|$run|$(reordered)|$(echo "$cpu_start $cpu_end" | awk '{printf "%.2f", $2 - $1}')" >> "$TUN_WORK/figures.txt"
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
: > "$TUN_WORK/figures.txt"
round=0
while [ "$round" -lt "$ROUNDS" ]; do
  round=$((round + 1))
  measure_all kernel

  tun_in_ns "$CTL" --channel "$CHANNEL" start "$TUN_WORK/provider-profile.yaml" > "$TUN_WORK/start.out" 2>&1
  grep -q "status connected" "$TUN_WORK/start.out" || { echo "the provider did not connect"; cat "$TUN_WORK/start.out"; tail "$TUN_WORK/provider.log"; exit 1; }
  measure_all provider "$PROVIDER_PID"
  tun_in_ns "$CTL" --channel "$CHANNEL" stop > /dev/null 2>&1
  # The kernel path again only once the tunnel's default route is gone.
  for _ in $(seq 1 500); do ip -n "$TUN_NS" link show "$TUN_DEV" > /dev/null 2>&1 || break; sleep 0.02; done

  if [ "$RUNNER" != 0 ]; then
    tun_start_engine "$SKARN" warn 1500 || { echo "the engine's tun did not come up"; tail "$TUN_WORK/engine.log"; exit 1; }
    measure_all runner "$TUN_ENGINE_PID"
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
moved = {}  # (path, name) -> [bytes, ends' CPU-seconds, the process's CPU-seconds] over all rounds
for line in open(sys.argv[1]):
    path, name, value, delivered, ends_cpu, late, process_cpu = line.rstrip("\n").split("|")
    reordered.setdefault((path, name), []).append(int(late or 0))
    try: figures.setdefault((path, name), []).append(float(value))
    except ValueError: pass
    total = moved.setdefault((path, name), [0, 0.0, 0.0])
    total[0] += int(delivered or 0)
    total[1] += float(ends_cpu or 0)
    total[2] += float(process_cpu or 0)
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
def per_gib(path, name, which):
    total = moved.get((path, name))
    return total[which] / (total[0] / 2**30) if total and total[0] else None
def cpu(v): return "-" if v is None else "%.2f" % v
print("CPU-seconds per GiB delivered, over all rounds: kernel = its iperf3 sender + receiver; provider and")
print("runner = that process (all threads), with its case's iperf3 ends beside it; /kernel = the process against")
print("the kernel path's sender + receiver")
print("%-34s %8s %9s %9s %8s %9s %15s %13s" % ("", "kernel", "provider", "its ends", "runner", "its ends",
                                              "provider/kernel", "runner/kernel"))
for case in sys.argv[2].splitlines():
    name = case.split("|")[0]
    k = per_gib("kernel", name, 1)
    p, pe = per_gib("provider", name, 2), per_gib("provider", name, 1)
    r, re = per_gib("runner", name, 2), per_gib("runner", name, 1)
    print("%-34s %8s %9s %9s %8s %9s %15s %13s" % (name, cpu(k), cpu(p), cpu(pe), cpu(r), cpu(re),
                                                  ratio(p, k), ratio(r, k)))
REPORT
