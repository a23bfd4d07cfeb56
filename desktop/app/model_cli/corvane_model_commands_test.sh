#!/bin/sh
# corvane-model's command line against the scripted provider: --help lists
# every option, and a commands file names a group with spaces in quotes.
# The scripted provider answers no latency, so the switch is refused and
# the model must hold the member the provider still uses, not none.
set -eu
model="$1"
provider="$2"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

help=$("$model" --help) || fail "--help ended with status $?"
for option in --profile --engine --state-dir --snapshot --packet-socket --end-provider --wait-file --commands \
              --provider --help; do
  echo "$help" | grep -q -- "^  $option" || fail "--help does not list $option"
done
status=0
"$model" --no-such-option 2> "$dir/usage" || status=$?
[ $status = 2 ] || fail "a wrong option ended with status $status"
grep -q -- "--commands FILE" "$dir/usage" || fail "no usage text for a wrong option"

cat > "$dir/profile.yaml" <<'PROFILE'
proxies:
  - {name: Fast, type: socks5, server: 127.0.0.1, port: 1}
  - {name: Slow, type: socks5, server: 127.0.0.1, port: 1}
proxy-groups:
  - {name: My Group, type: select, proxies: [Fast, Slow]}
rules:
  - MATCH,DIRECT
PROFILE
"$model" --profile "$dir/profile.yaml" --engine tun --state-dir "$dir/state" --packet-socket --end-provider \
  --wait-file "$dir/done" --commands "$dir/commands" \
  --provider "$provider" --channel "$dir/state/run/packet-tunnel.sock" --app-group "$dir/state/group" -- \
  > "$dir/out" 2> "$dir/err" &
pid=$!
i=0
until grep -qx connected "$dir/out"; do
  kill -0 $pid 2>/dev/null || { cat "$dir/out" "$dir/err"; fail "the model ended before connecting"; }
  i=$((i + 1)); [ $i -gt 1500 ] && fail "the model did not connect"
  sleep 0.02
done
printf '%s\n' 'select "My Group" Slow' "select 'My Group" 'select My Group Slow' > "$dir/commands.new"
mv "$dir/commands.new" "$dir/commands"
i=0
until grep -qx done "$dir/out"; do
  i=$((i + 1)); [ $i -gt 1500 ] && { cat "$dir/out"; fail "the commands did not run"; }
  sleep 0.02
done
touch "$dir/done"
wait $pid || { cat "$dir/out" "$dir/err"; fail "the model ended with status $?"; }
cat "$dir/out"
grep -q "^selection My Group=Fast" "$dir/out" || fail "no selection line for the quoted group"
grep -qx "error unclosed quote" "$dir/out" || fail "an unclosed quote was not reported"
grep -qx "error select takes GROUP MEMBER" "$dir/out" || fail "an unquoted name with spaces was not refused"
echo PASS
