#!/bin/sh
# Builds vosket and runs it on the default drive (the home directory, or VOSKET_DRIVES):
# scripts/run.sh [WORDS...], by default "l readme".
set -e
cd "$(dirname "$0")/.."
scripts/deps.sh build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOSKET_TESTS=OFF >/dev/null
cmake --build build --target vosket
[ $# -gt 0 ] || set -- l readme
exec build/vosket "$@"
