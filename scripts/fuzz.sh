#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a few seconds, so they stay alive,
# as many at once as there are processors.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/steps.sh
SECONDS_EACH=${FUZZ_SECONDS:-10}
B=build-fuzz
fuzz_build() {
  CC=clang-14 CXX=clang++-14 cmake -S . -B $B -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSORVANE_FUZZ=ON -DSORVANE_BUILD_SHELL=OFF -DSORVANE_BUILD_BENCH=OFF -DSORVANE_BUILD_TESTS=OFF >/dev/null
  cmake --build $B -j"$(nproc)"
}
step build fuzz_build
shopt -s nullglob
# fuzz_one TARGET: runs one target for SECONDS_EACH on its corpus and seeds; fails with the tail of
# its log.
fuzz_one() {
  local t=$1 name corpus seeds=()
  name=$(basename "$t")
  corpus=$B/corpus/$name
  mkdir -p "$corpus"
  [[ -d audio/fuzz/seeds/$name ]] && seeds+=("audio/fuzz/seeds/$name")
  [[ -d app/fuzz/seeds/$name ]] && seeds+=("app/fuzz/seeds/$name")
  echo "[fuzz] $name for ${SECONDS_EACH}s"
  # One input that runs 30 s is a finding (libFuzzer's -timeout); the outer limit also ends a
  # target stuck before or after its inputs.
  if ! timeout -k 10 $((SECONDS_EACH + 120)) "$t" -max_total_time="$SECONDS_EACH" -timeout=30 \
      -max_len=65536 -print_final_stats=0 "$corpus" "${seeds[@]}" >"$B/$name.log" 2>&1; then
    # One write, so that a target running beside it does not cut into its lines.
    echo "[fuzz] $name FAILED"$'\n'"$(tail -n 40 "$B/$name.log")"
    return 1
  fi
}
# Every target keeps its full time; as many run at once as there are processors (each is one
# thread).
fuzz_run() {
  # Starting corpora whose Ogg pages carry valid checksums, from our own encoders.
  $B/audio/fuzz/make_fuzz_corpus $B/corpus || return 1
  local status=0 t running=0
  for t in $B/audio/fuzz/fuzz_* $B/app/fuzz_*; do
    [[ -x $t ]] || continue
    if ((running >= $(nproc))); then
      wait -n || status=1
      running=$((running - 1))
    fi
    fuzz_one "$t" &
    running=$((running + 1))
  done
  while ((running > 0)); do
    wait -n || status=1
    running=$((running - 1))
  done
  return $status
}
step run fuzz_run
