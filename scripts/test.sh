#!/usr/bin/env bash
# Builds and runs every test of ZEVU Lab: the Linux build under AddressSanitizer and
# UndefinedBehaviorSanitizer, the Windows x86-64 cross-build under Wine (its tests and a smoke
# check of zevu-lab.exe), and the further stages listed below.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/setup.sh test
jobs=$(nproc)

stage() { printf '\n==== %s ====\n' "$*"; }

stage "linux: address and undefined-behaviour sanitizers"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEVU_SANITIZE=address,undefined >/dev/null
cmake --build build/asan -j "$jobs"
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs")

stage "windows: cross-build with MinGW-w64"
cmake -S . -B build/win -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build build/win -j "$jobs"

stage "windows: tests under Wine"
export WINEDEBUG=-all WINEPREFIX="$root/build/wineprefix" WINEDLLOVERRIDES='mscoree,mshtml,winedbg.exe=d'
unset DISPLAY
# A persistent wineserver makes each start cheap; its helpers must not hold our output pipes.
wineserver -p </dev/null >/dev/null 2>&1 || true
wine wineboot </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
(cd build/win && ctest --output-on-failure -j "$jobs")
scripts/wine_smoke.sh build/win/zevu-lab.exe

stage "all tests passed"
