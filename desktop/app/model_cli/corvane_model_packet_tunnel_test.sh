#!/bin/sh
# corvane-model against the real packet-tunnel provider in packet-socket
# mode: it must reach connected, print its transitions, disconnect and end
# the provider it launched.
set -eu
model="$1"
provider="$2"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'rules:\n  - MATCH,DIRECT\n' > "$dir/profile.yaml"
out=$("$model" --profile "$dir/profile.yaml" --engine tun --state-dir "$dir/state" --packet-socket --end-provider \
        --provider "$provider" --channel "$dir/state/run/packet-tunnel.sock" --app-group "$dir/state/group" --)
echo "$out"
got=$(echo "$out" | grep -v '^state disconnecting$')
expected="state disconnected
state connecting
state connected
state disconnected"
if [ "$got" != "$expected" ]; then
  echo "unexpected transitions" >&2
  exit 1
fi
