#!/bin/sh
# corvane-model against the scripted provider: it must print the model's
# way up and down, read the group's selection, and end with status 0.
set -eu
model="$1"
provider="$2"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'mixed-port: 7890\nproxies: []\n' > "$dir/profile.yaml"
out=$("$model" --profile "$dir/profile.yaml" --engine tun --state-dir "$dir/state" --snapshot Proxy --packet-socket --end-provider \
        --provider "$provider" --channel "$dir/state/run/packet-tunnel.sock" --)
echo "$out"
# A burst of status frames may be read as one change, so the passing
# disconnecting state is not required.
got=$(echo "$out" | grep -v '^state disconnecting$')
expected="state disconnected
state connecting
state connected
selection Proxy=Fast
state disconnected"
if [ "$got" != "$expected" ]; then
  echo "unexpected transitions" >&2
  exit 1
fi
