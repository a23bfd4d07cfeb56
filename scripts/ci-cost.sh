# The cost guard of CI, sourced by .ci/run: each step runs through ci_step,
# which records its wall time and the CPU time (user + system) of everything
# it started; when the run ends, however it ends, ci_cost_report prints the
# run's CPU-minutes and wall time, every step's, and the five costliest
# single build steps and tests of the trees it names (from ninja's log and
# ctest's), so that every CI log carries the figure the build must fit.
#   . scripts/ci-cost.sh
#   ci_step NAME COMMAND ...      (fails as COMMAND fails)
#   ci_cost_trees DIR ...         (trees whose build and test logs are read)
# POSIX sh (dash): the shell's `times` gives its children's CPU time.

ci_cost_file=$(mktemp)
ci_cost_tree_list=""
ci_cost_start=$(date +%s.%N)

# The children's user and system seconds so far, as "user system". `times`
# runs in this shell itself: a command substitution's subshell starts with
# no children's time of its own.
ci_cost_children() {
  times >"$ci_cost_file.times"
  awk 'NR == 2 {
    n = split($0, f, " ")
    for (i = 1; i <= 2; i++) { split(f[i], p, "m"); sub("s", "", p[2]); t[i] = p[1] * 60 + p[2] }
    printf "%.2f %.2f\n", t[1], t[2] }' "$ci_cost_file.times"
}

# While step NAME runs: every ten minutes, the processes of this run that
# have been running for five minutes or more, so that a log cut off by CI's
# time limit still shows what the run was waiting on.
ci_watch() {
  trap 'kill "$ci_watch_sleep" 2>/dev/null; exit 0' TERM
  ci_watch_session=$(ps -o sid= -p $$ | tr -d ' ')
  ci_watch_minutes=0
  while :; do
    sleep "${CI_WATCH_SECONDS:-600}" </dev/null >/dev/null 2>&1 &
    ci_watch_sleep=$!
    wait "$ci_watch_sleep"
    ci_watch_minutes=$((ci_watch_minutes + ${CI_WATCH_SECONDS:-600} / 60))
    echo "ci watch: \"$1\" has run $ci_watch_minutes min; its processes running 5 min or more (pid, parent, seconds, CPU, state, wait, command):"
    ps -eo sid=,pid=,ppid=,etimes=,time=,stat=,wchan:24=,args= --sort=-etimes 2>/dev/null |
      awk -v sid="$ci_watch_session" '$1 == sid && $4 >= 300 { $1 = ""; print "ci watch:  " $0 }' | cut -c1-300 | head -n 20
  done
}

ci_step() {
  name=$1
  shift
  ci_cost_children >"$ci_cost_file.before"
  before_wall=$(date +%s.%N)
  status=0
  ci_watch "$name" &
  watch=$!
  "$@" || status=$?
  kill "$watch" 2>/dev/null || true
  wait "$watch" 2>/dev/null || true
  after_wall=$(date +%s.%N)
  ci_cost_children >"$ci_cost_file.after"
  echo "$(cat "$ci_cost_file.before") $(cat "$ci_cost_file.after") $before_wall $after_wall $status $name" |
    awk '{ name = $8; for (i = 9; i <= NF; i++) name = name " " $i
           printf "%.2f\t%.2f\t%.2f\t%d\t%s\n", $3 - $1, $4 - $2, $6 - $5, $7, name }' >>"$ci_cost_file"
  return $status
}

ci_cost_trees() {
  ci_cost_tree_list="$ci_cost_tree_list $*"
}

ci_cost_minutes() {
  awk -v s="$1" 'BEGIN { printf "%.1f", s / 60 }'
}

ci_cost_report() {
  end_wall=$(date +%s.%N)
  ci_cost_children >"$ci_cost_file.after"
  set -- $(cat "$ci_cost_file.after")
  total_cpu=$(awk -v u="$1" -v s="$2" 'BEGIN { printf "%.2f", u + s }')
  wall=$(awk -v a="$ci_cost_start" -v b="$end_wall" 'BEGIN { printf "%.2f", b - a }')
  echo ""
  echo "ci cost: $(ci_cost_minutes "$total_cpu") CPU-minutes (user $1 s + system $2 s), wall $(ci_cost_minutes "$wall") min, $(nproc) cores"
  echo "ci cost: steps (CPU-min, wall min, user s, system s, exit):"
  awk -F '\t' '{ printf "ci cost:   %-18s %6.1f %6.1f %9.1f %8.1f  %s\n", $5, ($1 + $2) / 60, $3 / 60, $1, $2, $4 }' "$ci_cost_file"
  # A compile or link is one process on one core: its wall time in ninja's
  # log is close to its CPU time. A test's is its wall time in ctest's log.
  costliest=$(mktemp)
  for tree in $ci_cost_tree_list; do
    if [ -f "$tree/.ninja_log" ]; then
      awk -v tree="$tree" 'NR > 1 && !seen[$4]++ { printf "%.1f\t%s build %s\n", ($2 - $1) / 1000, tree, $4 }' \
        "$tree/.ninja_log" >>"$costliest"
    fi
    if [ -f "$tree/Testing/Temporary/LastTest.log" ]; then
      awk -v tree="$tree" '/^[0-9]+\/[0-9]+ Test: / { name = $3 }
        /^"[^"]*" end time:/ { }
        /^Test time = / { printf "%.1f\t%s test %s\n", $4, tree, name }' \
        "$tree/Testing/Temporary/LastTest.log" >>"$costliest"
    fi
    if [ -d "$tree/fuzz-work" ]; then
      for log in "$tree"/fuzz-work/*.log; do
        [ -f "$log" ] || continue
        seconds=$(sed -n 's/^stat::.*total_time.*: *//p; s/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
        [ -n "$seconds" ] && printf "%s\t%s fuzz %s\n" "$seconds" "$tree" "$(basename "$log" .log)" >>"$costliest"
      done
    fi
  done
  if [ -s "$costliest" ]; then
    echo "ci cost: five costliest single steps (seconds):"
    sort -t "$(printf '\t')" -k1,1 -rn "$costliest" | head -n 5 | awk -F '\t' '{ printf "ci cost:   %7.1f  %s\n", $1, $2 }'
    awk -F '\t' '{ split($2, w, " "); sum[w[1] " " w[2]] += $1 }
      END { for (k in sum) printf "ci cost: %s steps, their wall times summed: %.1f min\n", k, sum[k] / 60 }' "$costliest" | sort
  fi
  rm -f "$costliest" "$ci_cost_file" "$ci_cost_file".*
}
