#!/bin/bash
# DNS answers at hand over UDP: dnsperf against skarn's DNS server beside
# dnsperf against dnsmasq answering the same names from its own hosts table,
# with the same query file and load, interleaved in one run. Two skarn
# engines are measured: one with fake IP off whose answer cache was warmed
# from that dnsmasq (cache hits), and one in fake-IP mode (pool answers).
# Each round measures all three, in a rotating order; the figures are the
# medians of the rounds. `stress-ng --cpu LOAD` runs beside the whole run,
# so the servers share the machine with other work (LOAD=0: none).
#
# Everything runs in a network namespace of its own that has only the
# loopback device (root, or unshare rights, are needed): no packet can leave
# the machine, and the profiles name no address but 127.0.0.1.
#
# The default load (8 clients, 200 queries in flight, a dnsperf thread pair
# per client) measures what each server can take. With fewer in flight on
# one thread pair (THREADS=1 4 clients 25 in flight, the old default)
# dnsperf sets the pace: a UDP server that answers without any DNS logic
# reaches only about twice dnsmasq's rate there, so that setting measures
# round trips and the scheduler, not the servers.
#   [LOAD=7] [THREADS=8] skarn-lib/app/dns/server/dns_server_benchmark.sh build/skarn-cli/skarn \
#       [seconds] [names] [clients] [in-flight] [rounds]
set -u
if [ -z "${DNS_BENCHMARK_NETNS:-}" ]; then
  DNS_BENCHMARK_NETNS=1 exec unshare --net -- "$0" "$@"
fi
ip link set lo up || { echo "cannot run: loopback does not come up"; exit 1; }

SKARN=$(readlink -f "$1")
SECONDS_EACH=${2:-10}
NAMES=${3:-1000}
CLIENTS=${4:-8}
IN_FLIGHT=${5:-200}
ROUNDS=${6:-3}
LOAD=${LOAD:-7}
THREADS=${THREADS:-8}
. "$(dirname "$0")/../../../../scripts/testing/bench_processes.sh"
for p in dnsperf dnsmasq dig; do command -v "$p" > /dev/null || die "$p is not installed"; done
[ "$LOAD" -eq 0 ] || command -v stress-ng > /dev/null || die "stress-ng is not installed (LOAD=0 runs without)"
. "$(dirname "$0")/../../../../scripts/testing/free_port.sh"
answers() { dig @127.0.0.1 -p "$1" +tries=1 +time=1 +short "$2" A 2> /dev/null; }
wait_answer() { for _ in $(seq 100); do [ -n "$(answers "$1" "$2")" ] && return 0; sleep 0.1; done; return 1; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

DNSMASQ_PORT=$(free_port)

# NAMES hosts, one A record each; the same names make the query file.
for i in $(seq "$NAMES"); do
  echo "10.77.$((i / 250)).$((i % 250 + 1)) host$i.bench.test"
  echo "host$i.bench.test A" >> "$WORK/queries"
done > "$WORK/hosts"

dnsmasq --keep-in-foreground --no-resolv --no-hosts --addn-hosts="$WORK/hosts" \
  --local-ttl=3600 --cache-size=10000 --listen-address=127.0.0.1 --bind-interfaces --port="$DNSMASQ_PORT" \
  --user="$(id -un)" --pid-file= --log-facility="$WORK/dnsmasq.log" &
DNSMASQ_PID=$!
PIDS+=($DNSMASQ_PID)
wait_answer "$DNSMASQ_PORT" host1.bench.test || die "dnsmasq did not answer"

# Starts an engine whose DNS server listens on a port of its own, with
# dnsmasq as its only nameserver; prints "port pid".
start_engine() {
  local name=$1 mode=$2 port mixed
  port=$(free_port)
  mixed=$(free_port)
  mkdir -p "$WORK/$name"
  cat > "$WORK/$name/profile.yaml" << EOF
mixed-port: $mixed
bind-address: 127.0.0.1
log-level: warning
dns:
  enable: true
  enhanced-mode: $mode
  default-nameserver: ["udp://127.0.0.1:$DNSMASQ_PORT"]
  nameserver: ["udp://127.0.0.1:$DNSMASQ_PORT"]
  listen: 127.0.0.1:$port
rules:
  - MATCH,DIRECT
EOF
  "$SKARN" run -f "$WORK/$name/profile.yaml" -d "$WORK/$name/run" > "$WORK/$name/engine.log" 2>&1 &
  echo "$port $!"
}
read -r CACHE_PORT CACHE_PID <<< "$(start_engine cache normal)"
PIDS+=($CACHE_PID)
read -r FAKE_PORT FAKE_PID <<< "$(start_engine fake fake-ip)"
PIDS+=($FAKE_PID)
wait_answer "$CACHE_PORT" host1.bench.test || { cat "$WORK/cache/engine.log"; die "skarn's DNS server did not answer"; }
wait_answer "$FAKE_PORT" host1.bench.test || { cat "$WORK/fake/engine.log"; die "skarn's fake-IP DNS server did not answer"; }

# One pass through the names fills the cache and hands out every fake
# address: every later query is answered at hand, as every dnsmasq answer
# is a table hit.
dnsperf -s 127.0.0.1 -p "$CACHE_PORT" -d "$WORK/queries" -n 1 > /dev/null 2>&1
dnsperf -s 127.0.0.1 -p "$FAKE_PORT" -d "$WORK/queries" -n 1 > /dev/null 2>&1

if [ "$LOAD" -gt 0 ]; then
  stress-ng --cpu "$LOAD" --quiet > /dev/null 2>&1 &
  PIDS+=($!)
fi

# Runs the fixed load against one server; prints "qps lost cpu-seconds".
measure() {
  local port=$1 pid=$2 before after out qps lost
  before=$(cpu_ticks "$pid")
  out=$(dnsperf -s 127.0.0.1 -p "$port" -d "$WORK/queries" -l "$SECONDS_EACH" -c "$CLIENTS" -T "$THREADS" -q "$IN_FLIGHT" -t 2 2>&1)
  after=$(cpu_ticks "$pid")
  qps=$(echo "$out" | awk '/Queries per second:/ {print $4}')
  lost=$(echo "$out" | awk '/Queries lost:/ {print $3}')
  [ -n "$qps" ] || die "dnsperf printed no figures"
  echo "$qps $lost $(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f", t / hz}')"
}

