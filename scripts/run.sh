#!/usr/bin/env bash
# Installs what is missing, builds the application (only what changed), and starts it.
# Without a sound card: SORVANE_AUDIO_HOST=virtual scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
# The application needs none of the Windows build's libraries (the tests' set-up builds them).
SORVANE_WINDOWS=0 scripts/setup.sh
# The application and what it needs only (no tests, no benchmarks), in a build folder of its own,
# so neither a test build nor a CI build's warning flags make it start over.
BUILD_DIR=${BUILD_DIR:-build-app}
# With nothing changed the build says so in two lines, which are left out.
BUILD_DIR=$BUILD_DIR scripts/build.sh -DSORVANE_BUILD_TESTS=OFF -DSORVANE_BUILD_BENCH=OFF |
  { grep -v -e '^ninja: no work to do\.$' -e '^\[0/[0-9]*\] Re-checking globbed directories\.\.\.$' || true; }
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
# another server); a development token is kept there in "dev-token" (owner-only), its log in
# "server.log". One server serves every window this machine user starts, whatever its data
# folder: a later start uses the running one, and it stops when the last of those windows closes.
if [[ -z ${API_URL:-} ]]; then
  SERVER_DATA=${XDG_DATA_HOME:-$HOME/.local/share}/Sorvane/standin-server
  # Who runs the server and which windows use it: under a lock, in a folder of this user's own.
  RUN_BASE=${XDG_RUNTIME_DIR:-/tmp}/sorvane-$(id -u)
  RUN_DIR=$RUN_BASE/local-server
  mkdir -p -m 700 "$RUN_BASE"
  if [[ -L $RUN_BASE || ! -O $RUN_BASE ]]; then
    echo "$RUN_BASE is not a folder of this user's own; Sorvane is not started." >&2
    exit 1
  fi
  mkdir -p "$RUN_DIR/windows"
  exec 9>"$RUN_DIR/lock"
  flock 9
  for w in "$RUN_DIR"/windows/*; do
    [[ -e $w ]] || continue
    kill -0 "${w##*/}" 2>/dev/null || rm -f "$w"
  done
  # The health route answers with the instance the server printed at its start: the same answer
  # means the same server, not another program on the port.
  answers_as() {
    local health
    health=$(curl -fsS --max-time 5 http://127.0.0.1:8787/health 2>/dev/null || true)
    [[ $health == *'"service":"sorvane-standin"'* && $health == *"\"instance\":\"$1\""* ]]
  }
  server_pid=$(cat "$RUN_DIR/server.pid" 2>/dev/null || true)
  instance=$(cat "$RUN_DIR/server.instance" 2>/dev/null || true)
  if [[ -n $server_pid && -n $instance ]] && kill -0 "$server_pid" 2>/dev/null && answers_as "$instance"; then
    echo "Using the local server already running on http://127.0.0.1:8787 ($(cat "$RUN_DIR/server.data" 2>/dev/null))"
  else
    node server/src/main.js mint-token --data "$SERVER_DATA" --out "$SERVER_DATA/dev-token"
    log=$SERVER_DATA/server.log
    : >"$log"
    : >"$RUN_DIR/server.out"
    # In a session of its own, so that it outlives this window while another one uses it.
    setsid node server/src/main.js serve --data "$SERVER_DATA" >"$RUN_DIR/server.out" 2>>"$log" 9>&- &
    server_pid=$!
    instance=""
    for _ in $(seq 1 200); do
      instance=$(sed -n 's/.*"instance":"\([0-9a-f]*\)".*/\1/p' "$RUN_DIR/server.out" | head -n 1)
      [[ -n $instance ]] && break
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    if [[ -z $instance ]] || ! answers_as "$instance"; then
      kill "$server_pid" 2>/dev/null || true
      tail -n 3 "$log" >&2
      echo "The local stand-in server did not start on 127.0.0.1:8787 (another program may be using" >&2
      echo "the port); Sorvane is not started, so no sign-in reaches that program." >&2
      exit 1
    fi
    echo "$server_pid" >"$RUN_DIR/server.pid"
    echo "$instance" >"$RUN_DIR/server.instance"
    echo "data in $SERVER_DATA, log in $log" >"$RUN_DIR/server.data"
    echo "Local server on http://127.0.0.1:8787 ($(cat "$RUN_DIR/server.data")); it stops when the last window using it closes"
  fi
  : >"$RUN_DIR/windows/$$"
  flock -u 9
  # This window is done: the server stops with it unless another window still uses it.
  leave() {
    flock 9
    rm -f "$RUN_DIR/windows/$$"
    local w left=0
    for w in "$RUN_DIR"/windows/*; do
      [[ -e $w ]] || continue
      if kill -0 "${w##*/}" 2>/dev/null; then left=1; else rm -f "$w"; fi
    done
    if ((left == 0)); then
      # The server that runs now (another window may have started it anew), if it still is one.
      local pid
      pid=$(cat "$RUN_DIR/server.pid" 2>/dev/null || true)
      if [[ -n $pid && $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) == *"main.js serve"* ]]; then
        kill "$pid" 2>/dev/null || true
      fi
      rm -f "$RUN_DIR/server.pid" "$RUN_DIR/server.instance" "$RUN_DIR/server.data"
    fi
    flock -u 9
  }
  trap leave EXIT
fi
status=0
"$BUILD_DIR/app/sorvane" "$@" 9>&- || status=$?
exit $status
