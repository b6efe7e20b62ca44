#!/usr/bin/env bash
# Builds and runs every test of ZEVU Lab:
#   1. the answer key recomputed from the task packet (Python),
#   2. the Linux build under AddressSanitizer and UndefinedBehaviorSanitizer (all C++ tests, the
#      real agent from the npm registry as a peer when npm is present),
#   3. the concurrency tests under ThreadSanitizer,
#   4. the answers reader under libFuzzer for a bounded time (when clang is present),
#   5. the page in headless Chromium against the real service,
#   6. the Windows x86-64 cross-build under Wine: its tests and a smoke check of zevu-lab.exe.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/setup.sh test
jobs=$(nproc)

stage() { printf '\n==== %s ====\n' "$*"; }

stage "benchmark fixtures: the answer key recomputed from the task packet"
python3 -B tests/fixtures/check_key.py
python3 -B -m unittest discover -s tests/fixtures

stage "linux: address and undefined-behaviour sanitizers"
if command -v npm >/dev/null 2>&1; then
  scripts/install_codex.sh
  export ZEVU_REAL_CODEX="$root/build/codex-cli/node_modules/.bin/codex"
fi
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEVU_SANITIZE=address,undefined >/dev/null
cmake --build build/asan -j "$jobs"
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs")

stage "linux: concurrency tests under the thread sanitizer"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEVU_SANITIZE=thread >/dev/null
cmake --build build/tsan -j "$jobs" --target zevu_tests test-agent
(cd build/tsan && TSAN_OPTIONS=halt_on_error=1 \
  ./zevu_tests --gtest_filter='Context*:ApiTest*:RunDriver*:Process*:SmallCommand*:HttpServer*')

if command -v clang++ >/dev/null 2>&1; then
  stage "linux: the answers reader under libFuzzer (60 s)"
  CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEVU_FUZZ=ON \
    -DZEVU_TESTS=OFF -DZEVU_SANITIZE=address,undefined >/dev/null
  cmake --build build/fuzz -j "$jobs" --target answers_fuzz
  mkdir -p build/fuzz/corpus
  cp resources/fixtures/ANSWER_KEY.json build/fuzz/corpus/
  build/fuzz/answers_fuzz -max_total_time=60 -max_len=65536 -print_final_stats=0 \
    build/fuzz/corpus 2>&1 | tail -n 3
fi

stage "page: headless Chromium against the real service"
npm ci --prefix tests/browser --no-audit --no-fund --loglevel=error >/dev/null
node tests/browser/conditions_test.mjs
ZEVU_LAB_EXE="$root/build/asan/zevu-lab" ZEVU_TEST_AGENT="$root/build/asan/test-agent" \
  ZEVU_LAB_RESOURCES="$root/build/asan/resources" ZEVU_SCREENSHOT="$root/build/browser/finished-run.png" \
  ASAN_OPTIONS=detect_leaks=0 node tests/browser/e2e.mjs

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
(cd build/win && ctest --output-on-failure --timeout 120 -j "$jobs")
scripts/wine_smoke.sh build/win/zevu-lab.exe

stage "all tests passed"
