# Step times of a test run, sourced by scripts/test.sh and the scripts it runs (set-up, the fuzz
# pass, the Windows build). scripts/test.sh sets SORVANE_STEP_LOG to a file of its own; each
# `step NAME CMD...` then runs CMD and appends to that file when it began, how deep it sits in
# other steps, NAME, its wall time, its exit status, the processor time of the processes it waited
# for (user and system; not of a daemon it left running, such as a wineserver), and what the
# compiler cache did for it: each step has ccache's statistics log of its own (CCACHE_STATSLOG,
# which a step inside it replaces with its own), from which its hits and cacheable calls are
# counted. The processor time says what a step costs apart from the machine's load: on a busy
# machine the wall time grows, the processor time much less. Without SORVANE_STEP_LOG a step only
# runs CMD. A step's status is CMD's.

# step NAME CMD...: runs CMD as the step NAME.
step() {
  local name=$1 start rc=0 depth=${SORVANE_STEP_DEPTH:-0}
  shift
  start=$EPOCHREALTIME
  if [[ -z ${SORVANE_STEP_LOG:-} ]]; then
    SORVANE_STEP_DEPTH=$((depth + 1)) "$@" || rc=$?
    return $rc
  fi
  local stats=$SORVANE_STEP_LOG.$start.$BASHPID.ccache cpu
  steps_cpu "$stats.cpu"
  cpu=$(cat "$stats.cpu")
  SORVANE_STEP_DEPTH=$((depth + 1)) CCACHE_STATSLOG=$stats "$@" || rc=$?
  steps_cpu "$stats.cpu"
  cpu=$(awk -v a="$cpu" -v b="$(cat "$stats.cpu")" 'BEGIN { printf "%.1f", b - a }')
  rm -f "$stats.cpu"
  local hits=0 calls=0
  if [[ -f $stats ]]; then
    hits=$(grep -cE '^(direct|preprocessed)_cache_hit$' "$stats" || true)
    calls=$((hits + $(grep -cx cache_miss "$stats" || true)))
    rm -f "$stats"
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$start" "$depth" "$name" \
    "$(steps_seconds_since "$start")" "$rc" "$hits" "$calls" "$cpu" >>"$SORVANE_STEP_LOG"
  return $rc
}

# steps_table LOG TOTAL_SECONDS TOTAL_CPU: the steps of LOG as a table, in the order they began,
# each step inside another indented under it: wall time, processor time, and the compiler cache's
# hits of the steps that compiled; a step that failed is marked. Then the whole run and the
# cache's hits over every step.
steps_table() {
  printf '  %-40s %10s %10s\n' step wall cpu
  sort -t$'\t' -k1,1n "$1" | awk -F'\t' -v total="$2" -v total_cpu="$3" '
    function mmss(t,  m) { m = int(t / 60); return sprintf("%7d:%04.1f", m, t - 60 * m) }
    function rate(h, c) { return sprintf("ccache %d/%d hits (%.1f%%)", h, c, 100 * h / c) }
    {
      line = sprintf("  %-40s%s%s", sprintf("%*s%s", 2 * $2, "", $3), mmss($4), mmss($8))
      if ($7 > 0) line = line "  " rate($6, $7)
      if ($5 != 0) line = line "  FAILED (status " $5 ")"
      print line
      hits += $6; calls += $7
    }
    END {
      line = sprintf("  %-40s%s%s", "whole run", mmss(total), mmss(total_cpu))
      if (calls > 0) line = line "  " rate(hits, calls)
      print line
    }'
}

# steps_cpu FILE: the user and system time of this shell's waited-for children so far, in
# seconds, into FILE (`times` run here, in this shell: in a command substitution it would count
# the children of that subshell).
steps_cpu() {
  times >"$1.times"
  awk 'NR == 2 {
    t = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] }
    printf "%.2f", t }' "$1.times" >"$1"
  rm -f "$1.times"
}

# steps_seconds_since START: the seconds since START (an $EPOCHREALTIME value).
steps_seconds_since() {
  awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'
}
