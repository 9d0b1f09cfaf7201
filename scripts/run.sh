#!/usr/bin/env bash
# Installs what is missing, builds, and starts the application.
# Without a sound card: SORVANE_AUDIO_HOST=virtual scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
if [[ ! -x $BUILD_DIR/app/sorvane ]]; then
  echo "The application shell is not built yet; the tests can be run with scripts/test.sh."
  exit 0
fi
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "No display available (neither DISPLAY nor WAYLAND_DISPLAY is set): start Sorvane from a" >&2
  echo "desktop session, or under a virtual display with: xvfb-run -a scripts/run.sh" >&2
  exit 1
fi
exec "$BUILD_DIR/app/sorvane" "$@"
