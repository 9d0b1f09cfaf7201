#!/usr/bin/env bash
# Records the replay test's fixtures (audio/tests/engine/fixtures/wan/*.trace): the socket hop
# alone (socket_trace.mjs) through each shaped link of net.sh, the stand-in in its namespace and
# the trace in the participants'. The stand-in, the trace and wirefilter run at real-time priority
# so that the traces hold the link and not the machine's load; record them on an idle machine all
# the same (the load is written into each trace). Needs root.
#
#   bench/wan/record_traces.sh [NAME...]      (default: all of them)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${TRACE_DIR:-$root/audio/tests/engine/fixtures/wan}
P=${WAN_PREFIX:-wan}
state=$(mktemp -d /tmp/sorvane-traces-XXXXXX)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  bash "$here/net.sh" down || true
  rm -rf "$state"
}
trap cleanup EXIT INT TERM

# name: delay+jitter per leg, loss (per mille), seconds, extra socket_trace arguments. Not
# fixtures, asked by name: the listen ones have the listener renew its silent socket as its page
# does, the renew ones the recorder too.
declare -A LINK=([clean]="0 0 40" [d25]="25+5 0 40" [d50]="50+15 0 40" [l1]="25+5 10 60"
  [l3]="25+5 30 60" [outage]="25+5 0 40 --cut-at 20 --cut-ms 2000" [outage5]="25+5 0 40 --cut-at 20 --cut-ms 5000"
  [listen2]="25+5 0 40 --cut-at 20 --cut-ms 2000 --listener-renew"
  [listen5]="25+5 0 40 --cut-at 20 --cut-ms 5000 --listener-renew"
  [renew2]="25+5 0 40 --cut-at 20 --cut-ms 2000 --listener-renew --renew"
  [renew5]="25+5 0 40 --cut-at 20 --cut-ms 5000 --listener-renew --renew")
names=("$@")
((${#names[@]})) || names=(clean d25 d50 l1 l3 outage outage5)

for name in "${names[@]}"; do
  read -r delay loss seconds extra <<<"${LINK[$name]}"
  bash "$here/net.sh" up "$delay" "$loss" 0
  chrt -f -p 40 "$(cat "/tmp/${P}-bench-net/wirefilter.pid")" >/dev/null
  rm -rf "$state/data" && mkdir -p "$state/data"
  ip netns exec "${P}s" chrt -f 40 node "$root/server/src/main.js" serve --data "$state/data" --port 0 \
    --listen 127.0.100.1 --host-name 127.0.100.1 --quiet >"$state/server.out" 2>&1 &
  server_pid=$!
  url=
  for _ in $(seq 200); do
    url=$(sed -n 's/.*"listening":"\([^"]*\)".*/\1/p' "$state/server.out" | head -1)
    [[ -n $url ]] && break
    sleep 0.05
  done
  [[ -n $url ]] || { echo "record_traces: the stand-in did not start" >&2; cat "$state/server.out" >&2; exit 1; }
  load=$(cut -d' ' -f1 /proc/loadavg)
  # shellcheck disable=SC2086
  ip netns exec "${P}c" chrt -f 40 node "$here/socket_trace.mjs" "$url" "$seconds" "$state/$name.trace" \
    $extra --cut-cmd "ip netns exec ${P}r bash $here/net.sh"
  { echo "# link ${delay} loss ${loss}/1000, load ${load}-$(cut -d' ' -f1 /proc/loadavg) on $(nproc) cores"; cat "$state/$name.trace"; } >"$out/$name.trace"
  kill "$server_pid" && wait "$server_pid" 2>/dev/null || true
  server_pid=
  bash "$here/net.sh" down
done
