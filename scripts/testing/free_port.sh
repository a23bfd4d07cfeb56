# free_port: a port on 127.0.0.1 for a listener a test or benchmark is
# about to start (sourced; POSIX sh).
#
# Tests run side by side, and a port that is free when it is drawn may be
# drawn again, by this script or by another test, before its listener binds
# it. So a drawn port is claimed: a file named after it in one folder that
# every test of this tree shares (the C++ tests' free_port claims in the same
# folder), holding the claimant's process id. A claim lasts as long as that
# process; a claim whose process is gone is stale and taken over. The port is
# drawn below the kernel's ephemeral range, where outgoing connections never
# take their local ports, and must be unused for TCP and UDP.
SKARN_PORT_CLAIMS="${TMPDIR:-/tmp}/skarn-test-ports"

free_port() {
  mkdir -p "$SKARN_PORT_CLAIMS" 2>/dev/null || true
  _fp_high=$(( $(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768) - 1 ))
  [ "$_fp_high" -gt 11000 ] || _fp_high=32767
  while :; do
    _fp=$(shuf -i "10000-$_fp_high" -n 1)
    [ -z "$(ss -Htuan "sport = :$_fp" 2>/dev/null)" ] || continue
    skarn_claim_port "$_fp" && { echo "$_fp"; return; }
  done
}

# Claims PORT for this shell's process ($$); fails when a live process holds it.
skarn_claim_port() {
  _fp_file="$SKARN_PORT_CLAIMS/$1"
  if (set -C; echo "$$" > "$_fp_file") 2>/dev/null; then return 0; fi
  _fp_owner=$(cat "$_fp_file" 2>/dev/null || true)
  [ -n "$_fp_owner" ] && [ -d "/proc/$_fp_owner" ] && return 1
  # Stale: its process is gone. Whoever removes it first claims it afresh.
  rm -f "$_fp_file"
  (set -C; echo "$$" > "$_fp_file") 2>/dev/null
}
