#!/usr/bin/env bash
# Builds and runs every test of ZEVU Lab:
#   1. the answer key recomputed from the task packet (Python),
#   2. the Linux build under AddressSanitizer and UndefinedBehaviorSanitizer (all C++ tests, the
#      real agent from the npm registry as a peer when npm is present),
#   3. the concurrency tests under ThreadSanitizer,
#   4. every reader of outside input under libFuzzer for a bounded time (when clang is present),
#   5. the page in headless Chromium against the real service,
#   6. the Windows x86-64 cross-build under Wine: its tests (the agent's npm shim with a Windows
#      Node.js from the npm registry) and a smoke check of zevu-lab.exe,
#   7. the Windows release zip, unpacked into a non-ASCII folder and driven through a whole run
#      with npm's agent shim.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/setup.sh test
jobs=$(nproc)
# ctest runs more tests than there are cores where many wait (on children, timers, Wine's starts).
wait_jobs=$((jobs * 2))

# Each stage prints its wall time at its end, and the last lines give every stage's and the
# total, so that a slow stage shows where it is.
stage_names=()
stage_seconds=()
current_stage=
stage_started=$SECONDS
end_stage() {
  [ -n "$current_stage" ] || return 0
  local took=$((SECONDS - stage_started))
  printf -- '---- %s: %d s\n' "$current_stage" "$took"
  stage_names+=("$current_stage")
  stage_seconds+=("$took")
  current_stage=
}
stage() {
  end_stage
  current_stage=$*
  stage_started=$SECONDS
  printf '\n==== %s ====\n' "$*"
}

# Fails when a pattern of the GoogleTest filter FILTER names no test of BINARY, so that a
# renamed or misspelt suite cannot leave a stage testing nothing, nor an exclusion outlive its
# test.
require_tests() {
  local binary=$1 filter=$2 pattern listed
  local -a patterns
  IFS=':-' read -ra patterns <<<"$filter"
  for pattern in "${patterns[@]}"; do
    [[ -n $pattern ]] || continue
    listed=$("$binary" --gtest_list_tests --gtest_filter="$pattern")
    if ! grep -q '^  ' <<<"$listed"; then
      echo "error: the test filter pattern '$pattern' matches no test of $binary" >&2
      return 1
    fi
  done
}

# ctest starts the longest tests first when it knows how long each took, else it runs them in
# order and a long one started last holds the stage up alone. A clean clone has no durations of
# its own, so the later stages start from the sanitizer stage's: the same tests, with the same
# order of lengths.
seed_test_durations() {
  local costs=Testing/Temporary/CTestCostData.txt
  [ -f "build/asan/$costs" ] || return 0
  mkdir -p "$1/Testing/Temporary"
  [ -f "$1/$costs" ] || cp "build/asan/$costs" "$1/$costs"
}

# Turns a --gtest_list_tests listing into one Suite.Test name a line.
gtest_names() {
  awk '/^[^ #]/ { suite = $1 } /^  [^ ]/ { print suite $1 }' | sort
}

stage "benchmark fixtures: the answer key recomputed from the task packet"
python3 -B tests/fixtures/check_key.py
python3 -B -m unittest discover -s tests/fixtures

stage "linux: address and undefined-behaviour sanitizers"
if command -v npm >/dev/null 2>&1; then
  scripts/install_codex.sh
  export ZEVU_REAL_CODEX="$root/build/codex-cli/node_modules/.bin/codex"
fi
# The sanitizer builds use clang, which builds them in two thirds of g++'s time and whose
# binaries run the tests faster; the Windows build below keeps g++ under test.
# The same build holds the fuzz targets, which need the same compiler and sanitizers.
CXX=clang++ cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DZEVU_SANITIZE=address,undefined -DZEVU_FUZZ=ON >/dev/null
cmake --build build/asan -j "$jobs"
# A third of these tests' time is spent waiting on their children and timers.
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$wait_jobs")

stage "linux: concurrency tests under the thread sanitizer"
# The suites whose code runs on more than one thread: contexts, the child-process runner, the
# short commands, the HTTP server, its connections and where its handlers run (with a child
# started beside it), the API (comparisons on its pool) and the run driver; only the files that
# hold them are built here.
tsan_filter='Context.*:RunChildTest.*:RunChild.*:RunSmallTest.*:RunSmall.*:HttpServer.*'
tsan_filter+=':HttpConnection.*:HandlerPlacement.*'
tsan_filter+=':Inheritance.*:StatusHandlerTest.*:RunHandlersTest.*:StudyHandlersTest.*:CompareHandlersTest.*:RunRegistry*:HandlerTreeTest.*:RunDriverTest.*'
tsan_files='base/context|platform/process|agent/small_command|api/http_server|api/inheritance'
tsan_files+='|api/http_connection|api/handler_placement'
tsan_files+='|api/status_handler|api/run_handlers|api/study_handlers|api/compare_handlers'
tsan_files+='|runs/run_registry|api/handler_tree|runs/run_driver'
CXX=clang++ cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEVU_SANITIZE=thread \
  "-DZEVU_TEST_SOURCES=/src/($tsan_files)_test\\.cc$" >/dev/null
