#!/bin/sh
# Fuzzes the index reader for a while: tests/fuzz/fuzz.sh [SECONDS] [JOBS]
# Builds the libFuzzer target with clang and the sanitizers in $BUILD (default
# /tmp/vosket-fuzz-build), grows a working corpus in $WORK (default /tmp/vosket-fuzz)
# from the seeds in tests/fuzz/corpus, and leaves any crashing input in $WORK/finds.
# A find that is fixed belongs in tests/fuzz/corpus, where the replay test keeps it.
set -eu
seconds=${1:-180}
jobs=${2:-1}
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-/tmp/vosket-fuzz-build}
work=${WORK:-/tmp/vosket-fuzz}

# The library is built with coverage for the fuzzer too, or it would fuzz blind.
CXX=${CXX:-clang++} cmake -S "$src" -B "$build" -G Ninja -DVOSKET_FUZZ=ON -DVOSKET_TESTS=OFF \
  -DVOSKET_SANITIZE=ON >/dev/null
ninja -C "$build" fuzz_index

mkdir -p "$work/corpus" "$work/finds"
cp "$src"/tests/fuzz/corpus/* "$work/corpus/"
cd "$work"
if [ "$jobs" -gt 1 ]; then
  set -- -jobs="$jobs" -workers="$jobs"
else
  set --
fi
"$build/fuzz_index" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -artifact_prefix="$work/finds/" "$@" corpus
