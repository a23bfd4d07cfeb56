#!/bin/bash
# DNS answers from the cache over UDP: dnsperf against skarn's DNS server
# (fake IP off, its answer cache warmed from a dnsmasq upstream) beside
# dnsperf against that dnsmasq answering the same names from its own hosts
# table, in the same run, with the same query file and load. Prints each
# server's QPS and lost queries, the ratio, and each server's CPU time.
# The default load (4 clients, 25 queries in flight) measures round trips;
# more in flight (e.g. 8 200) measures what each server can take.
#   skarn-lib/app/dns/server/dns_server_benchmark.sh build/skarn-cli/skarn [seconds] [names] [clients] [in-flight]
set -u
SKARN=$(readlink -f "$1")
SECONDS_EACH=${2:-10}
NAMES=${3:-1000}
CLIENTS=${4:-4}
IN_FLIGHT=${5:-25}
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2> /dev/null; done
  wait 2> /dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
die() { echo "cannot run: $*"; exit 1; }
for p in dnsperf dnsmasq dig; do command -v "$p" > /dev/null || die "$p is not installed"; done
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
answers() { dig @127.0.0.1 -p "$1" +tries=1 +time=1 +short "$2" A 2> /dev/null; }
wait_answer() { for _ in $(seq 100); do [ -n "$(answers "$1" "$2")" ] && return 0; sleep 0.1; done; return 1; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

DNSMASQ_PORT=$(free_port)
SKARN_DNS_PORT=$(free_port)
MIXED_PORT=$(free_port)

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

cat > "$WORK/profile.yaml" << EOF
mixed-port: $MIXED_PORT
bind-address: 127.0.0.1
log-level: warning
dns:
  enable: true
  enhanced-mode: normal
  nameserver: ["udp://127.0.0.1:$DNSMASQ_PORT"]
  default-nameserver: ["udp://127.0.0.1:$DNSMASQ_PORT"]
  listen: 127.0.0.1:$SKARN_DNS_PORT
rules:
  - MATCH,DIRECT
EOF
"$SKARN" run -f "$WORK/profile.yaml" -d "$WORK/run" > "$WORK/engine.log" 2>&1 &
SKARN_PID=$!
PIDS+=($SKARN_PID)
wait_answer "$SKARN_DNS_PORT" host1.bench.test || { cat "$WORK/engine.log"; die "skarn's DNS server did not answer"; }

# One pass through the names fills skarn's cache: every later query is a
# cache hit, as every dnsmasq answer is a table hit.
dnsperf -s 127.0.0.1 -p "$SKARN_DNS_PORT" -d "$WORK/queries" -n 1 > /dev/null 2>&1

# Runs the fixed load against one server; prints "qps lost cpu-seconds".
measure() {
  local port=$1 pid=$2 before after out
  before=$(cpu_ticks "$pid")
  out=$(dnsperf -s 127.0.0.1 -p "$port" -d "$WORK/queries" -l "$SECONDS_EACH" -c "$CLIENTS" -q "$IN_FLIGHT" -t 2 2>&1)
  after=$(cpu_ticks "$pid")
  local qps lost
  qps=$(echo "$out" | awk '/Queries per second:/ {print $4}')
  lost=$(echo "$out" | awk '/Queries lost:/ {print $3}')
  echo "$qps $lost $(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f", t / hz}')"
}

read -r SKARN_QPS SKARN_LOST SKARN_CPU <<< "$(measure "$SKARN_DNS_PORT" "$SKARN_PID")"
read -r DNSMASQ_QPS DNSMASQ_LOST DNSMASQ_CPU <<< "$(measure "$DNSMASQ_PORT" "$DNSMASQ_PID")"
[ -n "$SKARN_QPS" ] && [ -n "$DNSMASQ_QPS" ] || die "dnsperf printed no figures"
echo "names: $NAMES, dnsperf -l $SECONDS_EACH -c $CLIENTS -q $IN_FLIGHT per server, UDP on loopback"
echo "skarn:   $SKARN_QPS qps, lost $SKARN_LOST, server CPU ${SKARN_CPU}s"
echo "dnsmasq: $DNSMASQ_QPS qps, lost $DNSMASQ_LOST, server CPU ${DNSMASQ_CPU}s"
awk -v a="$SKARN_QPS" -v b="$DNSMASQ_QPS" 'BEGIN {printf "ratio (skarn / dnsmasq): %.2fx\n", a / b}'
