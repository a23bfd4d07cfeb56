#!/bin/bash
# Bulk download through SSH: curl -> skarn's mixed port -> the SSH outbound
# -> sshd -> nginx, beside curl -> OpenSSH's dynamic forward (ssh -D) ->
# the same sshd -> the same nginx, in the same run. Both clients
# authenticate with the same ed25519 key and keep their default ciphers.
# BASELINE names a second skarn binary (another build) that runs beside the
# first, on its own mixed port, the same way.
#
# Every round downloads once through each client, the order turning round
# by round so no client always comes first. Printed per client: the median
# rate with its spread (lowest, highest), the client process's CPU time and
# sshd's (the listener and every session process, the ended ones included)
# per download; then the ratios to ssh -D: of the medians, and the median of
# the rounds' own ratios (each pair a few seconds apart, so the machine's
# load moves both alike). Every download has the same size, so a CPU ratio
# is the ratio per byte. sshd is the limit here (it decrypts nothing it
# forwards but encrypts every byte), so its CPU per download shows what a
# client makes it do. Needs root (sshd runs in a private mount namespace
# for its /run/sshd).
#   [BASELINE=other/skarn] skarn-lib/proxy/ssh/ssh_benchmark.sh build/skarn-cli/skarn [MiB] [rounds]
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
# start_engine BINARY NAME PORT: a skarn run of the profile on mixed port PORT.
start_engine() {
  sed "s/^mixed-port: .*/mixed-port: $3/" "$WORK/profile.yaml" > "$WORK/$2.yaml"
  "$1" run -f "$WORK/$2.yaml" -d "$WORK/run-$2" > "$WORK/$2.log" 2>&1 &
  PIDS+=($!)
  NAMES+=("$2")
  PORTS+=("$3")
  CLIENTS+=($!)
}
NAMES=()
PORTS=()
CLIENTS=()
start_engine "$SKARN" skarn "$MIXED_PORT"
if [ -n "${BASELINE:-}" ]; then
  BASELINE=$(readlink -f "$BASELINE")
  [ -x "$BASELINE" ] || die "BASELINE $BASELINE is not a program"
  start_engine "$BASELINE" baseline "$(free_port)"
fi
ssh -F /dev/null -N -D "127.0.0.1:$DYNAMIC_PORT" -i "$WORK/client" -o BatchMode=yes -o StrictHostKeyChecking=no \
  -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -p "$SSHD_PORT" root@127.0.0.1 &
PIDS+=($!)
NAMES+=("ssh-D")
PORTS+=("$DYNAMIC_PORT")
CLIENTS+=($!)
SSHD_PID=${PIDS[0]}
for i in "${!NAMES[@]}"; do
  wait_port "${PORTS[$i]}" || { tail "$WORK/${NAMES[$i]}.log" 2> /dev/null; die "${NAMES[$i]} did not start"; }
done

