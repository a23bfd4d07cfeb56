#!/bin/sh
# Reloads under live traffic. A server engine runs a mixed port, a
# Shadowsocks listener (TCP and UDP) and a Hysteria2 listener; a second
# engine is its client, with one proxy of each kind. The server is reloaded
# (PUT /configs) a few times; after each reload every listener it kept
# serves: curl over Hysteria2 and over Shadowsocks to nginx through the
# client, a UDP echo over Shadowsocks, and curl through the server's own
# mixed port. One UDP session through the client sends a datagram to the
# echo every 100 ms across all the reloads: the answer to every one comes
# back. Neither engine writes an error line. A prober connecting to
# the mixed port all along counts the connects refused while the ports
# change hands (printed, not judged: it depends on the machine's load).
# Usage: reload_run_test.sh SKARN_BINARY
set -eu
SKARN="$1"
command -v curl >/dev/null || { echo "SKIP: curl is not installed"; exit 77; }
NGINX=$(command -v nginx || { [ -x /usr/sbin/nginx ] && echo /usr/sbin/nginx; } || true)
[ -n "$NGINX" ] || { echo "SKIP: nginx is not installed"; exit 77; }

WORK=$(mktemp -d)
. "$(dirname "$0")/../api/run_test_helpers.sh"

WEB_HY=$(free_port); WEB_SS=$(free_port); ECHO=$(free_port)
MIXED=$(free_port); SS=$(free_port); HY=$(free_port); API=$(free_port); CLIENT=$(free_port)
write_nginx_conf "  server { listen 127.0.0.1:$WEB_HY; listen 127.0.0.1:$WEB_SS; location / { return 200 \"hello\\n\"; } }"
"$NGINX" -c "$WORK/nginx.conf" -p "$WORK" > "$WORK/nginx.log" 2>&1 &
PIDS="$PIDS $!"
web_up() { curl -sf "http://127.0.0.1:$WEB_SS/" >/dev/null; }
wait_for web_up || { cat "$WORK/nginx.log"; echo "SKIP: nginx did not start"; exit 77; }

# A UDP echo for the Shadowsocks datagrams.
"$PYTHON" - "$ECHO" > "$WORK/echo.log" 2>&1 <<'PY' &
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(sys.argv[1])))
while True:
    data, peer = s.recvfrom(65535)
    s.sendto(data, peer)
PY
PIDS="$PIDS $!"

cat > "$WORK/server.yaml" <<YAML
mixed-port: $MIXED
bind-address: 127.0.0.1
log-level: info
external-controller: 127.0.0.1:$API
listeners:
  - {name: ss-in, type: shadowsocks, port: $SS, listen: 127.0.0.1, cipher: aes-128-gcm, password: ss-pw, udp: true}
  - {name: hy-in, type: hysteria2, port: $HY, listen: 127.0.0.1, password: hy-pw}
rules:
  - MATCH,DIRECT
YAML
cat > "$WORK/client.yaml" <<YAML
mixed-port: $CLIENT
bind-address: 127.0.0.1
log-level: info
proxies:
  - {name: hy, type: hysteria2, server: 127.0.0.1, port: $HY, password: hy-pw, sni: localhost, skip-cert-verify: true}
  - {name: ss, type: ss, server: 127.0.0.1, port: $SS, cipher: aes-128-gcm, password: ss-pw, udp: true}
rules:
  - DST-PORT,$WEB_HY,hy
  - DST-PORT,$WEB_SS,ss
  - DST-PORT,$ECHO,ss
  - MATCH,REJECT
YAML
start_server_and_client

