#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Exits non-zero on any failure. The last
# line counts the tests of every suite (native, sanitizer pass, front end, browser, server, each
# fuzz target): "N passed, N failed, N skipped". Before it, the run's steps (set-up, each build,
# each test run) with their wall times and the compiler cache's hits in each build, and the main
# tree's slowest tests; a run that a failed set-up or build ends prints its steps so far. Every
# test has a time limit of its own (the build tree's CTest default, or its TIMEOUT), so a stuck one
# fails with its name.
# SORVANE_TSAN=0 skips the ThreadSanitizer pass of the native tests; SORVANE_WINDOWS=0 the Windows
# build and its tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/steps.sh
run_start=$EPOCHREALTIME
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
logs=$(mktemp -d)
export SORVANE_STEP_LOG=$logs/steps
: >"$SORVANE_STEP_LOG"
pg_root=""
steps_shown=0
# show_steps: the table of the steps so far, once.
show_steps() {
  ((steps_shown)) && return
  steps_shown=1
  echo
  echo "Steps ($(nproc) processors; load average $load_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end):"
  steps_cpu "$logs/cpu"
  steps_table "$SORVANE_STEP_LOG" "$(steps_seconds_since "$run_start")" "$(cat "$logs/cpu")"
  if [[ -f $logs/all.log ]]; then
    echo "Slowest tests of the main tree:"
    # awk reads the whole list: a head that leaves early can end sort with SIGPIPE, which pipefail
    # and errexit turn into the run's end before its closing line.
    sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .* ([0-9]+\.[0-9]+) sec$/\2 \1/p' "$logs/all.log" |
      sort -rn | awk 'NR <= 8 { printf "  %-40s %7.1f s\n", $2, $1 }'
  fi
}
# The PostgreSQL cluster (below) is stopped and removed at the end however the run ends.
trap 'show_steps; [[ -z $pg_root ]] || { scripts/pg.sh stop "$pg_root/pg"; rm -rf "$pg_root"; }; rm -rf "$logs"' EXIT

step set-up scripts/setup.sh
# Only what the tests run (no benchmarks).
BUILD_TARGETS=sorvane_tests step "main: build" scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}

status=0
passed=0
failed=0
skipped=0
# One PostgreSQL 15 for the whole run (loopback only, as an unprivileged user), for the tests that
# keep the stand-in's data there (server_node_tests_pg, ui_browser_pg_*).
pg_root=$(mktemp -d)
chmod 711 "$pg_root"
SORVANE_PG_TEST_URL=$(step "PostgreSQL start" scripts/pg.sh start "$pg_root/pg")
export SORVANE_PG_TEST_URL

# run_ctest NAME BUILD_DIR LABELS [runner...]: runs one ctest tree (only the labels matching the
# regex LABELS, all when empty) and adds its counts to the totals.
run_ctest() {
  local name=$1 dir=$2 labels=$3
  shift 3
  local select=()
  [[ -n $labels ]] && select=(-L "$labels")
  "$@" ctest --test-dir "$dir" "${select[@]}" --output-on-failure -j"$(nproc)" |
    tee "$logs/$name.log" || status=1
  count_ctest_log "$name"
}

# count_ctest_log NAME: adds the counts of the CTest run logged in $logs/NAME.log to the totals.
count_ctest_log() {
  local name=$1
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$logs/$name.log" |
    tail -n 1 || true)
  if [[ -z $line ]]; then
    status=1
    failed=$((failed + 1))
    return
  fi
  local f t s d
  f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  t=$(sed -E 's/.* tests failed out of ([0-9]+).*/\1/' <<<"$line")
  # Under "did not run" CTest lists the skipped tests, which it counts among the passed ones, and
  # the disabled ones, which it leaves out of the total.
  s=$(sed -n '/^The following tests did not run:/,/^$/p' "$logs/$name.log" |
    grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' || true)
  d=$(sed -n '/^The following tests did not run:/,/^$/p' "$logs/$name.log" |
    grep -cE '^[[:space:]]*[0-9]+ - .* \(Disabled\)$' || true)
  passed=$((passed + t - f - s))
  failed=$((failed + f))
  skipped=$((skipped + s + d))
}

# Every suite of the main build tree: the native tests, the front end's unit tests and browser
# bench (label ui) and the stand-in server's tests (label server).
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
step "main: tests" run_ctest all "$BUILD_DIR" ""

if [[ ${SORVANE_TSAN:-1} != 0 ]]; then
  # Every native test once more under ThreadSanitizer, but for the shell's (not built in that
  # tree: the WebKitGTK and GLib it runs on are not instrumented).
  # Address-space randomisation off: ThreadSanitizer refuses some kernels' wider mmap layouts.
  tsan_build() {
    cmake --preset tsan >/dev/null
    cmake --build --preset tsan -j"$(nproc)" --target codecs_tests engine_tests bridge_tests \
      streaming_tests store_tests transfer_tests
  }
  step "tsan: build" tsan_build
  step "tsan: tests" run_ctest tsan build-tsan "^(codecs|engine|bridge|streaming|store|transfer)$" \
    setarch "$(uname -m)" -R
fi

# Each fuzz target's run counts as one test.
step fuzz scripts/fuzz.sh | tee "$logs/fuzz.log" || status=1
fuzz_run=$(grep -c '^\[fuzz\] fuzz_[A-Za-z0-9_]* for ' "$logs/fuzz.log" || true)
fuzz_failed=$(grep -c '^\[fuzz\] fuzz_[A-Za-z0-9_]* FAILED' "$logs/fuzz.log" || true)
if ((fuzz_run == 0)); then
  # Not even one target ran (the fuzz tree did not build).
  status=1
  fuzz_failed=1
fi
passed=$((passed + fuzz_run - fuzz_failed))
failed=$((failed + fuzz_failed))

# The Windows build (scripts/windows.sh: its libraries from Debian's sources, cached by version)
# and its tests under Wine, counted like the others. SORVANE_WINDOWS=0 leaves it out.
if [[ ${SORVANE_WINDOWS:-1} != 0 ]]; then
  step windows scripts/windows.sh test | tee "$logs/windows.log" || status=1
  count_ctest_log windows
fi

show_steps
((status)) && echo "FAILED"
echo "$passed passed, $failed failed, $skipped skipped"
exit $status
