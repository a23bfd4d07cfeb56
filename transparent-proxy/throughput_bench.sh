#!/bin/sh
# One TCP connection's download throughput through the transparent proxy
# (TPROXY -> flow engine -> DIRECT) beside the kernel's own path in the same
# run: curl in the namespace fixture fetches a 1 GiB file from nginx over
# the veth link, three times without the provider (first), then three
# times through it; the median of each and their ratio are printed.
# With PROFILE=FILE a fourth fetch through the provider runs under
# `perf record -g` of the provider, written to FILE.
# usage: throughput_bench.sh PROVIDER CTL (as root; not run by ctest)
set -u
PROVIDER=$1
CTL=$2
SIZE_MB=${SIZE_MB:-1024}
PROFILE=${PROFILE:-}

SOURCE_DIR="$(dirname "$0")/.."
. "$(dirname "$0")/namespace_fixture.sh"
truncate -s "${SIZE_MB}M" "$WORK/www/big.bin"
chmod 644 "$WORK/www/big.bin"

# Prints the download rate in MB/s of one fetch from cgroup $1.
fetch() {
  out=$(curl_in "$1" -s -o /dev/null --max-time 120 -w '%{size_download} %{time_total}' http://203.0.113.1:8080/big.bin)
  set -- $out
  [ "${1:-0}" = "$((SIZE_MB * 1048576))" ] || { echo "short transfer: ${1:-0} bytes" >&2; echo 0; return; }
  awk -v b="$1" -v t="$2" 'BEGIN { printf "%.1f\n", b / t / 1e6 }'
}
median() { sort -n | sed -n 2p; }
runs() { for i in 1 2 3; do fetch proxied; done | tee -a "$WORK/runs-$1" | median; }

# The kernel path first: the same namespaces, cgroup and transfer, with no
# provider and no nftables table. One fetch before it is not counted: the
# first read of the sparse file fills nginx's page cache.
fetch proxied > /dev/null
kernel=$(runs kernel)
start_provider
proxied=$(runs provider)
[ "$kernel" != 0 ] && [ "$proxied" != 0 ] || fail "a transfer failed"
grep -qF "stage=claimTCP result=accepted destination=203.0.113.1:8080" "$WORK/provider.log" ||
  fail "the transfers did not go through the provider"
echo "kernel path (no provider): $kernel MB/s (runs: $(tr '\n' ' ' < "$WORK/runs-kernel"))"
echo "through the provider:      $proxied MB/s (runs: $(tr '\n' ' ' < "$WORK/runs-provider"))"
awk -v a="$proxied" -v b="$kernel" 'BEGIN { printf "ratio (provider / kernel path): %.2f\n", a / b }'

if [ -n "$PROFILE" ]; then
  perf record -g -o "$PROFILE" -p "$PROVIDER_PID" > "$WORK/perf.out" 2>&1 &
  perf_pid=$!
  sleep 1
  echo "profiled fetch: $(fetch proxied) MB/s"
  kill -INT "$perf_pid"
  wait "$perf_pid"
fi
