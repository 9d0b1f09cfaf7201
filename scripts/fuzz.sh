#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a few seconds, so they stay alive.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${FUZZ_SECONDS:-10}
B=build-fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B $B -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSORVANE_FUZZ=ON -DSORVANE_BUILD_SHELL=OFF -DSORVANE_BUILD_BENCH=OFF -DSORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build $B -j"$(nproc)"
shopt -s nullglob
# Starting corpora whose Ogg pages carry valid checksums, from our own encoders.
$B/audio/fuzz/make_fuzz_corpus $B/corpus
status=0
for t in $B/audio/fuzz/fuzz_* $B/app/fuzz_*; do
  [[ -x $t ]] || continue
  name=$(basename "$t")
  corpus=$B/corpus/$name
  mkdir -p "$corpus"
  seeds=()
  [[ -d audio/fuzz/seeds/$name ]] && seeds+=("audio/fuzz/seeds/$name")
  [[ -d app/fuzz/seeds/$name ]] && seeds+=("app/fuzz/seeds/$name")
  echo "[fuzz] $name for ${SECONDS_EACH}s"
  # One input that runs 30 s is a finding (libFuzzer's -timeout); the outer limit also ends a
  # target stuck before or after its inputs.
  if ! timeout -k 10 $((SECONDS_EACH + 120)) "$t" -max_total_time="$SECONDS_EACH" -timeout=30 \
      -max_len=65536 -print_final_stats=0 "$corpus" "${seeds[@]}" >"$B/$name.log" 2>&1; then
    echo "[fuzz] $name FAILED"; tail -n 40 "$B/$name.log"; status=1
  fi
done
exit $status
