# Shared by the tun namespace test and the tun benchmark (sourced, not run).
# Two private network namespaces joined by a veth pair: the "client side"
# ($TUN_NS: 10.217.0.2/24 and fd00:217::2/64) and the "far side"
# ($TUN_FAR_NS: 10.217.0.1/24 and fd00:217::1/64, and 10.218.0.1 /
# fd00:218::1 as the far addresses that only a default route reaches).
# Nothing lives in this namespace, so runs beside each other (several people
# run the suite on one machine) never meet. `skarn run` starts in the client
# side with a tun-enabled, route-all profile; the peers run in the far side
# (tun_in_far).

TUN_NS="skt-$$"
TUN_FAR_NS="skt-$$-far"
TUN_VETH_OUT="skv$(($$ % 100000))a"
TUN_VETH_IN="skv$(($$ % 100000))b"
TUN_DEV="sktun$(($$ % 10000))"
TUN_FAR=10.218.0.1
TUN_FAR6=fd00:218::1
TUN_TABLE=2468
TUN_WORK=""
TUN_ENGINE_PID=""

# Empty when namespaces and TUN devices can be used, else the reason.
tun_unavailable() {
  [ "$(id -u)" = 0 ] || { echo "needs root for network namespaces and TUN devices"; return; }
  [ -c /dev/net/tun ] || { echo "no /dev/net/tun"; return; }
  ip netns add "skt-probe-$$" 2>/dev/null || { echo "ip netns add is refused here"; return; }
  ip netns del "skt-probe-$$"
}

tun_setup() {
  TUN_WORK=$(mktemp -d)
  ip netns add "$TUN_NS"
  ip netns add "$TUN_FAR_NS"
  ip link add "$TUN_VETH_OUT" netns "$TUN_FAR_NS" type veth peer name "$TUN_VETH_IN" netns "$TUN_NS"
  ip -n "$TUN_FAR_NS" addr add 10.217.0.1/24 dev "$TUN_VETH_OUT"
  ip -n "$TUN_FAR_NS" addr add "$TUN_FAR/32" dev "$TUN_VETH_OUT"
  ip -n "$TUN_FAR_NS" -6 addr add fd00:217::1/64 dev "$TUN_VETH_OUT" nodad
  ip -n "$TUN_FAR_NS" -6 addr add "$TUN_FAR6/128" dev "$TUN_VETH_OUT" nodad
  ip -n "$TUN_FAR_NS" link set "$TUN_VETH_OUT" up
  ip -n "$TUN_FAR_NS" link set lo up
  ip -n "$TUN_NS" addr add 10.217.0.2/24 dev "$TUN_VETH_IN"
  ip -n "$TUN_NS" -6 addr add fd00:217::2/64 dev "$TUN_VETH_IN" nodad
  ip -n "$TUN_NS" link set "$TUN_VETH_IN" up
  ip -n "$TUN_NS" link set lo up
  ip -n "$TUN_NS" route add default via 10.217.0.1
  ip -n "$TUN_NS" -6 route add default via fd00:217::1
}

tun_cleanup() {
  [ -n "$TUN_ENGINE_PID" ] && kill -KILL "$TUN_ENGINE_PID" 2>/dev/null
  for pidfile in "$TUN_WORK"/*.pid; do
    [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null
  done
  ip netns del "$TUN_NS" 2>/dev/null
  ip netns del "$TUN_FAR_NS" 2>/dev/null
  [ -n "$TUN_WORK" ] && rm -rf "$TUN_WORK"
}

# Makes a run stopped by a signal exit, so its EXIT trap cleans up: a
# process left behind keeps the namespace's device and every descriptor it
# inherited, such as a lock the caller held around the run.
tun_exit_on_signals() {
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# Waits up to 10 s for `grep -q PATTERN FILE`.
tun_wait_for_line() {
  for _ in $(seq 1 500); do
    grep -q -- "$1" "$2" 2>/dev/null && return 0
    sleep 0.02
  done
  return 1
}

# tun_start_engine SKARN [LOG_LEVEL [MTU]]: runs the engine in the namespace
# until the tun device is up.
tun_start_engine() {
  cat > "$TUN_WORK/profile.yaml" <<PROFILE
mode: direct
log-level: ${2:-debug}
tun:
  enable: true
  device: $TUN_DEV
  gateway: 198.18.0.1/24
  gateway-v6: fd00:198::1/64
  mtu: ${3:-1500}
  route-all: true
  route-table: $TUN_TABLE
rules:
  - MATCH,DIRECT
PROFILE
  ip netns exec "$TUN_NS" "$1" run -f "$TUN_WORK/profile.yaml" -d "$TUN_WORK" > "$TUN_WORK/engine.log" 2>&1 &
  TUN_ENGINE_PID=$!
  # The IPv6 policy rules go in last, right before the pump starts; packets
  # sent meanwhile wait in the device.
  for _ in $(seq 1 500); do
    ip -n "$TUN_NS" -6 rule 2>/dev/null | grep -q "lookup $TUN_TABLE" && return 0
    kill -0 "$TUN_ENGINE_PID" 2>/dev/null || return 1
    sleep 0.02
  done
  return 1
}

# Stops the engine with SIGTERM and waits up to 10 s for it to exit.
tun_stop_engine() {
  kill -TERM "$TUN_ENGINE_PID" 2>/dev/null
  for _ in $(seq 1 500); do
    kill -0 "$TUN_ENGINE_PID" 2>/dev/null || { wait "$TUN_ENGINE_PID" 2>/dev/null; TUN_ENGINE_PID=""; return 0; }
    sleep 0.02
  done
  return 1
}

tun_in_ns() { ip netns exec "$TUN_NS" "$@"; }
tun_in_far() { ip netns exec "$TUN_FAR_NS" "$@"; }
