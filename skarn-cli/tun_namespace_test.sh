#!/bin/sh
# `skarn run` with a system TUN device and route-all in a private network
# namespace: curl (IPv4 and IPv6) and kdig inside reach nginx and dnsmasq
# outside through the engine, and stopping the engine removes the device,
# its routes and its rules. Skips (exit 77) without root or namespaces.
set -u
SKARN=$1
. "$(dirname "$0")/tun_netns.sh"

reason=$(tun_unavailable)
if [ -n "$reason" ]; then
  echo "skipped: $reason"
  exit 77
fi
for program in nginx dnsmasq curl kdig; do
  command -v "$program" > /dev/null || { echo "skipped: $program is not installed"; exit 77; }
done
trap tun_cleanup EXIT
tun_exit_on_signals
fail() {
  echo "FAIL: $*"
  [ -f "$TUN_WORK/engine.log" ] && tail -n 40 "$TUN_WORK/engine.log"
  exit 1
}

tun_setup
HTTP_PORT=18181
DNS_PORT=15353
mkdir -p "$TUN_WORK/www" "$TUN_WORK/tmp"
echo "hello from nginx" > "$TUN_WORK/www/index.html"
# Large enough to leave the engine as segmentation-offloaded packets, which
# the kernel cuts and completes the checksums of.
head -c 3000000 /dev/urandom > "$TUN_WORK/www/bulk.bin"
BULK_SUM=$(sha256sum < "$TUN_WORK/www/bulk.bin")
cat > "$TUN_WORK/nginx.conf" <<CONF
daemon on; master_process off; worker_processes 1;
pid $TUN_WORK/nginx.pid; error_log $TUN_WORK/nginx-error.log;
events { worker_connections 64; }
http { access_log off;
 client_body_temp_path $TUN_WORK/tmp/body; proxy_temp_path $TUN_WORK/tmp/proxy;
 fastcgi_temp_path $TUN_WORK/tmp/fcgi; uwsgi_temp_path $TUN_WORK/tmp/uwsgi; scgi_temp_path $TUN_WORK/tmp/scgi;
 server { listen $TUN_FAR:$HTTP_PORT; listen [$TUN_FAR6]:$HTTP_PORT; root $TUN_WORK/www; } }
CONF
tun_in_far nginx -p "$TUN_WORK" -c "$TUN_WORK/nginx.conf" || fail "nginx did not start"
tun_in_far dnsmasq --port=$DNS_PORT --listen-address=$TUN_FAR --bind-interfaces -C /dev/null --no-resolv --no-hosts \
  --address=/skarn.test/10.1.2.3 --pid-file="$TUN_WORK/dnsmasq.pid" --user= || fail "dnsmasq did not start"

tun_start_engine "$SKARN" || fail "the tun did not come up"
tun_in_ns ip rule | grep -q "lookup $TUN_TABLE" || fail "no policy rule for table $TUN_TABLE"
tun_in_ns ip route show table $TUN_TABLE | grep -q "default dev $TUN_DEV" || fail "no default route into the tun"
tun_in_ns ip -6 route show table $TUN_TABLE | grep -q "default dev $TUN_DEV" || fail "no IPv6 default route into the tun"

body=$(tun_in_ns curl -s -m 10 "http://$TUN_FAR:$HTTP_PORT/")
[ "$body" = "hello from nginx" ] || fail "curl through the tun got '$body'"
grep -q "new tun TCP session assigned: \[TCP\] .* -> $TUN_FAR:$HTTP_PORT" "$TUN_WORK/engine.log" ||
  fail "no Tun session for the HTTP connection"
grep -q "dispatching \[TCP\] .* -> $TUN_FAR:$HTTP_PORT to DIRECT" "$TUN_WORK/engine.log" || fail "no TCP dispatch line"
body=$(tun_in_ns curl -s -m 10 "http://[$TUN_FAR6]:$HTTP_PORT/")
[ "$body" = "hello from nginx" ] || fail "curl over IPv6 through the tun got '$body'"
grep -q "new tun TCP session assigned: \[TCP\] .* -> \[$TUN_FAR6\]:$HTTP_PORT" "$TUN_WORK/engine.log" ||
  fail "no Tun session for the IPv6 HTTP connection"
for host in "$TUN_FAR" "[$TUN_FAR6]"; do
  sum=$(tun_in_ns curl -s -m 20 "http://$host:$HTTP_PORT/bulk.bin" | sha256sum)
  [ "$sum" = "$BULK_SUM" ] || fail "a 3 MB download from $host through the tun arrived altered"
done
# The same file the other way: the kernel hands the engine offloaded
# segments whose checksums it left partial, which the engine takes
# unchecked; a far-side reader hashes what arrives.
UPLOAD_PORT=18182
tun_in_far python3 -c '
import hashlib, socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(1); open(sys.argv[3], "w").close()
c, _ = s.accept(); h = hashlib.sha256()
while True:
    b = c.recv(1 << 16)
    if not b: break
    h.update(b)
print(h.hexdigest() + "  -")' "$TUN_FAR" $UPLOAD_PORT "$TUN_WORK/upload.ready" > "$TUN_WORK/upload.sum" &
UPLOAD_READER=$!
for _ in $(seq 1 500); do [ -f "$TUN_WORK/upload.ready" ] && break; sleep 0.02; done
[ -f "$TUN_WORK/upload.ready" ] || fail "the upload reader did not start"
tun_in_ns python3 -c '
import socket, sys
c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=20)
c.sendall(open(sys.argv[3], "rb").read()); c.shutdown(socket.SHUT_WR); c.recv(1)' \
  "$TUN_FAR" $UPLOAD_PORT "$TUN_WORK/www/bulk.bin" || fail "the upload through the tun failed"
wait $UPLOAD_READER
[ "$(cat "$TUN_WORK/upload.sum")" = "$BULK_SUM" ] || fail "a 3 MB upload through the tun arrived altered"

answer=$(tun_in_ns kdig @$TUN_FAR -p $DNS_PORT +short +timeout=5 +retry=0 a.skarn.test A)
[ "$answer" = "10.1.2.3" ] || fail "kdig over UDP through the tun got '$answer'"
grep -q "\[UDP\] .* -> $TUN_FAR:$DNS_PORT" "$TUN_WORK/engine.log" || fail "no UDP dispatch line"
answer=$(tun_in_ns kdig @$TUN_FAR -p $DNS_PORT +tcp +short +timeout=5 +retry=0 b.skarn.test A)
[ "$answer" = "10.1.2.3" ] || fail "kdig over TCP through the tun got '$answer'"

tun_stop_engine || fail "the engine did not stop"
grep -q "tun runner exited" "$TUN_WORK/engine.log" || fail "no 'tun runner exited' line"
tun_in_ns ip link show "$TUN_DEV" > /dev/null 2>&1 && fail "the tun device is still there"
tun_in_ns ip rule | grep -q "lookup $TUN_TABLE" && fail "the policy rules are still there"
[ -z "$(tun_in_ns ip route show table $TUN_TABLE 2>/dev/null)$(tun_in_ns ip -6 route show table $TUN_TABLE 2>/dev/null)" ] ||
  fail "routes are left in table $TUN_TABLE"
tun_in_ns ip -6 rule | grep -q "lookup $TUN_TABLE" && fail "the IPv6 policy rules are still there"
echo "ok"
