#!/usr/bin/env bash
# Installs what is missing, builds, and starts the application.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
if [[ ! -x $BUILD_DIR/app/sorvane ]]; then
  echo "The application shell is not built yet; the tests can be run with scripts/test.sh."
  exit 0
fi
exec "$BUILD_DIR/app/sorvane" "$@"
