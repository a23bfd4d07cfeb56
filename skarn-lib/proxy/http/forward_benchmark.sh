#!/bin/bash
# Plain-http forwarding beside a CONNECT tunnel: one file downloaded from
# nginx through skarn's mixed port (MATCH,DIRECT), with curl -x (the
# forwarder: the request goes on through the memory pipe into the
# dispatcher's relay) and with curl -p -x (CONNECT: the relay joins the two
# sockets), in turns, in the same run. Prints the median rate of each,
# the ratio, every round's figures, the engine's CPU time per download and
# the load average before and after.
#   skarn-lib/proxy/http/forward_benchmark.sh build/skarn-cli/skarn [MiB] [rounds]
set -u
SKARN=$(readlink -f "$1")
MIB=${2:-50}
ROUNDS=${3:-9}
TESTING="$(dirname "$0")/../../../scripts/testing"
. "$TESTING/bench_processes.sh"
. "$TESTING/free_port.sh"
. "$TESTING/nginx_conf.sh"
for p in nginx curl; do command -v "$p" > /dev/null || die "$p is not installed"; done
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

NGINX_PORT=$(free_port)
MIXED_PORT=$(free_port)

mkdir -p "$WORK/www"
# Written out, not sparse: nginx reads real pages, as from any file.
head -c "$((MIB << 20))" /dev/urandom > "$WORK/www/blob"
write_nginx_conf "  sendfile on;
  server { listen 127.0.0.1:$NGINX_PORT; root $WORK/www; }"
# In the foreground as this user (its workers could not read WORK).
nginx -p "$WORK" -c "$WORK/nginx.conf" -g "master_process off;" &
PIDS+=($!)
wait_port "$NGINX_PORT" || die "nginx did not start"

printf 'mixed-port: %s\nbind-address: 127.0.0.1\nlog-level: warning\nrules:\n  - MATCH,DIRECT\n' "$MIXED_PORT" \
  > "$WORK/profile.yaml"
"$SKARN" run -f "$WORK/profile.yaml" -d "$WORK/run" > "$WORK/engine.log" 2>&1 &
SKARN_PID=$!
PIDS+=($SKARN_PID)
wait_port "$MIXED_PORT" || { tail "$WORK/engine.log"; die "skarn did not start"; }

URL="http://127.0.0.1:$NGINX_PORT/blob"
# fetch [curl options]: MiB/s of one whole download through the mixed port.
fetch() {
  local out
  out=$(curl -sS -o /dev/null -w '%{size_download} %{speed_download}' -x "http://127.0.0.1:$MIXED_PORT" "$@" "$URL") \
    || return 1
  set -- $out
  [ "$1" = "$((MIB << 20))" ] || return 1
  awk -v s="$2" 'BEGIN { printf "%.1f", s / 1048576 }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One of each first, not counted: nginx's page cache and the engine's pools.
fetch > /dev/null && fetch -p > /dev/null || { tail "$WORK/engine.log"; die "a warm-up download failed"; }
load_before=$(load)
forwarded=()
tunnelled=()
forwarded_cpu=0
tunnelled_cpu=0
for _ in $(seq "$ROUNDS"); do
  a=$(cpu_ticks "$SKARN_PID")
  r=$(fetch) || { tail "$WORK/engine.log"; die "the forwarded download failed"; }
  forwarded+=("$r")
  b=$(cpu_ticks "$SKARN_PID")
  forwarded_cpu=$((forwarded_cpu + b - a))
  r=$(fetch -p) || { tail "$WORK/engine.log"; die "the CONNECT download failed"; }
  tunnelled+=("$r")
  tunnelled_cpu=$((tunnelled_cpu + $(cpu_ticks "$SKARN_PID") - b))
done
load_after=$(load)
hz=$(getconf CLK_TCK)
f=$(median "${forwarded[@]}")
t=$(median "${tunnelled[@]}")
per() { awk -v c="$1" -v h="$hz" -v r="$ROUNDS" 'BEGIN { printf "%.3f", c / h / r }'; }
echo "$MIB MiB from nginx through skarn's mixed port, median of $ROUNDS rounds in turns (MiB/s)"
echo "forwarded (curl -x)       $f MiB/s   engine CPU $(per $forwarded_cpu) s per download   rounds: ${forwarded[*]}"
echo "CONNECT (curl -p -x)      $t MiB/s   engine CPU $(per $tunnelled_cpu) s per download   rounds: ${tunnelled[*]}"
# Each round's ratio too: rounds side by side share the machine's moment.
pairs=()
for i in "${!forwarded[@]}"; do pairs+=("$(awk -v a="${forwarded[$i]}" -v b="${tunnelled[$i]}" 'BEGIN { printf "%.3f", a / b }')"); done
echo "ratio forwarded / CONNECT $(awk -v a="$f" -v b="$t" 'BEGIN { printf "%.2f", a / b }') (of the medians), $(median "${pairs[@]}") (median of the rounds' ratios)"
echo "load average before $load_before, after $load_after ($(nproc) processors)"
