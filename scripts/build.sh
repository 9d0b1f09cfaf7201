#!/usr/bin/env bash
# Builds the front end (when present) and the native half into ${BUILD_DIR:-build}.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
if [[ -f ui/package.json ]]; then
  (cd ui && npm run build --silent)
fi
werror=OFF
[[ ${CI:-} == true ]] && werror=ON
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANE_WERROR=$werror "$@" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
