#!/bin/sh
# Users removed by a reload lose their live connections. A server engine
# runs a Hysteria2, an AnyTLS and a Shadowsocks 2022 listener with the users
# alice, bob and carol, and a mixed port with the same logins
# (`authentication`); a second engine is its client, one proxy per listener
# and user, and holds one echoed TCP connection through each; each user
# also holds a UDP association on the mixed port itself, and on the HTTP
# and the mixed port a CONNECT tunnel and a kept-alive connection that has
# had one request forwarded. The server is
# reloaded with alice removed, bob given another password and carol as she
# was: on every listener, alice's and bob's connections close and carol's
# still echoes.
# Usage: user_revocation_run_test.sh SKARN_BINARY
set -eu
SKARN="$1"
command -v openssl >/dev/null || { echo "SKIP: openssl is not installed"; exit 77; }

WORK=$(mktemp -d)
. "$(dirname "$0")/../api/run_test_helpers.sh"

HY=$(free_port); AT=$(free_port); SS=$(free_port); MIXED=$(free_port); HTTP=$(free_port); API=$(free_port)
CLIENT=$(free_port); ECHO=$(free_port); WEB=$(free_port)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost -days 2 \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" >/dev/null 2>&1 || fail "openssl could not make a certificate"
key16() { "$PYTHON" -c 'import base64, os; print(base64.b64encode(os.urandom(16)).decode())'; }
SERVER_KEY=$(key16); ALICE_KEY=$(key16); BOB_KEY=$(key16); BOB_KEY2=$(key16); CAROL_KEY=$(key16)

# The listeners' users; bob's password is the argument.
server_profile() {
  bob_pw="$1"; bob_key="$2"; with_alice="$3"
  alice_user=""; alice_key=""; alice_login=""
  if [ "$with_alice" = yes ]; then
    alice_user="{name: alice, password: a1}, "
    alice_key="{name: alice, password: \"$ALICE_KEY\"}, "
    alice_login="\"alice:a1\", "
  fi
  cat <<YAML
mixed-port: $MIXED
port: $HTTP
bind-address: 127.0.0.1
log-level: info
external-controller: 127.0.0.1:$API
authentication: [${alice_login}"bob:$bob_pw", "carol:c1"]
listeners:
  - {name: hy-in, type: hysteria2, port: $HY, listen: 127.0.0.1, password: unused, certificate: "$WORK/cert.pem", private-key: "$WORK/key.pem",
     users: [${alice_user}{name: bob, password: $bob_pw}, {name: carol, password: c1}]}
  - {name: at-in, type: anytls, port: $AT, listen: 127.0.0.1, password: unused, certificate: "$WORK/cert.pem", private-key: "$WORK/key.pem",
     users: [${alice_user}{name: bob, password: $bob_pw}, {name: carol, password: c1}]}
  - {name: ss-in, type: shadowsocks, port: $SS, listen: 127.0.0.1, cipher: 2022-blake3-aes-128-gcm, password: "$SERVER_KEY", udp: false,
     users: [${alice_key}{name: bob, password: "$bob_key"}, {name: carol, password: "$CAROL_KEY"}]}
rules:
  - MATCH,DIRECT
YAML
}
server_profile b1 "$BOB_KEY" yes > "$WORK/server.yaml"

# One echo port per listener and user; the client routes each to its proxy.
PORTS=""
PROXIES=""
RULES=""
for kind in hy at ss sk; do
  for user in alice bob carol; do
    port=$(free_port)
    PORTS="$PORTS $kind-$user:$port"
    case $user in alice) pw=a1; key=$ALICE_KEY ;; bob) pw=b1; key=$BOB_KEY ;; carol) pw=c1; key=$CAROL_KEY ;; esac
    case $kind in
      hy) PROXIES="$PROXIES
  - {name: $kind-$user, type: hysteria2, server: 127.0.0.1, port: $HY, password: $pw, sni: localhost, skip-cert-verify: true}" ;;
      at) PROXIES="$PROXIES
  - {name: $kind-$user, type: anytls, server: 127.0.0.1, port: $AT, password: $pw, sni: localhost, skip-cert-verify: true}" ;;
      ss) PROXIES="$PROXIES
  - {name: $kind-$user, type: ss, server: 127.0.0.1, port: $SS, cipher: 2022-blake3-aes-128-gcm, password: \"$SERVER_KEY:$key\"}" ;;
      sk) PROXIES="$PROXIES
  - {name: $kind-$user, type: socks5, server: 127.0.0.1, port: $MIXED, username: $user, password: $pw}" ;;
    esac
    RULES="$RULES
  - DST-PORT,$port,$kind-$user"
  done
done
cat > "$WORK/client.yaml" <<YAML
mixed-port: $CLIENT
bind-address: 127.0.0.1
log-level: info
proxies:$PROXIES
rules:$RULES
  - MATCH,REJECT
YAML

