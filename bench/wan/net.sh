#!/usr/bin/env bash
# The WAN bench's shaped link between two network namespaces, every address inside 127.0.0.0/8.
#
#   ${P}c (the participants: pages, bridge hosts; ${P}c0 = 127.0.100.2)
#     veth ${P}c0 <-> ${P}cp  bridge ${P}ba  tap ${P}ta  vde_switch --hub (a)
#       wirefilter (delay, jitter, bandwidth)
#     vde_switch --hub (b)  tap ${P}tb  bridge ${P}bb (nftables: random drop, outage)  ${P}sp <-> veth ${P}s0
#   ${P}s (the server; ${P}s0 = 127.0.100.1)
#
# Both participants cross the link: recorder -> server and server -> listener.
#
#   net.sh up [DELAY_MS+JITTER_MS] [LOSS_PERMILLE] [UPLINK_BYTES_PER_S] [DOWNLINK_BYTES_PER_S]
#   net.sh cut | heal         drop everything on the link / stop doing so
#   net.sh helper             reads "outage MS" lines: cuts the link, heals it MS later, and answers
#                             "outage CUT_MS HEAL_MS" (epoch ms at which each took effect); run it
#                             ahead, at real-time priority, so that a cut waits for no process to
#                             start on a loaded machine
#   net.sh down               remove all of it (also what a failed "up" left)
#   net.sh exec c|s CMD...    run a command in a namespace
# The namespace where net.sh set the link up is named ${P}r too, so that a bench inside ${P}c can
# cut and heal it ("ip netns exec ${P}r net.sh cut").
# The prefix is WAN_PREFIX (default "wan"), so that parallel benches don't collide.
set -euo pipefail

P=${WAN_PREFIX:-wan}
STATE=${WAN_STATE:-/tmp/${P}-bench-net}
export SERVER_ADDR=127.0.100.1 CLIENT_ADDR=127.0.100.2

ns_setup() { # ns dev addr
  local ns=$1 dev=$2 addr=$3
  ip -n "$ns" link set lo up
  # Within the namespace only 127.0.0.1 is this host; the rest of 127/8 goes over the link.
  ip -n "$ns" route del local 127.0.0.0/8 dev lo table local
  ip -n "$ns" route replace local 127.0.0.1 dev lo table local
  ip netns exec "$ns" sysctl -qw net.ipv4.conf.all.route_localnet=1 "net.ipv4.conf.$dev.route_localnet=1" \
    net.ipv4.conf.all.rp_filter=0 "net.ipv4.conf.$dev.rp_filter=0"
  ip -n "$ns" addr add "$addr/24" dev "$dev"
  ip -n "$ns" link set "$dev" up
}

down() {
  if [[ -d $STATE ]]; then
    for f in "$STATE"/*.pid; do
      [[ -f $f ]] || continue
      pid=$(cat "$f")
      kill "$pid" 2>/dev/null || true
    done
  fi
  nft delete table bridge "${P}_link" 2>/dev/null || true
  for l in "${P}cp" "${P}sp" "${P}ta" "${P}tb" "${P}ba" "${P}bb"; do ip link del "$l" 2>/dev/null || true; done
  for n in "${P}c" "${P}s" "${P}r"; do ip netns del "$n" 2>/dev/null || true; done
  rm -rf "$STATE"
}

wirefilter_start() { # delay loss uplink downlink (uplink: participants -> server, L->R)
  local args=(-v "$STATE/a:$STATE/b" --daemon --pidfile "$STATE/wirefilter.pid" -M "$STATE/wf.mgmt")
  [[ ${1:-0} != 0 ]] && args+=(-d "$1")
  [[ ${3:-0} != 0 ]] && args+=(-b "LR$3")
  [[ ${4:-0} != 0 ]] && args+=(-b "RL$4")
  wirefilter "${args[@]}"
}

up() {
  local delay=${1:-0} loss=${2:-0} band=${3:-0} down=${4:-0}
  down
  mkdir -p "$STATE"
  ip netns add "${P}c"
  ip netns add "${P}s"
  ip netns attach "${P}r" $$
  ip link add "${P}c0" type veth peer name "${P}cp"
  ip link add "${P}s0" type veth peer name "${P}sp"
  ip link set "${P}c0" netns "${P}c"
  ip link set "${P}s0" netns "${P}s"
  vde_switch --hub -s "$STATE/a" -t "${P}ta" -d -p "$STATE/switch-a.pid" -M "$STATE/a.mgmt"
  vde_switch --hub -s "$STATE/b" -t "${P}tb" -d -p "$STATE/switch-b.pid" -M "$STATE/b.mgmt"
  # A switch's tap may appear a moment after the switch has gone to the background.
  for _ in $(seq 50); do
    ip link show "${P}ta" >/dev/null 2>&1 && ip link show "${P}tb" >/dev/null 2>&1 && break
    sleep 0.1
  done
  for side in a b; do
    ip link add "${P}b$side" type bridge
    ip link set "${P}t$side" master "${P}b$side"
  done
  ip link set "${P}cp" master "${P}ba"
  ip link set "${P}sp" master "${P}bb"
  for l in "${P}cp" "${P}sp" "${P}ta" "${P}tb" "${P}ba" "${P}bb"; do ip link set "$l" up; done
  ns_setup "${P}c" "${P}c0" "$CLIENT_ADDR"
  ns_setup "${P}s" "${P}s0" "$SERVER_ADDR"
  wirefilter_start "$delay" "$loss" "$band" "$down"
  # Loss in transit, both ways, and the outage switch.
  nft -f - <<EOF
table bridge ${P}_link {
  chain outage {
  }
  chain forward {
    type filter hook forward priority 0; policy accept;
    iifname { "${P}sp", "${P}tb" } numgen random mod 1000 < $loss drop
    jump outage
  }
}
EOF
  # The link is up once the server's side answers (bash's own TCP connect, refused is an answer).
  for _ in $(seq 100); do
    out=$(ip netns exec "${P}c" timeout 1 bash -c "exec 3<>/dev/tcp/$SERVER_ADDR/9" 2>&1 || true)
    [[ $out == *refused* ]] && return 0
    sleep 0.1
  done
  echo "net.sh: the link does not carry traffic" >&2
  return 1
}

# The outage is the one rule of its own chain: each step is one nft call.
cut() { nft add rule bridge "${P}_link" outage iifname { "${P}sp", "${P}tb" } drop; }
heal() { nft flush chain bridge "${P}_link" outage; }
# The epoch in ms (to the microsecond) into the variable named $1, without a process.
now_ms() { local us=${EPOCHREALTIME/./}; printf -v "$1" '%d.%03d' $((us / 1000)) $((us % 1000)); }

helper() {
  local what ms at healed secs
  while read -r what ms; do
    [[ $what == outage && $ms =~ ^[0-9]+$ ]] || continue
    printf -v secs '%d.%03d' $((ms / 1000)) $((ms % 1000))
    cut
    now_ms at
    sleep "$secs"
    heal
    now_ms healed
    echo "outage $at $healed"
  done
}

case ${1:-} in
  up) shift; up "$@" ;;
  down) down ;;
  cut) cut ;;
  heal) heal ;;
  helper) helper ;;
  exec) ns=$2; shift 2; exec ip netns exec "${P}$ns" "$@" ;;
  *) echo "usage: net.sh up [DELAY+JITTER] [LOSS_PERMILLE] [UPLINK_BYTES_PER_S] [DOWNLINK_BYTES_PER_S] | cut | heal | helper | down | exec c|s CMD..." >&2; exit 2 ;;
esac
