#!/bin/sh
# skarn check on a profile whose proxies are converted on several threads:
# the lines the converters log (warnings and entries left out) come in the
# order of the entries, each once.
set -eu
skarn="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

awk 'BEGIN {
  print "mixed-port: 0"
  print "proxies:"
  for (i = 0; i < 6000; i++) {
    if (i % 100 == 7)
      printf "  - {name: tr-%d, type: trojan, server: t%d.example, port: 443, password: x, network: h2}\n", i, i
    else if (i % 100 == 53)
      printf "  - {name: tr-%d, type: trojan, server: t%d.example, port: 443, password: x, skip-cert-verify: true}\n", i, i
    else
      printf "  - {name: ss-%d, type: ss, server: 10.0.0.1, port: %d, cipher: aes-128-gcm, password: p}\n", i, 1000 + i
  }
  print "rules:"
  print "  - MATCH,DIRECT"
}' > "$dir/profile.yaml"

"$skarn" check -f "$dir/profile.yaml" 2> "$dir/log" > /dev/null
grep -o -e 'failed to load trojan outbound tr-[0-9]*' -e 'skipping TLS cert verification for t[0-9]*' "$dir/log" |
  sed 's/.*[^0-9]\([0-9]*\)$/\1/' > "$dir/order"
awk 'BEGIN { for (i = 0; i < 6000; i++) if (i % 100 == 7 || i % 100 == 53) print i }' > "$dir/expected"
if ! cmp -s "$dir/order" "$dir/expected"; then
  echo "log lines out of entry order:" >&2
  diff "$dir/expected" "$dir/order" | head -20 >&2
  exit 1
fi