cmake --build build/tsan -j "$jobs" --target zevu_tests test-agent
require_tests build/tsan/zevu_tests "$tsan_filter"
# The files built hold every test the filter picks from the whole set.
listed() { "$1" --gtest_list_tests --gtest_filter="$tsan_filter" | sort; }
if ! diff <(listed build/asan/zevu_tests) <(listed build/tsan/zevu_tests); then
  echo "error: the thread sanitizer's build lacks tests its filter names; add their files" >&2
  exit 1
fi
# Each test is a process of its own under ctest, so the ones that wait on children and timers
# overlap; ctest runs exactly the tests the filter picks, as the same filter for its names.
tsan_regex=$(sed -e 's/[.]/\\./g' -e 's/[*]/.*/g' -e 's/:/|/g' <<<"$tsan_filter")
tsan_regex="^($tsan_regex)\$"
if ! diff <(build/tsan/zevu_tests --gtest_list_tests --gtest_filter="$tsan_filter" | gtest_names) \
  <(cd build/tsan && ctest -N -R "$tsan_regex" | sed -n 's/^ *Test *#[0-9]*: //p' | sort); then
  echo "error: ctest's names of the thread sanitizer's tests differ from its filter's" >&2
  exit 1
fi
# One job per core: the time-limit cases give a sanitized child less than a second to print.
seed_test_durations build/tsan
(cd build/tsan && TSAN_OPTIONS=halt_on_error=1 \
  ctest --output-on-failure -j "$jobs" -R "$tsan_regex")

if command -v clang++ >/dev/null 2>&1; then
  # Every src/**/*_fuzz.cc is a target, as CMakeLists.txt builds them. Seconds per target: the
  # answers reader, which takes the agents' own output, gets the most.
  declare -A fuzz_seconds=([default]=30 [answers_fuzz]=60)
  mapfile -t fuzz_targets < <(find src -name '*_fuzz.cc' -printf '%f\n' | sed 's/\.cc$//' | sort)
  if ((${#fuzz_targets[@]} == 0)); then
    echo "error: no fuzz targets (src/**/*_fuzz.cc) found" >&2
    exit 1
  fi
  stage "linux: the input readers under libFuzzer (${fuzz_targets[*]})"
  # Built with the sanitizer stage's build, whose library they share.
  cmake --build build/asan -j "$jobs" --target "${fuzz_targets[@]}"
  mkdir -p build/fuzz
  # Runs one target for its seconds; its output goes to build/fuzz/TARGET.log and its exit
  # status to build/fuzz/TARGET.status.
  fuzz_one() {
    local target=$1 corpus=build/fuzz/corpus/$1 seconds
    mkdir -p "$corpus"
    # Seeds from the real inputs, so the fuzzer starts from files the readers accept.
    case $target in
      answers_fuzz) cp resources/fixtures/ANSWER_KEY.json "$corpus/" ;;
      fixtures_fuzz) cp resources/fixtures/{CONDITIONS,ANSWER_KEY}.json "$corpus/" ;;
      run_request_fuzz) echo '{"arms":["A","C"],"acknowledge_usage":true}' >"$corpus/start.json" ;;
    esac
    seconds=${fuzz_seconds[$target]:-${fuzz_seconds[default]}}
    "build/asan/$target" -max_total_time="$seconds" -max_len=65536 -print_final_stats=0 \
      -artifact_prefix="build/fuzz/$target-" "$corpus" >"build/fuzz/$target.log" 2>&1 &&
      echo 0 >"build/fuzz/$target.status" || echo $? >"build/fuzz/$target.status"
  }
  # A fuzzer uses one core, so as many run at once as there are cores, the longest first; each
  # still gets all of its seconds.
  mapfile -t fuzz_order < <(for target in "${fuzz_targets[@]}"; do
    echo "${fuzz_seconds[$target]:-${fuzz_seconds[default]}} $target"
  done | sort -k1,1nr -k2 | cut -d' ' -f2)
  for target in "${fuzz_order[@]}"; do
    while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
    echo "$target: ${fuzz_seconds[$target]:-${fuzz_seconds[default]}} s"
    rm -f "build/fuzz/$target.status"
    fuzz_one "$target" &
  done
  wait
  for target in "${fuzz_targets[@]}"; do
    if [ "$(cat "build/fuzz/$target.status" 2>/dev/null)" != 0 ]; then
      tail -n 40 "build/fuzz/$target.log"
      echo "error: $target failed; the input that did it is build/fuzz/$target-*" >&2
      exit 1
    fi
    echo "$target: $(tail -n 1 "build/fuzz/$target.log")"
  done
