#!/bin/sh
# Builds and runs every test: the C++ files' formatting checked; a Release (-O3) build, then
# a build with address and undefined-behaviour sanitizers, both with warnings as errors; the
# tests of what runs on several threads once more under the thread sanitizer; the program
# and the watcher's test built as for a system without fanotify and inotify; a build of the
# program alone without GoogleTest, as a user without it would make it; then the Debian
# package on a fresh system (tests/package_test.sh).
set -e
cd "$(dirname "$0")/.."
scripts/deps.sh test
jobs=${VOSKET_JOBS:-$(nproc 2>/dev/null || echo 2)}

# Every tracked C++ file as clang-format (.clang-format at the root) leaves it.
git ls-files -z '*.cc' '*.h' '*.c' | xargs -0 clang-format --dry-run -Werror ||
  { echo "not formatted: run clang-format -i on the files named above"; exit 1; }

cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOSKET_WERROR=ON
cmake --build build-test -j "$jobs"
ctest --test-dir build-test --output-on-failure -j "$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVOSKET_SANITIZE=ON -DVOSKET_WERROR=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

# The watcher where the system gives no events: the probes of fanotify, inotify, statfs,
# glibc's heaps, the sockets' flags and the early writing out forced off, the program and
# its tests built, and the watcher's test run.
# It waits out the watcher's interval, so it runs beside the thread sanitizer's build.
noevents_log=build-noevents/ctest.log
cmake -S . -B build-noevents -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVOSKET_WERROR=ON \
  -DVOSKET_HAVE_INOTIFY=OFF -DVOSKET_HAVE_FANOTIFY=OFF -DVOSKET_HAVE_SYS_STATFS_H=OFF \
  -DVOSKET_HAVE_M_ARENA_MAX=OFF -DVOSKET_HAVE_SOCK_CLOEXEC=OFF -DVOSKET_HAVE_ACCEPT4=OFF \
  -DVOSKET_HAVE_SYNC_FILE_RANGE=OFF
cmake --build build-noevents -j "$jobs"
ctest --test-dir build-noevents --output-on-failure -R '^E2eWatchInterval\.' >"$noevents_log" 2>&1 &
noevents=$!

# The thread sanitizer over the walk and its readers, the reusing rebuild, the watcher,
# the commit and the finder's threads, in the tests and in every run of the program they
# start. Its reports go to files, as a test may read a run's errors or kill it; any report
# fails the command.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOSKET_TSAN=ON -DVOSKET_WERROR=ON
cmake --build build-tsan -j "$jobs"
reports=$(pwd)/build-tsan/reports
rm -rf "$reports"
mkdir "$reports"
TSAN_OPTIONS="log_path=$reports/tsan" ctest --test-dir build-tsan --output-on-failure -j "$jobs" \
  -R '^(Process|Builder|E2eIndexWalk|HostileWalk|Reuse|E2eWatch|E2eCommitFaults|PtyFinder)\.'
if [ -n "$(ls "$reports")" ]; then
  cat "$reports"/*
  echo "the thread sanitizer found the races above"
  exit 1
fi
wait "$noevents" || { cat "$noevents_log"; echo "the watcher without events fails"; exit 1; }
cat "$noevents_log"

# Without GoogleTest the program still configures and builds, saying the tests are off.
mkdir -p build-nogtest
log=build-nogtest/configure.log
cmake -S . -B build-nogtest -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOSKET_WERROR=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$log" 2>&1 || { cat "$log"; exit 1; }
grep -q "tests are off" "$log" || { cat "$log"; echo "no notice that the tests are off"; exit 1; }
cmake --build build-nogtest -j "$jobs" --target vosket

# The Debian package, installed on a fresh minimal Debian (as root; otherwise it says why not).
rc=0
sh tests/package_test.sh || rc=$?
case $rc in
  0) echo "All tests passed." ;;
  77) echo "All tests passed but the package test, which was skipped (the reason is above)." ;;
  *) exit 1 ;;
esac
