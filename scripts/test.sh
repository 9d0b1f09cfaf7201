#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Exits non-zero on any failure. The last
# line counts the tests of every suite (native, sanitizer pass, front end, browser, server).
# SORVANE_TSAN=0 skips the ThreadSanitizer pass of the native tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}

status=0
passed=0
failed=0
logs=$(mktemp -d)
# One PostgreSQL 15 for the whole run (loopback only, as an unprivileged user), for the tests that
# keep the stand-in's data there (server_node_tests_pg, ui_browser_pg_*); stopped and removed at
# the end however the run ends.
pg_root=$(mktemp -d)
chmod 711 "$pg_root"
trap 'scripts/pg.sh stop "$pg_root/pg"; rm -rf "$logs" "$pg_root"' EXIT
SORVANE_PG_TEST_URL=$(scripts/pg.sh start "$pg_root/pg")
export SORVANE_PG_TEST_URL

# run_ctest NAME BUILD_DIR LABELS [runner...]: runs one ctest tree (only the labels matching the
# regex LABELS, all when empty) and adds its counts to the totals.
run_ctest() {
  local name=$1 dir=$2 labels=$3
  shift 3
  local select=()
  [[ -n $labels ]] && select=(-L "$labels")
  "$@" ctest --test-dir "$dir" "${select[@]}" --output-on-failure -j"$(nproc)" --timeout 600 |
    tee "$logs/$name.log" || status=1
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$logs/$name.log" |
    tail -n 1 || true)
  if [[ -z $line ]]; then
    status=1
    failed=$((failed + 1))
    return
  fi
  local f t
  f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  t=$(sed -E 's/.* tests failed out of ([0-9]+).*/\1/' <<<"$line")
  passed=$((passed + t - f))
  failed=$((failed + f))
}

# Every suite of the main build tree: the native tests, the front end's unit tests and browser
# bench (label ui) and the stand-in server's tests (label server).
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
run_ctest all "$BUILD_DIR" ""

if [[ ${SORVANE_TSAN:-1} != 0 ]]; then
  # Every native test once more under ThreadSanitizer, but for the shell's (not built in that
  # tree: the WebKitGTK and GLib it runs on are not instrumented).
  # Address-space randomisation off: ThreadSanitizer refuses some kernels' wider mmap layouts.
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j"$(nproc)" --target codecs_tests engine_tests bridge_tests \
    streaming_tests store_tests transfer_tests
  run_ctest tsan build-tsan "^(codecs|engine|bridge|streaming|store|transfer)$" \
    setarch "$(uname -m)" -R
fi

scripts/fuzz.sh || status=1

((status)) && echo "FAILED"
echo "$passed passed, $failed failed"
exit $status
