#!/bin/sh
# Builds the libFuzzer programs with clang in their own build directory and
# runs each briefly on a scratch copy of its committed corpus, so that CI sees
# both a fuzz build that no longer compiles and a fault the seeds now reach.
# The unit tests run under the sanitizers in `make test`'s tree, not here.
#   scripts/fuzz-smoke.sh [build-dir] [seconds-per-target]
# FUZZ_BUILD_ONLY=1 builds the programs and runs none.
set -eu
cd "$(dirname "$0")/.."
dir=${1:-build-fuzz}
seconds=${2:-5}
jobs=${JOBS:-$(nproc)}

# -O0 by default: with the sanitizers and the coverage instrumentation,
# clang spends about half of each unit's time optimising at -O1, while a
# smoke run of a few seconds per target mostly replays the committed corpus.
# FUZZ_OPT=-O1 for longer fuzzing sessions, where each execution's speed pays.
opt=${FUZZ_OPT:--O0}
cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DSKARN_FUZZ=ON -DSKARN_UNITY=ON -DSKARN_PCH=ON -DSKARN_BUILD_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=FuzzSmoke \
  -DCMAKE_C_FLAGS_FUZZSMOKE="$opt" -DCMAKE_CXX_FLAGS_FUZZSMOKE="$opt" >/dev/null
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
