#!/bin/sh
# Cross-builds vosket for 64-bit Windows with MinGW-w64 and runs its tests under Wine:
# the ctest suite, then the test of the cmd.exe wrapper. Installs what is missing when run
# as root. The build is in build-win (VOSKET_WIN_BUILD to change it), GoogleTest is
# cross-built once into it and reused, and the Wine prefix is made fresh for each run and
# removed afterwards. VOSKET_JOBS limits the parallel jobs (default: every core).
set -eu
# Debian's Wine comes without the preloader that reserves the low address space before the
# host's loader maps anything there, so about one start in a thousand fails with "failed to
# map the shared user data". Without randomized layout every start maps alike, and alike
# is what works. Every process of the run inherits the setting.
if [ -z "${VOSKET_FIXED_LAYOUT:-}" ] && setarch "$(uname -m)" -R true 2>/dev/null; then
  VOSKET_FIXED_LAYOUT=1 exec setarch "$(uname -m)" -R sh "$0" "$@"
fi
started=$(date +%s)
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/wine-session.sh

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vosket-win.XXXXXX")
finish() {
  wine_stop
  rm -rf "$tmp"
  echo "test-windows.sh: $(($(date +%s) - started)) s"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

sh scripts/deps.sh windows

build=$root/${VOSKET_WIN_BUILD:-build-win}
jobs=${VOSKET_JOBS:-$(nproc 2>/dev/null || echo 2)}
toolchain=$root/cmake/mingw-w64-x86_64.cmake

# GoogleTest, cross-built from Debian's sources, one copy per version of them. It is
# installed beside and moved into place, so that a build cut short is never taken for one.
version=$(dpkg-query -W -f='${Version}' googletest | tr -c 'A-Za-z0-9.+\n-' '_')
gtest=$build/googletest-$version
if [ ! -f "$gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "Cross-building GoogleTest $version"
  rm -rf "$gtest" "$gtest.build" "$gtest.new"
  if ! {
    cmake -S /usr/src/googletest -B "$gtest.build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$gtest.new" &&
      cmake --build "$gtest.build" -j "$jobs" &&
      cmake --install "$gtest.build"
  } >"$tmp/googletest.log" 2>&1; then
    cat "$tmp/googletest.log" >&2
    echo "GoogleTest could not be cross-built (log above)." >&2
    exit 1
  fi
  mv "$gtest.new" "$gtest"
  rm -rf "$gtest.build"
fi

# Before the build: gtest_discover_tests runs the test program under Wine while building.
wine_start "$tmp"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOSKET_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DVOSKET_WINE="$VOSKET_WINE" \
  -DGTest_DIR="$gtest/lib/cmake/GTest"
cmake --build "$build" -j "$jobs"

status=0
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" </dev/null ||
  status=$?
wrapper=0
bash tests/cmd_wrapper_test.sh "$build" </dev/null || wrapper=$?
[ "$status" -ne 0 ] || status=$wrapper
exit "$status"
