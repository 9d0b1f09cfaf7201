#!/usr/bin/env bash
# A throwaway PostgreSQL 15 for the tests.
#   scripts/pg.sh start DIR   makes a cluster in DIR (which must not exist; its parent must be
#                             reachable by the server's user), listening on
#                             127.0.0.1 only, on a free port, with its socket inside DIR, and
#                             prints its connection URL (user sorvane, a random password)
#   scripts/pg.sh stop DIR    stops that cluster and removes DIR
#   scripts/pg.sh down DIR    stops that cluster (its connections are cut), keeping DIR
#   scripts/pg.sh up DIR      starts it again as it was (same port, same data)
# The server runs as an unprivileged user: the caller, or "nobody" when the caller is root
# (PostgreSQL refuses to run as root).
#   eval "$(scripts/pg.sh env "$dir")"   after start: exports SORVANE_TEST_DATABASE_URL
#   scripts/pg.sh run CMD...  runs CMD with SORVANE_TEST_DATABASE_URL set to the cluster that
#                             SORVANE_PG_TEST_URL names (scripts/test.sh starts one for the whole
#                             run); without one it fails under CI, and elsewhere starts a cluster
#                             of its own for CMD and removes it afterwards
set -euo pipefail

bindir=/usr/lib/postgresql/15/bin
[[ -x $bindir/initdb ]] || bindir=$(dirname "$(command -v initdb)")

as_owner() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u nobody -- "$@"
  else
    "$@"
  fi
}

cmd=${1:-}
if [[ $cmd == run ]]; then
  shift
  [[ $# -gt 0 ]] || { echo "usage: $0 run CMD..." >&2; exit 2; }
  if [[ -n ${SORVANE_PG_TEST_URL:-} ]]; then
    SORVANE_TEST_DATABASE_URL=$SORVANE_PG_TEST_URL exec "$@"
  fi
  if [[ -n ${CI:-} ]]; then
    echo "[pg] SORVANE_PG_TEST_URL is not set: under CI the PostgreSQL runs need the cluster scripts/test.sh starts" >&2
    exit 1
  fi
  root=$(mktemp -d)
  chmod 711 "$root"
  self=$(realpath "$0")
  trap 'bash "$self" stop "$root/pg"; rm -rf "$root"' EXIT
  url=$(bash "$self" start "$root/pg")
  status=0
  SORVANE_TEST_DATABASE_URL=$url "$@" || status=$?
  exit $status
fi
dir=${2:-}
[[ -n $cmd && -n $dir ]] || { echo "usage: $0 start|stop|down|up|env DIR" >&2; exit 2; }
dir=$(realpath -m "$dir")
# The server's user may not read the caller's working folder.
cd /

case $cmd in
  start)
    [[ ! -e $dir ]] || { echo "[pg] $dir exists already" >&2; exit 1; }
    mkdir -m 700 -p "$dir"
    [[ $(id -u) -eq 0 ]] && chown nobody:nogroup "$dir"
    password=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
    as_owner bash -c "umask 077; printf '%s\n' '$password' > '$dir/pwfile'"
    as_owner "$bindir/initdb" -D "$dir/data" -U sorvane --pwfile="$dir/pwfile" -E UTF8 \
      --locale=C.UTF-8 --auth-local=scram-sha-256 --auth-host=scram-sha-256 --no-sync >"$dir/initdb.log" 2>&1 ||
      { cat "$dir/initdb.log" >&2; exit 1; }
    rm -f "$dir/pwfile"
    mkdir -m 700 "$dir/sock"
    [[ $(id -u) -eq 0 ]] && chown nobody:nogroup "$dir/sock"
    # A free port of the loopback interface, asked of the kernel.
    port=$(node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
    # Durability is of no use to a cluster that lives as long as one test run.
    opts="-c listen_addresses=127.0.0.1 -p $port -k $dir/sock -c max_connections=400 -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
    printf '%s\n' "$opts" > "$dir/opts"
    as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start -o "$opts" \
      >/dev/null || { cat "$dir/server.log" >&2; exit 1; }
    url="postgres://sorvane:$password@127.0.0.1:$port/postgres"
    printf '%s\n' "$url" > "$dir/url"
    echo "$url"
    ;;
  env)
    printf 'export SORVANE_TEST_DATABASE_URL=%q\n' "$(cat "$dir/url")"
    ;;
  down)
    # A clean shutdown: the cluster runs without fsync and synchronous commit, so an immediate one
    # could lose what was just committed.
    as_owner "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
    ;;
  up)
    as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start -o "$(cat "$dir/opts")" \
      >/dev/null || { cat "$dir/server.log" >&2; exit 1; }
    ;;
  stop)
    if [[ -d $dir/data ]]; then
      as_owner "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$dir"
    ;;
  *)
    echo "usage: $0 start|stop|down|up|env DIR" >&2
    exit 2
    ;;
esac