# The echo, on every port (and $ECHO, the tunnels' destination); on $WEB a
# web server that keeps its connections alive.
"$PYTHON" - "$WEB" $PORTS echo:$ECHO > "$WORK/echo.log" 2>&1 <<'PY' &
import asyncio, sys
async def echo(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    writer.close()
async def web(reader, writer):
    try:
        while (head := await reader.readuntil(b"\r\n\r\n")):
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            await writer.drain()
    except (ConnectionError, asyncio.IncompleteReadError):
        pass
    writer.close()
async def main():
    servers = [await asyncio.start_server(echo, "127.0.0.1", int(a.split(":")[1])) for a in sys.argv[2:]]
    servers.append(await asyncio.start_server(web, "127.0.0.1", int(sys.argv[1])))
    await asyncio.gather(*(s.serve_forever() for s in servers))
asyncio.run(main())
PY
PIDS="$PIDS $!"

start_server_and_client

# The held connections: each opened and echoed once, then, after the
# reload, asked to echo again. Prints "<kind>-<user> open|closed" each.
"$PYTHON" - "$CLIENT" "$WORK/ready" "$WORK/reloaded" "$MIXED" "$HTTP" "$ECHO" "$WEB" $PORTS \
  > "$WORK/held.out" 2> "$WORK/held.err" <<'PY' &
import base64, os, socket, struct, sys, time
proxy, ready, reloaded, mixed = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
http_port, echo_port, web_port = int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7])
held = {}
# A UDP association of the server's mixed port, logged in: its control
# connection is what the server closes.
def associated(user, password):
    s = socket.create_connection(("127.0.0.1", mixed), timeout=5)
    s.sendall(b"\x05\x01\x02")
    assert s.recv(2) == b"\x05\x02"
    s.sendall(bytes([1, len(user)]) + user + bytes([len(password)]) + password)
    assert s.recv(2) == b"\x01\x00"
    s.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
    reply = s.recv(10)
    assert len(reply) == 10 and reply[1] == 0, reply
    return s
associations = {}
# A login of the server's HTTP or mixed port: a CONNECT tunnel to the echo,
# echoed once, or a kept-alive connection with one forwarded request.
def reads_head(s):
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        got = s.recv(1)
        if not got:
            raise OSError("closed")
        head += got
    return head
def login(user, password):
    return b"Proxy-Authorization: Basic " + base64.b64encode(user + b":" + password) + b"\r\n"
def tunnel(port, user, password):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % (echo_port, echo_port)
              + login(user, password) + b"\r\n")
    assert reads_head(s).startswith(b"HTTP/1.1 200"), port
    s.sendall(b"hello")
    assert s.recv(5) == b"hello"
    return s
def kept_alive(port, user, password):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % (web_port, web_port)
              + login(user, password) + b"\r\n")
    assert reads_head(s).startswith(b"HTTP/1.1 200") and s.recv(2) == b"ok", port
    return s
def opened(port):
    for _ in range(50):
        try:
            s = socket.create_connection(("127.0.0.1", proxy), timeout=5)
            s.sendall(b"\x05\x01\x00")
            assert s.recv(2) == b"\x05\x00"
            s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack("!H", port))
            reply = s.recv(10)
            if len(reply) == 10 and reply[1] == 0:
                s.sendall(b"hello")
                if s.recv(5) == b"hello":
                    return s
        except OSError:
            pass
        time.sleep(0.2)
    raise SystemExit("no connection to %d" % port)
for arg in sys.argv[8:]:
    name, port = arg.split(":")
    held[name] = opened(int(port))
for user, password in ((b"alice", b"a1"), (b"bob", b"b1"), (b"carol", b"c1")):
    associations["su-" + user.decode()] = associated(user, password)
    for kind, port in (("h", http_port), ("m", mixed)):
        held[kind + "c-" + user.decode()] = tunnel(port, user, password)
        # Idle between requests, as an association between datagrams: the
        # server closing it is what shows.
        associations[kind + "f-" + user.decode()] = kept_alive(port, user, password)
open(ready, "w").close()
while not os.path.exists(reloaded):
    time.sleep(0.05)
# A closed connection shows within moments of the reload; a kept one echoes.
time.sleep(1.0)
for name, s in held.items():
    state = "closed"
    try:
        s.settimeout(3)
        s.sendall(b"again")
        if s.recv(5) == b"again":
            state = "open"
    except OSError:
        pass
    print(name, state, flush=True)
for name, s in associations.items():
    state = "open"
    try:
        s.settimeout(1)
        if s.recv(1) == b"":
            state = "closed"
    except socket.timeout:
        pass
    except OSError:
        state = "closed"
    print(name, state, flush=True)
PY
HELD=$!
PIDS="$PIDS $HELD"
wait_for test -e "$WORK/ready" || { cat "$WORK/held.err"; fail "the held connections never opened"; }

server_profile b2 "$BOB_KEY2" no > "$WORK/server.yaml"
expect_eq "$(curl -s -o /dev/null -w '%{http_code}' -X PUT -H "Content-Type: application/json" \
  --data-binary "{\"path\":\"$WORK/server.yaml\"}" "$BASE/configs")" 204 "PUT /configs"
touch "$WORK/reloaded"
wait "$HELD" || { cat "$WORK/held.err"; fail "the held connections' check failed"; }

cat "$WORK/held.out"
# The table of what each connection must be after the reload.
rows_are "$WORK/held.out" "hy at ss sk su hc hf mc mf" "alice closed" "bob closed" "carol open" \
  || fail "a connection outlived its user's removal, or a kept user's closed"
echo "PASS: on every listener the removed and the re-passworded user's connections closed at the reload, the kept user's stayed"