SERVERS=(cache dnsmasq fake)
declare -A PORT=([cache]=$CACHE_PORT [dnsmasq]=$DNSMASQ_PORT [fake]=$FAKE_PORT)
declare -A PID=([cache]=$CACHE_PID [dnsmasq]=$DNSMASQ_PID [fake]=$FAKE_PID)
declare -A QPS=([cache]="" [dnsmasq]="" [fake]="")
echo "names: $NAMES, dnsperf -l $SECONDS_EACH -c $CLIENTS -T $THREADS -q $IN_FLIGHT per server and round, UDP on loopback," \
  "stress-ng --cpu $LOAD beside, load average $(cut -d' ' -f1 /proc/loadavg) at the start"
for round in $(seq "$ROUNDS"); do
  line="round $round:"
  for k in 0 1 2; do
    server=${SERVERS[$(((round + k) % 3))]}
    read -r qps lost cpu <<< "$(measure "${PORT[$server]}" "${PID[$server]}")"
    QPS[$server]+="$qps "
    line+=" $server $qps qps (lost $lost, CPU ${cpu}s);"
  done
  echo "$line"
done
median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
CACHE_QPS=$(echo "${QPS[cache]}" | median)
DNSMASQ_QPS=$(echo "${QPS[dnsmasq]}" | median)
FAKE_QPS=$(echo "${QPS[fake]}" | median)
echo "medians: skarn cache hits $CACHE_QPS qps, skarn fake IP $FAKE_QPS qps, dnsmasq $DNSMASQ_QPS qps," \
  "load average $(cut -d' ' -f1 /proc/loadavg) at the end"
awk -v a="$CACHE_QPS" -v f="$FAKE_QPS" -v b="$DNSMASQ_QPS" \
  'BEGIN {printf "ratio (skarn / dnsmasq): cache hits %.2fx, fake IP %.2fx\n", a / b, f / b}'
