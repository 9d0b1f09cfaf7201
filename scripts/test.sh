#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}

status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)" --timeout 600 || status=1

if [[ -f ui/package.json ]] && grep -q '"test"' ui/package.json; then
  (cd ui && npm test --silent) || status=1
fi
if [[ -f server/package.json ]] && grep -q '"test"' server/package.json; then
  (cd server && npm test --silent) || status=1
fi

scripts/fuzz.sh || status=1

if ((status)); then
  echo "FAILED"
else
  echo "all tests passed"
fi
exit $status
