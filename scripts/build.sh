#!/usr/bin/env bash
# Builds the front end (when present) and the native half into ${BUILD_DIR:-build}: everything,
# or only the targets BUILD_TARGETS names (scripts/test.sh: what the tests run).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/steps.sh
BUILD_DIR=${BUILD_DIR:-build}
# The front end is built again only when what it is built from (its sources, settings and
# installed packages) differs from what ui/dist was last built from, so a build with nothing
# changed goes straight on.
ui_inputs() {
  (cd ui && { find index.html package.json package-lock.json tsconfig.json vite.config.ts src -type f -print0 |
    LC_ALL=C sort -z | xargs -0 sha256sum; sha256sum node_modules/.package-lock.json 2>/dev/null || true; }) |
    sha256sum | cut -d' ' -f1
}
if [[ -f ui/package.json ]]; then
  stamp=ui/node_modules/.cache/sorvane-dist-inputs
  inputs=$(ui_inputs)
  if [[ ! -f ui/dist/index.html || ! -f $stamp || $(cat "$stamp") != "$inputs" ]]; then
    rm -f "$stamp"
    step "front end" env -C ui npm run build --silent
    mkdir -p "$(dirname "$stamp")"
    echo "$inputs" >"$stamp"
  fi
fi
werror=OFF
[[ ${CI:-} == true ]] && werror=ON
step configure cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANE_WERROR=$werror "$@" >/dev/null
targets=()
[[ -n ${BUILD_TARGETS:-} ]] && read -ra targets <<<"--target $BUILD_TARGETS"
step compile cmake --build "$BUILD_DIR" -j"$(nproc)" "${targets[@]}"
