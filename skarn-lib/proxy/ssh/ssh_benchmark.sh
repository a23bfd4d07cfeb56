#!/bin/bash
# Bulk download through SSH: curl -> skarn's mixed port -> the SSH outbound
# -> sshd -> nginx, beside curl -> OpenSSH's dynamic forward (ssh -D) ->
# the same sshd -> the same nginx, in the same run. Both clients
# authenticate with the same ed25519 key and keep their default ciphers.
# Prints each rate, the ratio and the client processes' CPU time (every
# download has the same size, so the CPU ratio is the ratio per byte). Needs
# root (sshd runs in a private mount namespace for its /run/sshd).
#   skarn-lib/proxy/ssh/ssh_benchmark.sh build/skarn-cli/skarn [MiB] [rounds]
set -u
SKARN=$(readlink -f "$1")
MIB=${2:-256}
ROUNDS=${3:-3}
. "$(dirname "$0")/../../../scripts/testing/bench_processes.sh"
[ "$(id -u)" = 0 ] || die "needs root"
for p in /usr/sbin/sshd ssh ssh-keygen nginx curl unshare; do command -v "$p" > /dev/null || die "$p is not installed"; done
. "$(dirname "$0")/../../../scripts/testing/free_port.sh"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

SSHD_PORT=$(free_port)
NGINX_PORT=$(free_port)
MIXED_PORT=$(free_port)
DYNAMIC_PORT=$(free_port)

ssh-keygen -q -t ed25519 -N '' -f "$WORK/host_ed25519"
ssh-keygen -q -t ed25519 -N '' -f "$WORK/client"
cp "$WORK/client.pub" "$WORK/authorized_keys"
cat > "$WORK/sshd_config" << EOF
Port $SSHD_PORT
ListenAddress 127.0.0.1
HostKey $WORK/host_ed25519
PidFile none
UsePAM no
PermitRootLogin yes
StrictModes no
AuthorizedKeysFile $WORK/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
AllowTcpForwarding yes
UseDNS no
LogLevel ERROR
EOF
unshare -m sh -c "mount -t tmpfs tmpfs /run && mkdir /run/sshd && exec /usr/sbin/sshd -D -f $WORK/sshd_config -E $WORK/sshd.log" &
PIDS+=($!)

mkdir -p "$WORK/www" "$WORK/tmp"
head -c "$((MIB << 20))" /dev/urandom > "$WORK/www/blob"
cat > "$WORK/nginx.conf" << EOF
daemon off; master_process off; worker_processes 1;
pid $WORK/nginx.pid; error_log $WORK/nginx.log;
events { worker_connections 64; }
http { access_log off; sendfile on;
  client_body_temp_path $WORK/tmp/body; proxy_temp_path $WORK/tmp/proxy; fastcgi_temp_path $WORK/tmp/fcgi;
  uwsgi_temp_path $WORK/tmp/uwsgi; scgi_temp_path $WORK/tmp/scgi;
  server { listen 127.0.0.1:$NGINX_PORT; root $WORK/www; } }
EOF
nginx -p "$WORK" -c "$WORK/nginx.conf" &
PIDS+=($!)
wait_port "$SSHD_PORT" || die "sshd did not start"
wait_port "$NGINX_PORT" || die "nginx did not start"

{
  printf 'mixed-port: %s\nbind-address: 127.0.0.1\nlog-level: warning\nproxies:\n' "$MIXED_PORT"
  printf '  - name: bastion\n    type: ssh\n    server: 127.0.0.1\n    port: %s\n    username: root\n' "$SSHD_PORT"
  printf '    private-key: |\n'
  sed 's/^/      /' "$WORK/client"
  printf 'rules:\n  - MATCH,bastion\n'
} > "$WORK/profile.yaml"
"$SKARN" run -f "$WORK/profile.yaml" -d "$WORK/run" > "$WORK/engine.log" 2>&1 &
SKARN_PID=$!
PIDS+=($SKARN_PID)
ssh -F /dev/null -N -D "127.0.0.1:$DYNAMIC_PORT" -i "$WORK/client" -o BatchMode=yes -o StrictHostKeyChecking=no \
  -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -p "$SSHD_PORT" root@127.0.0.1 &
SSH_PID=$!
PIDS+=($SSH_PID)
wait_port "$MIXED_PORT" || { tail "$WORK/engine.log"; die "skarn did not start"; }
wait_port "$DYNAMIC_PORT" || die "ssh -D did not start"

URL="http://127.0.0.1:$NGINX_PORT/blob"
# fetch SOCKS_PORT: MiB/s of one download through that SOCKS5 port.
fetch() {
  local out
  out=$(curl -sS -o /dev/null -w '%{size_download} %{speed_download}' --socks5-hostname "127.0.0.1:$1" "$URL") || return 1
  set -- $out
  [ "$1" = "$((MIB << 20))" ] || return 1
  awk -v s="$2" 'BEGIN { printf "%.1f", s / 1048576 }'
}
best() { printf '%s\n' "$@" | sort -g | tail -1; }

ours=()
theirs=()
ours_cpu=0
theirs_cpu=0
for _ in $(seq "$ROUNDS"); do
  a=$(cpu_ticks "$SKARN_PID")
  r=$(fetch "$MIXED_PORT") || { tail "$WORK/engine.log"; die "the download through skarn failed"; }
  ours+=("$r")
  ours_cpu=$((ours_cpu + $(cpu_ticks "$SKARN_PID") - a))
  a=$(cpu_ticks "$SSH_PID")
  r=$(fetch "$DYNAMIC_PORT") || die "the download through ssh -D failed"
  theirs+=("$r")
  theirs_cpu=$((theirs_cpu + $(cpu_ticks "$SSH_PID") - a))
done
hz=$(getconf CLK_TCK)
o=$(best "${ours[@]}")
t=$(best "${theirs[@]}")
echo "$MIB MiB download through sshd to nginx, best of $ROUNDS (MiB/s; every round: skarn ${ours[*]}, ssh -D ${theirs[*]})"
echo "skarn mixed -> ssh outbound   $o MiB/s   client CPU $(awk -v c=$ours_cpu -v h=$hz -v r=$ROUNDS 'BEGIN { printf "%.2f", c / h / r }') s per download"
echo "ssh -D (OpenSSH)              $t MiB/s   client CPU $(awk -v c=$theirs_cpu -v h=$hz -v r=$ROUNDS 'BEGIN { printf "%.2f", c / h / r }') s per download"
echo "ratio skarn / ssh -D          $(awk -v a="$o" -v b="$t" 'BEGIN { printf "%.2f", a / b }')   client CPU per byte $(awk -v a=$ours_cpu -v b=$theirs_cpu 'BEGIN { printf "%.2f", b ? a / b : 0 }')"
