#!/bin/sh
# Runs the built suite as a loaded machine would: ctest at twice the cores
# with one busy loop per core beside it, three rounds in a row, and fails on
# the first round with a failing test. A test that passes alone and fails here
# waits for a time instead of a condition, or bounds something it does not
# measure from its own start.
#   scripts/stress-test.sh [build-dir]
# STRESS_ROUNDS (3), STRESS_JOBS (2 x cores), STRESS_HOGS (cores) and
# STRESS_TESTS (a ctest -R pattern; all tests by default) narrow a run.
set -eu
dir=${1:-build}
cores=$(nproc)
rounds=${STRESS_ROUNDS:-3}
jobs=${STRESS_JOBS:-$((cores * 2))}
hogs=${STRESS_HOGS:-$cores}
pattern=${STRESS_TESTS:-}

[ -f "$dir/CTestTestfile.cmake" ] || { echo "stress: $dir is not a configured build" >&2; exit 2; }

# The hog: plain shell loops, so nothing beyond sh is needed; each is ended
# by its own pid when the script ends, however it ends.
hog_pids=""
stop_hogs() {
  for pid in $hog_pids; do kill "$pid" 2>/dev/null || true; done
  for pid in $hog_pids; do wait "$pid" 2>/dev/null || true; done
  hog_pids=""
}
trap stop_hogs EXIT
trap 'exit 130' INT TERM
i=0
while [ "$i" -lt "$hogs" ]; do
  sh -c 'while :; do :; done' &
  hog_pids="$hog_pids $!"
  i=$((i + 1))
done
echo "stress: $rounds rounds of ctest -j $jobs beside $hogs busy loops"

round=1
while [ "$round" -le "$rounds" ]; do
  echo "stress: round $round of $rounds"
  if [ -n "$pattern" ]; then
    (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$jobs" -R "$pattern") || { echo "stress: round $round failed" >&2; exit 1; }
  else
    (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$jobs") || { echo "stress: round $round failed" >&2; exit 1; }
  fi
  round=$((round + 1))
done
echo "stress: $rounds rounds passed"
