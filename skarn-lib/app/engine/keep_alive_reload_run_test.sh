#!/bin/sh
# Kept-alive connections of the HTTP and the mixed port across reloads. A
# browser keeps its connection to the proxy open between requests; the
# listener hand-over keeps that connection across a reload, so its next
# request must be served by the set running now. One engine serves an HTTP
# and a mixed port with the login carol; on each port one connection has a
# request forwarded to the web server A. The engine is reloaded with the
# same profile: the next request on each connection reaches A. It is
# reloaded again with a profile that sends A to REJECT, lets the web server
# B through and adds the user dave: on the same connections carol reaches B,
# is refused A (502), and dave, unknown when they were opened, reaches B,
# by a forwarded request and then by a CONNECT tunnel.
# Usage: keep_alive_reload_run_test.sh SKARN_BINARY
set -eu
SKARN="$1"
command -v curl >/dev/null || { echo "SKIP: curl is not installed"; exit 77; }

WORK=$(mktemp -d)
. "$(dirname "$0")/../api/run_test_helpers.sh"

HTTP=$(free_port); MIXED=$(free_port); API=$(free_port); WEB_A=$(free_port); WEB_B=$(free_port)

# The profile: `logins` its authentication, `open` the web port let through.
profile() {
  cat <<YAML
port: $HTTP
mixed-port: $MIXED
bind-address: 127.0.0.1
log-level: info
external-controller: 127.0.0.1:$API
authentication: [$1]
rules:
  - DST-PORT,$2,DIRECT
  - MATCH,REJECT
YAML
}
profile '"carol:c1"' "$WEB_A" > "$WORK/first.yaml"
profile '"carol:c1", "dave:d1"' "$WEB_B" > "$WORK/second.yaml"

# Web servers that keep their connections alive and answer with their name.
"$PYTHON" - "$WEB_A" "$WEB_B" > "$WORK/web.log" 2>&1 <<'PY' &
import asyncio, sys
def web(name):
    async def serve(reader, writer):
        try:
            while await reader.readuntil(b"\r\n\r\n"):
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + name)
                await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        writer.close()
    return serve
async def main():
    a = await asyncio.start_server(web(b"A"), "127.0.0.1", int(sys.argv[1]))
    b = await asyncio.start_server(web(b"B"), "127.0.0.1", int(sys.argv[2]))
    await asyncio.gather(a.serve_forever(), b.serve_forever())
asyncio.run(main())
PY
PIDS="$PIDS $!"

mkdir -p "$WORK/server"
"$SKARN" run -f "$WORK/first.yaml" -d "$WORK/server" > "$WORK/run.log" 2>&1 &
PIDS="$PIDS $!"
BASE="http://127.0.0.1:$API"
wait_for curl -sf "$BASE/version" || fail "the engine's API never answered"

# Each step on each port's one connection prints "<port kind>-<step> <status> <body>".
"$PYTHON" - "$HTTP" "$MIXED" "$WEB_A" "$WEB_B" "$BASE" "$WORK/first.yaml" "$WORK/second.yaml" \
  > "$WORK/steps.out" 2> "$WORK/steps.err" <<'PY' || { cat "$WORK/steps.out" "$WORK/steps.err"; fail "the kept-alive connections' steps failed"; }
import base64, json, socket, sys, urllib.request
http_port, mixed_port, web_a, web_b = (int(a) for a in sys.argv[1:5])
base, first, second = sys.argv[5:8]
def reload(path):
    req = urllib.request.Request(base + "/configs", method="PUT", data=json.dumps({"path": path}).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as answer:
        assert answer.status == 204, answer.status
class Kept:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.f = self.s.makefile("rb")
    def get(self, web, user, password):
        login = base64.b64encode(user + b":" + password)
        self.s.sendall(b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                       b"Proxy-Authorization: Basic %s\r\n\r\n" % (web, web, login))
        return self.response()
    # A CONNECT as the connection's next request, then one request through
    # the tunnel: the tunnel's answer.
    def tunnel(self, web, user, password):
        login = base64.b64encode(user + b":" + password)
        self.s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                       b"Proxy-Authorization: Basic %s\r\n\r\n" % (web, web, login))
        status = self.response()
        if status[0] != "200":
            return status
        self.s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % web)
        return self.response()
    def response(self):
        status = self.f.readline()
        if not status:
            return "closed", ""
        length = 0
        while (line := self.f.readline()) not in (b"\r\n", b""):
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        return status.split()[1].decode(), self.f.read(length).decode() or "-"
kept = {"http": Kept(http_port), "mixed": Kept(mixed_port)}
def step(name, web, user, password, ask=Kept.get):
    for kind, conn in kept.items():
        status, body = ask(conn, web, user, password)
        print(kind + "-" + name, status, body, flush=True)
step("before", web_a, b"carol", b"c1")
reload(first)
step("same-profile", web_a, b"carol", b"c1")
reload(second)
step("new-rule-open", web_b, b"carol", b"c1")
step("new-rule-rejected", web_a, b"carol", b"c1")
step("new-user", web_b, b"dave", b"d1")
step("new-user-tunnel", web_b, b"dave", b"d1", Kept.tunnel)
PY
cat "$WORK/steps.out"

# What each request on the kept connections must get.
rows_are "$WORK/steps.out" "http mixed" "before 200 A" "same-profile 200 A" "new-rule-open 200 B" \
  "new-rule-rejected 502 -" "new-user 200 B" "new-user-tunnel 200 B" || fail "a kept-alive connection was not served by the reloaded set"
echo "PASS: on the HTTP and the mixed port a kept-alive connection's requests after each reload followed the new rules and users"
