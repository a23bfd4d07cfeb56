# The peers a benchmark script starts, ended with it (sourced; bash).
#
# WORK is a fresh scratch directory; each peer's process id goes into PIDS
# (PIDS+=($!)). On exit every peer is killed and waited for, and WORK goes.
# die prints why the run cannot go on and ends it; wait_port waits up to
# 10 s for a listener on 127.0.0.1:$1.
WORK=$(mktemp -d)
PIDS=()
bench_cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2> /dev/null; done
  wait 2> /dev/null
  rm -rf "$WORK"
}
trap bench_cleanup EXIT
die() { echo "cannot run: $*"; exit 1; }
wait_port() { for _ in $(seq 100); do (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null && return 0; sleep 0.1; done; return 1; }
