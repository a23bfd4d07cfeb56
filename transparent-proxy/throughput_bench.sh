#!/bin/sh
# One TCP connection's download throughput through the transparent proxy
# (TPROXY -> flow engine -> DIRECT) beside the same transfer without the
# provider, in the namespace fixture: curl fetches a 1 GiB file from nginx
# over the veth link, three runs each, and the best of each is reported.
# usage: throughput_bench.sh PROVIDER CTL (as root)
set -u
PROVIDER=$1
CTL=$2
SIZE_MB=${SIZE_MB:-1024}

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
best() { sort -n | tail -n 1; }

direct=$( (fetch proxied; fetch proxied; fetch proxied) | best)
start_provider
proxied=$( (fetch proxied; fetch proxied; fetch proxied) | best)
[ "$direct" != 0 ] && [ "$proxied" != 0 ] || fail "a transfer failed"
grep -qF "stage=claimTCP result=accepted destination=203.0.113.1:8080" "$WORK/provider.log" ||
  fail "the transfers did not go through the provider"
echo "without the provider: $direct MB/s"
echo "through the provider: $proxied MB/s"
awk -v a="$proxied" -v b="$direct" 'BEGIN { printf "ratio (provider / without): %.2f\n", a / b }'
