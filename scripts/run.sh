#!/usr/bin/env bash
# Installs what is missing, builds the application, and starts it.
# Without a sound card: SORVANE_AUDIO_HOST=virtual scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# The application and what it needs only (no tests, no benchmarks), in a build folder of its own,
# so neither a test build nor a CI build's warning flags make it start over.
BUILD_DIR=${BUILD_DIR:-build-app}
BUILD_DIR=$BUILD_DIR scripts/build.sh -DSORVANE_BUILD_TESTS=OFF -DSORVANE_BUILD_BENCH=OFF
if [[ ! -x $BUILD_DIR/app/sorvane ]]; then
  echo "The application shell is not built yet; the tests can be run with scripts/test.sh."
  exit 0
fi
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "No display available (neither DISPLAY nor WAYLAND_DISPLAY is set): start Sorvane from a" >&2
  echo "desktop session, or under a virtual display with: xvfb-run -a scripts/run.sh" >&2
  exit 1
fi
# The local stand-in server on loopback, its data in the user's data folder (unless API_URL names
# another server); a development token is kept there in "dev-token" (owner-only). Stopped with the app.
if [[ -z ${API_URL:-} ]]; then
  SERVER_DATA=${XDG_DATA_HOME:-$HOME/.local/share}/Sorvane/standin-server
  node server/src/main.js mint-token --data "$SERVER_DATA" --out "$SERVER_DATA/dev-token"
  SERVER_OUT=$(mktemp)
  node server/src/main.js serve --data "$SERVER_DATA" >"$SERVER_OUT" &
  SERVER_PID=$!
  trap 'kill "$SERVER_PID" 2>/dev/null || true; rm -f "$SERVER_OUT"' EXIT
  # Wait until the stand-in answers as itself: its first line names its instance, and the health
  # route on the app's port must answer with that same instance (not another program's answer).
  instance=""
  for _ in $(seq 1 200); do
    instance=$(sed -n 's/.*"instance":"\([0-9a-f]*\)".*/\1/p' "$SERVER_OUT" | head -n 1)
    [[ -n $instance ]] && break
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  health=$(curl -fsS --max-time 5 http://127.0.0.1:8787/health 2>/dev/null || true)
  if [[ -z $instance || $health != *'"service":"sorvane-standin"'* ||
        $health != *"\"instance\":\"$instance\""* ]]; then
    echo "The local stand-in server did not start on 127.0.0.1:8787 (another program may be using" >&2
    echo "the port); Sorvane is not started, so no sign-in reaches that program." >&2
    exit 1
  fi
fi
"$BUILD_DIR/app/sorvane" "$@"