fi

# The page needs only the sanitizer build, and spends most of its time waiting on Chromium and
# the service, so it runs beside the Windows build. Its output goes to a file, printed whole
# when it ends, and it still counts as a stage of its own with its own wall time; its failure
# fails the script.
page_stage="page: headless Chromium against the real service (beside the Windows build)"
page_log=build/page-stage.log
page_stage_run() {
  local started=$SECONDS status
  # Runs in a job of its own: the commands stop at the first failure, whose status is kept.
  set +e
  (
    set -euo pipefail
    npm ci --prefix tests/browser --no-audit --no-fund --loglevel=error >/dev/null
    node tests/browser/conditions_test.mjs
    node tests/browser/error_texts_test.mjs
    node tests/browser/page_test.mjs
    ZEVU_LAB_EXE="$root/build/asan/zevu-lab" ZEVU_TEST_AGENT="$root/build/asan/test-agent" \
      ZEVU_LAB_RESOURCES="$root/build/asan/resources" \
      ZEVU_SCREENSHOT="$root/build/browser/finished-run.png" \
      ASAN_OPTIONS=detect_leaks=0 node tests/browser/e2e.mjs
  ) >"$page_log" 2>&1
  status=$?
  echo "$status $((SECONDS - started))" >"$page_log.done"
}
rm -f "$page_log" "$page_log.done"
page_stage_run &
page_pid=$!
# Ends the page's job when the script stops early, and the Wine server when Wine was used.
cleanup() {
  kill "$page_pid" 2>/dev/null || true
  if [ -n "${WINEPREFIX:-}" ]; then wineserver -k >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT
# Waits for the page's job, prints what it printed and its wall time, and fails when it did.
page_stage_end() {
  wait "$page_pid" || true
  local status took
  read -r status took <"$page_log.done"
  printf '\n==== %s ====\n' "$page_stage"
  cat "$page_log"
  printf -- '---- %s: %d s\n' "$page_stage" "$took"
  stage_names+=("$page_stage")
  stage_seconds+=("$took")
  if [ "$status" != 0 ]; then
    echo "error: the page's tests failed (exit status $status)" >&2
    exit 1
  fi
}

# One Windows build, in the Release configuration the zip ships: the tests under Wine run
# against the very executables that the zip is then made of.
stage "windows: cross-build with MinGW-w64 (release, tests included)"
cmake -S . -B build/win -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
# The tests bring both executables and the test agent with them; the benchmarks, which run on
# Linux, are built in the sanitizer stage.
cmake --build build/win -j "$jobs" --target zevu_tests
end_stage
page_stage_end

stage "windows: tests under Wine"
export WINEDEBUG=-all WINEPREFIX="$root/build/wineprefix" WINEDLLOVERRIDES='mscoree,mshtml,winedbg.exe=d'
unset DISPLAY
# A persistent wineserver makes each start cheap; its helpers must not hold our output pipes.
wineserver -p </dev/null >/dev/null 2>&1 || true
wine wineboot </dev/null >/dev/null 2>&1 || true
# The tests start the agent's npm shim with a real Windows Node.js, which needs the prefix to
# report Windows 10.
wine winecfg -v win10 </dev/null >/dev/null 2>&1 || true
scripts/install_node_win.sh
if [ -f build/node-win/node.exe ]; then
  ZEVU_TEST_NODE_WIN=$(winepath -w "$root/build/node-win/node.exe" 2>/dev/null)
  export ZEVU_TEST_NODE_WIN
fi
seed_test_durations build/win
# Under Wine a test now and then stalls at its start for minutes (seen in tests that pass alone
# every time, with nothing of the test's own running); each such test is run once more, and the
# stall stays in the log above the second run.
(cd build/win && ctest --output-on-failure --timeout 120 -j "$wait_jobs" --repeat until-pass:2)
scripts/wine_smoke.sh build/win/zevu-lab.exe

stage "windows: the release zip of the tested build, unpacked into a non-ASCII folder and run"
zip=$(scripts/package.sh build/win | tail -n 1)
node_exe=
[ -f build/node-win/node.exe ] && node_exe=$root/build/node-win/node.exe
scripts/package_smoke.sh "$zip" "$root/build/win/test-agent.exe" $node_exe

end_stage
printf '\n==== all tests passed ====\n'
for i in "${!stage_names[@]}"; do
  printf '%6d s  %s\n' "${stage_seconds[$i]}" "${stage_names[$i]}"
done
printf '%6d s  in all\n' "$SECONDS"