URL="http://127.0.0.1:$NGINX_PORT/blob"
# fetch SOCKS_PORT: MiB/s of one download through that SOCKS5 port.
fetch() {
  local out
  out=$(curl -sS -o /dev/null -w '%{size_download} %{speed_download}' --socks5-hostname "127.0.0.1:$1" "$URL") || return 1
  set -- $out
  [ "$1" = "$((MIB << 20))" ] || return 1
  awk -v s="$2" 'BEGIN { printf "%.1f", s / 1048576 }'
}
# The sshd listener and its descendants (sessions, their children).
sshd_tree() {
  local -A parent=()
  local p q in
  for p in $(pgrep -x sshd); do parent[$p]=$(awk '{print $4}' "/proc/$p/stat" 2> /dev/null); done
  for p in "${!parent[@]}"; do
    [ -n "${parent[$p]}" ] || continue
    in=0
    for q in $p ${parent[$p]} ${parent[${parent[$p]}]:-}; do [ "$q" = "$SSHD_PID" ] && in=1; done
    [ "$in" = 1 ] && echo "$p"
  done
}
# CPU ticks of the sshd tree: each live process's own and its reaped
# children's, so an ended session still counts.
sshd_ticks() {
  local t=0 p
  for p in $(sshd_tree); do t=$((t + $(awk '{print $14 + $15 + $16 + $17}' "/proc/$p/stat" 2> /dev/null || echo 0))); done
  echo "$t"
}
# Until the sshd tree has COUNT processes again: a session that served one
# download has ended and been reaped (its time is in its parent's).
wait_sshd_count() {
  for _ in $(seq 200); do [ "$(sshd_tree | wc -l)" -le "$1" ] && return 0; sleep 0.05; done
  return 1
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%.2f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
lowest() { printf '%s\n' "$@" | sort -g | head -1; }
highest() { printf '%s\n' "$@" | sort -g | tail -1; }

n=${#NAMES[@]}
last=$((n - 1))
declare -A rate client_cpu sshd_cpu
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for round in $(seq "$ROUNDS"); do
  for k in $(seq 0 "$last"); do
    i=$(((round + k) % n))
    settled=$(sshd_tree | wc -l)
    c=$(cpu_ticks "${CLIENTS[$i]}")
    s=$(sshd_ticks)
    r=$(fetch "${PORTS[$i]}") || { tail "$WORK/${NAMES[$i]}.log" 2> /dev/null; die "the download through ${NAMES[$i]} failed"; }
    wait_sshd_count "$settled" || die "the sshd session of ${NAMES[$i]} did not end"
    rate[$i]+="$r "
    client_cpu[$i]+="$(($(cpu_ticks "${CLIENTS[$i]}") - c)) "
    sshd_cpu[$i]+="$(($(sshd_ticks) - s)) "
  done
done
hz=$(getconf CLK_TCK)
seconds() { for t in "$@"; do awk -v t="$t" -v h="$hz" 'BEGIN { printf "%.3f\n", t / h }'; done; }
echo "$MIB MiB download through sshd to nginx, $ROUNDS rounds, load average $load_before before, $(cut -d' ' -f1-3 /proc/loadavg) after"
for i in "${!NAMES[@]}"; do
  echo "${NAMES[$i]} every round (MiB/s): ${rate[$i]}"
done
printf '%-10s %10s %17s %14s %14s\n' client 'MiB/s' 'lowest-highest' 'client CPU s' 'sshd CPU s'
for i in "${!NAMES[@]}"; do
  printf '%-10s %10s %17s %14s %14s\n' "${NAMES[$i]}" "$(median ${rate[$i]})" "$(lowest ${rate[$i]})-$(highest ${rate[$i]})" \
    "$(median $(seconds ${client_cpu[$i]}))" "$(median $(seconds ${sshd_cpu[$i]}))"
done
# ratio A B: of A's and B's medians, and the median of the rounds' own ratios.
for i in $(seq 0 $((last - 1))); do
  paired=$(paste -d' ' <(printf '%s\n' ${rate[$i]}) <(printf '%s\n' ${rate[$last]}) | awk '{ printf "%.3f\n", $1 / $2 }')
  cpu=$(paste -d' ' <(printf '%s\n' ${client_cpu[$i]}) <(printf '%s\n' ${client_cpu[$last]}) | awk '{ a += $1; b += $2 } END { printf "%.2f", b ? a / b : 0 }')
  sshd=$(paste -d' ' <(printf '%s\n' ${sshd_cpu[$i]}) <(printf '%s\n' ${sshd_cpu[$last]}) | awk '{ a += $1; b += $2 } END { printf "%.2f", b ? a / b : 0 }')
  echo "ratio ${NAMES[$i]} / ssh -D: medians $(awk -v a="$(median ${rate[$i]})" -v b="$(median ${rate[$last]})" 'BEGIN { printf "%.2f", a / b }')," \
    "rounds' median $(median $paired) (lowest $(lowest $paired), highest $(highest $paired)); client CPU per byte $cpu, sshd CPU per byte $sshd"
done
