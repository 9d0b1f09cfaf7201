#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need on Debian 12, skipping what is there.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # toolchain
  cmake ninja-build g++ pkg-config git clang-14 libclang-rt-14-dev
  # test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libopus-dev libogg-dev libflac-dev libcurl4-openssl-dev nlohmann-json3-dev libbrotli-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev portaudio19-dev libfmt-dev
  # reference tools for tests and benchmarks
  opus-tools flac sox libsox-fmt-all libsoxr-dev libsndfile1-dev curl jackd2
  # the real window under a virtual display, the front end's toolchain and the browser bench's
  # browser (Playwright drives this one; it never downloads its own)
  xvfb xauth xdg-utils webkit2gtk-driver nodejs npm chromium
  # the colour emoji the page shows as symbols (the monitor button's headphones), as Windows has
  fonts-noto-color-emoji
  # the database server of the stand-in's PostgreSQL test runs (scripts/pg.sh)
  postgresql-15
  # what the deployment page's one-band set-up uses (its certificate, its backup), which a test walks
  openssl sqlite3 rsync
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# nodejs may come from elsewhere than Debian; a working node and npm are enough.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi
if ((${#missing[@]})); then
  echo "[setup] installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Node packages, pinned by each lockfile.
for d in ui server; do
  if [[ -f $d/package-lock.json ]]; then
    if [[ ! -d $d/node_modules || $d/package-lock.json -nt $d/node_modules/.package-lock.json ]]; then
      echo "[setup] npm ci in $d"
      (cd "$d" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
    fi
  fi
done
