#!/bin/sh
# Builds the libFuzzer programs and runs each briefly on a scratch copy of
# its committed corpus, so that CI sees both a fuzz build that no longer
# compiles and a fault the seeds now reach.
#   scripts/fuzz-smoke.sh [build-dir] [seconds-per-target]
# By default the programs are those of make test's sanitized tree
# (build-asan, preset asan), whose fuzzed libraries carry the fuzzer's
# coverage: one build serves the suite and the fuzzers. FUZZ_OPT (e.g.
# FUZZ_OPT=-O1, for longer fuzzing sessions, where each execution's speed
# pays) builds a fuzz tree of its own instead (build-fuzz unless named),
# every unit instrumented at that level.
# FUZZ_BUILD_ONLY=1 builds the programs and runs none.
set -eu
cd "$(dirname "$0")/.."
seconds=${2:-5}
jobs=${JOBS:-$(nproc)}

if [ -n "${FUZZ_OPT:-}" ]; then
  dir=${1:-build-fuzz}
  cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DSKARN_FUZZ=ON -DSKARN_UNITY=ON -DSKARN_PCH=ON -DSKARN_BUILD_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=FuzzSession \
    -DCMAKE_C_FLAGS_FUZZSESSION="$FUZZ_OPT" -DCMAKE_CXX_FLAGS_FUZZSESSION="$FUZZ_OPT" >/dev/null
else
  dir=${1:-build-asan}
  cmake --preset asan -B "$dir" >/dev/null
fi
cmake --build "$dir" --target skarn_fuzzers -j "$jobs"
[ -z "${FUZZ_BUILD_ONLY:-}" ] || exit 0

failed=""
for program in "$dir"/fuzz/*_fuzz; do
  name=$(basename "$program" _fuzz)
  work="$dir/fuzz-work/$name"
  rm -rf "$work"
  mkdir -p "$work"
  set -- "$work" "fuzz/corpus/$name" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$dir/fuzz-work/$name-"
  if [ -f "fuzz/$name.dict" ]; then set -- "$@" -dict="fuzz/$name.dict"; fi
  echo "fuzz: $name for ${seconds}s"
  if ! LSAN_OPTIONS=suppressions=fuzz/lsan.supp "$program" "$@" >"$dir/fuzz-work/$name.log" 2>&1; then
    tail -n 40 "$dir/fuzz-work/$name.log"
    failed="$failed $name"
  fi
done
if [ -n "$failed" ]; then
  echo "fuzz targets failed:$failed"
  exit 1
fi
echo "fuzz: every target ran clean"