# One exchange of each kind; each retried briefly, since a listener of a new
# set may take a moment to bind.
via_client() { curl -s --max-time 3 -x "socks5h://127.0.0.1:$CLIENT" "http://127.0.0.1:$1/"; }
# Python that opens a SOCKS5 UDP association through the client (its port
# in argv[1], the echo's in argv[2]): `udp`, the `relay` to send to and the
# `header` of a datagram for the echo.
ASSOCIATE='import os, socket, struct, sys, time
proxy, echo = int(sys.argv[1]), int(sys.argv[2])
tcp = socket.create_connection(("127.0.0.1", proxy), timeout=5)
tcp.sendall(b"\x05\x01\x00")
assert tcp.recv(2) == b"\x05\x00"
tcp.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
reply = tcp.recv(10)
assert reply[1] == 0, reply
relay = (socket.inet_ntoa(reply[4:8]), struct.unpack("!H", reply[8:10])[0])
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
header = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack("!H", echo)
'
udp_echo() {
  "$PYTHON" -c "$ASSOCIATE$(cat <<'PY'
word = sys.argv[3].encode()
udp.settimeout(0.5)
for _ in range(8):
    udp.sendto(header + word, relay)
    try:
        data, _ = udp.recvfrom(65535)
    except socket.timeout:
        continue
    if data[10:] == word:
        print(word.decode())
        sys.exit(0)
sys.exit(1)
PY
)" "$CLIENT" "$ECHO" "$1"
}
check_all() {
  round="$1"
  hy_ok() { [ "$(via_client "$WEB_HY")" = hello ]; }
  ss_ok() { [ "$(via_client "$WEB_SS")" = hello ]; }
  udp_ok() { [ "$(udp_echo "ping-$round")" = "ping-$round" ]; }
  mixed_ok() { [ "$(curl -s --max-time 3 -x "http://127.0.0.1:$MIXED" "http://127.0.0.1:$WEB_SS/")" = hello ]; }
  retry_few hy_ok || fail "round $round: Hysteria2 through the client"
  retry_few ss_ok || fail "round $round: Shadowsocks TCP through the client"
  retry_few udp_ok || fail "round $round: Shadowsocks UDP through the client"
  retry_few mixed_ok || fail "round $round: the server's mixed port"
}

check_all 0

# The prober: a connect to the mixed port every 20 ms until told to stop.
"$PYTHON" - "$MIXED" "$WORK/probe.stop" > "$WORK/probe.out" 2>&1 <<'PY' &
import os, socket, sys, time
port, stop = int(sys.argv[1]), sys.argv[2]
tries = refused = 0
while not os.path.exists(stop) and tries < 6000:
    tries += 1
    s = socket.socket()
    s.settimeout(2)
    try:
        s.connect(("127.0.0.1", port))
    except OSError:
        refused += 1
    finally:
        s.close()
    time.sleep(0.02)
print(tries, refused)
PY
PROBE=$!
PIDS="$PIDS $PROBE"

# The long UDP session: a datagram every 100 ms over one association,
# until told to stop; then a second for the last answers. Prints how many
# went out and how many came back.
"$PYTHON" -c "$ASSOCIATE$(cat <<'PY'
stop = sys.argv[3]
udp.setblocking(False)
sent, answered = 0, set()
def drain():
    while True:
        try:
            data, _ = udp.recvfrom(65535)
        except BlockingIOError:
            return
        answered.add(data[10:])
end = None
while end is None or time.time() < end:
    if end is None and os.path.exists(stop):
        end = time.time() + 1.0
    if end is None and sent < 3000:
        udp.sendto(header + b"seq-%d" % sent, relay)
        sent += 1
    time.sleep(0.1)
    drain()
print(sent, len(answered))
print("unanswered:", sorted(set(range(sent)) - {int(a[4:]) for a in answered if a.startswith(b"seq-")}))
PY
)" "$CLIENT" "$ECHO" "$WORK/session.stop" > "$WORK/session.out" 2>&1 &
SESSION=$!
PIDS="$PIDS $SESSION"
sleep 0.5

for round in 1 2 3; do
  # Answered once the new set runs.
  expect_eq "$(curl -s -o /dev/null -w '%{http_code}' -X PUT -H "Content-Type: application/json" \
    --data-binary "{\"path\":\"$WORK/server.yaml\"}" "$BASE/configs")" 204 "round $round: PUT /configs"
  check_all "$round"
  sleep 1
done

touch "$WORK/probe.stop" "$WORK/session.stop"
wait "$PROBE" || true
wait "$SESSION" || true
read -r sent answered < "$WORK/session.out" || { sent=0; answered=0; }
echo "UDP session across 3 reloads: $answered of $sent datagrams answered"
[ "$sent" -gt 0 ] && [ "$answered" -eq "$sent" ] || { cat "$WORK/session.out"; fail "the UDP session lost answers across the reloads"; }
read -r tries refused < "$WORK/probe.out" || { tries=0; refused=0; }
echo "mixed-port prober: $refused of $tries connects refused across 3 reloads"

if grep -E "Z error " "$WORK/run.log" "$WORK/client.log" >/dev/null; then
  grep -E "Z error " "$WORK/run.log" "$WORK/client.log" | head -n 20
  fail "an error line was logged"
fi
echo "PASS: every kept listener served after each of 3 reloads, the UDP session lost nothing, no error line"
