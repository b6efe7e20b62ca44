#!/usr/bin/env bash
# Builds ZEVU Lab (release) and starts it with the bundled resources. Extra arguments go to
# the service, e.g. scripts/run.sh -no-open -listen 127.0.0.1:8080
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run
# clang compiles the release in about three quarters of g++'s time, which is most of the wait
# before the first start opens the page. (CXX is read only when build/release is first made.)
CXX=clang++ cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEVU_TESTS=OFF \
  >/dev/null
cmake --build build/release --target zevu-lab
exec build/release/zevu-lab "$@"
