#!/usr/bin/env bash
# The Windows build: the window-less targets cross-built with mingw-w64 into
# ${WIN_BUILD_DIR:-build-mingw} on the libraries scripts/setup.sh built from Debian's source packages
# (scripts/mingw-deps.sh, cached by version and recipe), and, with `test`, their tests run under
# Wine through CTest (one wineserver kept for the run, a Wine prefix of the build tree's own).
# Further arguments go to ctest.
#   scripts/windows.sh          build
#   scripts/windows.sh test     build, then run the tests
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/steps.sh
WIN_BUILD_DIR=${WIN_BUILD_DIR:-build-mingw}
mode=${1:-build}
[[ $# -gt 0 ]] && shift

prefixes=$(scripts/mingw-deps.sh --prefixes)
werror=OFF
[[ ${CI:-} == true ]] && werror=ON
step configure cmake -S . -B "$WIN_BUILD_DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DSORVANE_MINGW_PREFIXES="$prefixes" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSORVANE_BUILD_SHELL=OFF -DSORVANE_BUILD_BENCH=OFF -DSORVANE_WERROR=$werror >/dev/null

# Wine runs the test binaries already at build time (CTest's listing of their cases).
export WINEPREFIX=$PWD/$WIN_BUILD_DIR/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  step "Wine prefix" wineboot -i >/dev/null 2>&1 || true
fi
# One wineserver for the whole run (each test is a process of its own; without a persistent
# server every one would start and stop another), ended however the run ends.
# Every handle of every test process is a descriptor of that one server: it gets the most this
# machine allows (the usual soft limit of 1024 ran out with a few tests at once, each of them then
# failing with "Too many open files" or an unspawnable thread).
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
# A test process's own temporary folder goes when it ends, but for what it still held open then
# (a recording's lock is kept claimed for the process): the next run clears what is left.
rm -rf "$WINEPREFIX"/drive_c/users/*/Temp/sorvane_test_*
wineserver -k 2>/dev/null || true
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
# Wine's own background processes (services, devices, the desktop) start with the first program
# and keep its output open; started here, they hold no test's output (CTest would wait for them).
wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true

# The targets whose tests run on Windows (WINDOWS_TESTS in the top CMakeLists.txt).
step build cmake --build "$WIN_BUILD_DIR" -j"$(nproc)" --target sorvane_windows_tests

if [[ $mode == test ]]; then
  step tests ctest --test-dir "$WIN_BUILD_DIR" --output-on-failure -j"$(nproc)" "$@"
fi
