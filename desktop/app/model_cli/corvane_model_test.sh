#!/bin/sh
# corvane-model against a provider in packet-socket mode: it must print the
# model's way up and down and end with status 0, ending the provider it
# launched. `fake` is the scripted provider (the group's selection is read
# too), `real` the packet-tunnel provider.
set -eu
model="$1"
provider="$2"
kind="$3"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'rules:\n  - MATCH,DIRECT\n' > "$dir/profile.yaml"
snapshot=""
selection=""
if [ "$kind" = fake ]; then
  snapshot="--snapshot Proxy"
  selection="
selection Proxy=Fast"
fi
# shellcheck disable=SC2086
out=$("$model" --profile "$dir/profile.yaml" --engine tun --state-dir "$dir/state" $snapshot --packet-socket \
        --end-provider --provider "$provider" --channel "$dir/state/run/packet-tunnel.sock" \
        --app-group "$dir/state/group" --)
echo "$out"
# A burst of status frames may be read as one change, so the passing
# disconnecting state is not required.
got=$(echo "$out" | grep -v '^state disconnecting$')
expected="state disconnected
state connecting
state connected$selection
state disconnected"
if [ "$got" != "$expected" ]; then
  echo "unexpected transitions" >&2
  exit 1
fi
