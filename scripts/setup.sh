#!/usr/bin/env bash
# Installs what building, running and testing ZEVU Lab need on Debian 12, and nothing when it
# is all there already. Usage: scripts/setup.sh [run|test|bench]   (default: test); bench adds
# what bench/http_bench.sh measures against and with.
set -euo pipefail

purpose=${1:-test}
packages=(cmake ninja-build g++ clang libssl-dev libboost1.81-dev libexpected-dev googletest)
if [ "$purpose" = test ]; then
  packages+=(g++-mingw-w64-x86-64-posix wine64 wine curl libclang-rt-14-dev python3
             chromium)
  # A machine may already carry Node.js from elsewhere (with its own npm); Debian's packages
  # are only for one that has none.
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi
if [ "$purpose" = bench ]; then
  packages+=(nginx-light wrk curl python3)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
