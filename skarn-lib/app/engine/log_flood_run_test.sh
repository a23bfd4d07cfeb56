#!/bin/sh
# Failures that repeat for as long as their cause lasts write a line per
# cause per interval, not one per occurrence, and an orderly reload warns
# of nothing. A server engine with an AnyTLS and a Shadowsocks listener
# takes 2,000 AnyTLS clients with a wrong password and 200 Shadowsocks UDP
# datagrams (through a client engine) to a destination its rules REJECT,
# then 3 reloads; a third engine short of descriptors takes 400 HTTP
# CONNECTs while 30 of them are held. Counts of each line are printed and
# judged.
# Usage: log_flood_run_test.sh SKARN_BINARY
set -eu
SKARN="$1"
command -v openssl >/dev/null || { echo "SKIP: openssl is not installed"; exit 77; }
command -v curl >/dev/null || { echo "SKIP: curl is not installed"; exit 77; }

WORK=$(mktemp -d)
. "$(dirname "$0")/../api/run_test_helpers.sh"

AT=$(free_port); SS=$(free_port); API=$(free_port); CLIENT=$(free_port); REFUSED=$(free_port)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost -days 2 \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" >/dev/null 2>&1 || fail "openssl could not make a certificate"
cat > "$WORK/server.yaml" <<YAML
bind-address: 127.0.0.1
log-level: info
external-controller: 127.0.0.1:$API
listeners:
  - {name: at-in, type: anytls, port: $AT, listen: 127.0.0.1, password: right, certificate: "$WORK/cert.pem", private-key: "$WORK/key.pem"}
  - {name: ss-in, type: shadowsocks, port: $SS, listen: 127.0.0.1, cipher: aes-128-gcm, password: ss-pw, udp: true}
rules:
  - DST-PORT,$REFUSED,REJECT
  - MATCH,DIRECT
YAML
cat > "$WORK/client.yaml" <<YAML
mixed-port: $CLIENT
bind-address: 127.0.0.1
log-level: info
proxies:
  - {name: ss, type: ss, server: 127.0.0.1, port: $SS, cipher: aes-128-gcm, password: ss-pw, udp: true}
rules:
  - MATCH,ss
YAML
start_server_and_client

"$PYTHON" - "$AT" <<'PY' || fail "the AnyTLS clients could not run"
import os, socket, ssl, sys
port = int(sys.argv[1])
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
for _ in range(2000):
    try:
        s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=5), server_hostname="localhost")
        s.sendall(os.urandom(32) + b"\x00\x00")
        s.settimeout(2)
        try:
            s.recv(1)
        except OSError:
            pass
        s.close()
    except OSError:
        pass
PY
"$PYTHON" - "$CLIENT" "$REFUSED" <<'PY' || fail "the UDP client could not run"
import socket, struct, sys, time
proxy, refused = int(sys.argv[1]), int(sys.argv[2])
tcp = socket.create_connection(("127.0.0.1", proxy), timeout=5)
tcp.sendall(b"\x05\x01\x00")
assert tcp.recv(2) == b"\x05\x00"
tcp.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
reply = tcp.recv(10)
relay = (socket.inet_ntoa(reply[4:8]), struct.unpack("!H", reply[8:10])[0])
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
header = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack("!H", refused)
for i in range(200):
    udp.sendto(header + b"x%d" % i, relay)
    time.sleep(0.005)
PY
for round in 1 2 3; do
  expect_eq "$(curl -s -o /dev/null -w '%{http_code}' -X PUT -H "Content-Type: application/json" \
    --data-binary "{\"path\":\"$WORK/server.yaml\"}" "$BASE/configs")" 204 "round $round: PUT /configs"
done
count() { grep -c "$1" "$2" || true; }

# The engine short of descriptors: connects to an echo that holds every
# connection, 30 at a time.
ECHO=$(free_port); MIXED=$(free_port)
"$PYTHON" - "$ECHO" > /dev/null 2>&1 <<'PY' &
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(1000)
held = []
while True:
    c, _ = s.accept()
    held.append(c)
PY
PIDS="$PIDS $!"
mkdir -p "$WORK/short"
printf 'mixed-port: %s\nbind-address: 127.0.0.1\nlog-level: info\nrules:\n  - MATCH,DIRECT\n' "$MIXED" > "$WORK/short.yaml"
(ulimit -n 80; exec "$SKARN" run -f "$WORK/short.yaml" -d "$WORK/short") > "$WORK/short.log" 2>&1 &
PIDS="$PIDS $!"
wait_for "$PYTHON" -c "import socket; socket.create_connection(('127.0.0.1', $MIXED)).close()" \
  || fail "the engine short of descriptors never listened"
"$PYTHON" - "$MIXED" "$ECHO" <<'PY'
import socket, sys, time
mixed, echo = int(sys.argv[1]), int(sys.argv[2])
held = []
for i in range(400):
    try:
        s = socket.create_connection(("127.0.0.1", mixed), timeout=2)
        s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\n" % echo)
        held.append(s)
    except OSError:
        pass
    if len(held) > 30:
        held.pop(0).close()
    time.sleep(0.005)
PY

wrong=$(count 'wrong password' "$WORK/run.log")
rejected=$(count 'failed to connect outbound' "$WORK/run.log")
stopped_warnings=$(grep -E 'Z warning .*inbound listener on .* stopped' "$WORK/run.log" | wc -l)
short=$(count 'failed to establish remote connection' "$WORK/short.log")
echo "AnyTLS, 2000 wrong passwords: $wrong lines"
echo "Shadowsocks UDP, 200 datagrams to a REJECTed destination: $rejected lines"
echo "3 reloads: $stopped_warnings warnings that a listener stopped"
echo "out of descriptors, 400 connects: $short 'failed to establish remote connection' lines"
# One line per cause per 10 s: the loads above take well under a minute.
[ "$wrong" -ge 1 ] && [ "$wrong" -le 6 ] || fail "AnyTLS wrote $wrong wrong-password lines"
[ "$rejected" -ge 1 ] && [ "$rejected" -le 6 ] || fail "UDP dispatch wrote $rejected lines for one REJECTed destination"
[ "$stopped_warnings" -eq 0 ] || fail "an orderly reload warned that its listeners stopped"
[ "$short" -le 6 ] || fail "$short lines for connections failing for want of descriptors"
echo "PASS: each repeated failure wrote a line per cause per interval, the reloads warned of nothing"
