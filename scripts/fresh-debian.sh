#!/usr/bin/env bash
# Tries scripts/setup.sh on a Debian 12 that never had another node: a minimal system made now
# from Debian's packages (debootstrap, into a temporary chroot), given Debian's own nodejs and npm
# (Node 18) as a fresh machine that installed them would have, and this tree's committed files.
# Then setup.sh runs there as the README's commands run it, and the stand-in server's tests and the
# front end's build must pass on the node it leaves. Needs root and the network to the package
# registries; every step has a time limit; the chroot is removed at the end however the run ends.
#   scripts/fresh-debian.sh [--keep]
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $(id -u) -eq 0 ]] || { echo "fresh-debian: needs root (debootstrap, chroot)" >&2; exit 2; }
keep=0
[[ ${1:-} == --keep ]] && keep=1

# The Debian mirror this machine's own apt uses.
mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
[[ -n $mirror ]] || mirror=$(awk '$1 == "deb" {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
[[ -n $mirror ]] || { echo "fresh-debian: no Debian mirror found in the apt sources" >&2; exit 2; }
command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends debootstrap

root=$(mktemp -d /var/tmp/sorvane-fresh-debian.XXXXXX)
chmod 755 "$root"
cleanup() {
  for m in dev/pts dev proc sys; do umount -l "$root/$m" 2>/dev/null || true; done
  umount -l "$root" 2>/dev/null || true
  if ((keep)); then echo "fresh-debian: kept $root"; else rm -rf --one-file-system "$root"; fi
}
trap cleanup EXIT
step() { echo "[fresh-debian] $(date -u +%T) $*"; }
# in_root SECONDS CMD...: CMD in the chroot, as a login there would start it, within the limit.
in_root() {
  local limit=$1
  shift
  timeout "$limit" chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

step "debootstrap bookworm from $mirror into $root"
timeout 1200 debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
  { tail -n 20 "$root.debootstrap.log" >&2; exit 1; }
rm -f "$root.debootstrap.log"
# Its root a mount of its own, as a machine's is: the server's network-namespace test enters a
# namespace (ip netns exec), which remounts / as a slave and fails where / is no mount point.
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# As in any chroot: packages install their services without starting them (PostgreSQL's would
# listen on this machine's network).
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
# The security updates, as a fresh installation has them.
echo "deb ${mirror%/debian}/debian-security bookworm-security main" >>"$root/etc/apt/sources.list"

step "Debian's own nodejs and npm"
in_root 1800 bash -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
  --no-install-recommends nodejs npm ca-certificates >/dev/null'
# The certificate authorities and npm's settings this machine reaches the registries with, as
# any machine of the same set-up has them.
if compgen -G '/usr/local/share/ca-certificates/*.crt' >/dev/null; then
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  in_root 120 update-ca-certificates >/dev/null
fi
[[ -f /etc/npmrc ]] && cp /etc/npmrc "$root/etc/npmrc"
before=$(in_root 60 node --version)
step "node before setup.sh: $before"
[[ $before == v18.* ]] || { echo "fresh-debian: expected Debian 12's Node 18, found $before" >&2; exit 1; }

step "this tree's committed files into /src"
mkdir -p "$root/src"
git archive HEAD | tar -x -C "$root/src"

step "scripts/setup.sh"
in_root 3600 bash -c 'cd /src && bash scripts/setup.sh'
after=$(in_root 60 node --version)
step "node after setup.sh: $after ($(in_root 60 readlink -f /usr/local/bin/node))"
[[ ${after#v} =~ ^([0-9]+) ]] && ((BASH_REMATCH[1] >= 20)) ||
  { echo "fresh-debian: setup.sh left node $after" >&2; exit 1; }

npm_after=$(in_root 60 npm --version)
step "npm after setup.sh: $npm_after ($(in_root 60 readlink -f /usr/local/bin/npm))"
# The server's native module must be built for the node that loads it: one linked against
# another node's library crashes the first time it is loaded.
addon=/src/server/node_modules/better-sqlite3/build/Release/better_sqlite3.node
[[ -f $root$addon ]] || { echo "fresh-debian: setup.sh left no $addon" >&2; exit 1; }
if in_root 60 ldd "$addon" | grep -q libnode; then
  echo "fresh-debian: $addon is linked against another node's library:" >&2
  in_root 60 ldd "$addon" | grep libnode >&2
  exit 1
fi

step "setup.sh once more: nothing left to install"
again=$(in_root 600 bash -c 'cd /src && bash scripts/setup.sh' 2>&1)
if grep -q '^\[setup\]' <<<"$again"; then
  echo "fresh-debian: a second setup.sh still installed something:" >&2
  echo "$again" >&2
  exit 1
fi

step "the front end's build"
in_root 900 bash -c 'cd /src/ui && npm run build --silent' >/dev/null
step "the stand-in server's tests"
in_root 1800 bash -c 'cd /src/server && npm test --silent' >"$root/server-tests.log" 2>&1 ||
  { tail -n 40 "$root/server-tests.log" >&2; exit 1; }
grep -E '^# (tests|pass|fail|skipped) ' "$root/server-tests.log"
step "passed"
