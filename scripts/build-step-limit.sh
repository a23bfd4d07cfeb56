#!/bin/sh
# Runs one compile or link of the build under a time limit (the compiler
# and linker launcher of make test's tree, SKARN_STEP_LIMIT seconds).
# A step that is still running at the limit is stuck, not slow: the costliest
# unit takes a minute and a half on one core. It is killed, with the build's
# processes that have run the longest listed so the log shows what it was
# waiting on, and run once more; the second run's status is the step's.
# Usage: build-step-limit.sh SECONDS COMMAND ...
limit=$1
shift
timeout -k 10 "$limit" "$@"
status=$?
# timeout's own status for a command it had to end (124), or the kill's.
[ "$status" -ne 124 ] && [ "$status" -ne 137 ] && exit "$status"
echo "build step passed its ${limit} s limit and was stopped: $*" >&2
ps -eo pid,ppid,etimes,time,stat,wchan:24,args --sort=-etimes 2>/dev/null |
  awk 'NR == 1 || $3 >= 60' | cut -c1-300 | head -n 25 >&2
echo "running it once more" >&2
exec timeout -k 10 "$limit" "$@"
