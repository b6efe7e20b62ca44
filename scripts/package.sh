#!/usr/bin/env bash
# Builds the Windows x86-64 release of ZEVU Lab and writes the zip that Windows users unpack
# and run: dist/zevu-lab-<version>-windows-x86_64.zip holding zevu-lab.exe and the checker of
# run folders zevu-lab-verify.exe (both statically linked: they need no DLL beyond Windows'
# own), resources\ and README.txt.
# Usage: scripts/package.sh [BUILD_DIR]   (prints the zip's path as its last line)
# Alone it makes its own build (build/win-release, without the tests). Given BUILD_DIR, a
# MinGW-w64 Release build that already holds the tests (as scripts/test.sh makes and tests), it
# zips that build's executables, so the zip holds what the tests ran.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/setup.sh test >/dev/null
version=$(head -n 1 VERSION)
[ -n "$version" ] || { echo "package: no version in VERSION" >&2; exit 1; }

executables=(zevu-lab zevu-lab-verify)
if [ $# -gt 0 ]; then
  build=$1
  grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$build/CMakeCache.txt" 2>/dev/null ||
    { echo "package: $build is not a Release build" >&2; exit 1; }
  grep -q '^CMAKE_TOOLCHAIN_FILE:.*mingw-w64-x86_64\.cmake$' "$build/CMakeCache.txt" ||
    { echo "package: $build is not a MinGW-w64 build" >&2; exit 1; }
else
  build=build/win-release
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEVU_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
fi
# Up to date with the tree (nothing to do after the tests' build of the same tree).
cmake --build "$build" --target "${executables[@]}"

stage=build/package/zevu-lab-$version
rm -rf build/package
mkdir -p "$stage" dist
# The zip's copies are stripped; the build's own executables stay as they were built.
# A Windows user must need nothing but the zip: refuse an executable that asks for any DLL
# a plain Windows does not have.
system_dlls='^(kernel32|user32|advapi32|shell32|ws2_32|mswsock|bcrypt|msvcrt|ntdll|ole32|crypt32|userenv|secur32)\.dll$'
for exe in "${executables[@]}"; do
  cp "$build/$exe.exe" "$stage/"
  x86_64-w64-mingw32-strip "$stage/$exe.exe"
  while read -r dll; do
    echo "$dll" | tr 'A-Z' 'a-z' | grep -Eq "$system_dlls" ||
      { echo "package: $exe.exe needs $dll" >&2; exit 1; }
  done < <(x86_64-w64-mingw32-objdump -p "$stage/$exe.exe" | sed -n 's/^\s*DLL Name: //p')
done
cp -r resources "$stage/resources"
sed "s/@VERSION@/$version/" scripts/package_readme.txt | sed 's/$/\r/' >"$stage/README.txt"

zip="dist/zevu-lab-$version-windows-x86_64.zip"
rm -f "$zip"
python3 - "$stage" "$zip" <<'PY'
import os, sys, zipfile
stage, out = sys.argv[1], sys.argv[2]
top = os.path.basename(stage)
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for base, dirs, files in os.walk(stage):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(base, name)
            z.write(path, os.path.join(top, os.path.relpath(path, stage)))
PY
echo "$root/$zip"
