#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}

status=0
ctest_log=$(mktemp)
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)" --timeout 600 | tee "$ctest_log" ||
  status=1

if [[ -f ui/package.json ]] && grep -q '"test"' ui/package.json; then
  (cd ui && npm test --silent) || status=1
fi
if [[ -f server/package.json ]] && grep -q '"test"' server/package.json; then
  (cd server && npm test --silent) || status=1
fi

scripts/fuzz.sh || status=1

# One closing line for the native tests: "native: N passed, N failed".
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$ctest_log" | tail -n 1)
rm -f "$ctest_log"
if [[ -n $summary ]]; then
  failed=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$summary")
  total=$(sed -E 's/.* tests failed out of ([0-9]+).*/\1/' <<<"$summary")
  ((status)) && echo "FAILED"
  echo "native: $((total - failed)) passed, $failed failed"
else
  echo "FAILED"
  echo "native: 0 passed, 1 failed"
  status=1
fi
exit $status
