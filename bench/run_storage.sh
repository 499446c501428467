#!/bin/sh
# Builds and runs the task-store benchmark; prints each phase's time and
# the peak memory so far, then the whole run's figures from /usr/bin/time.
# Arguments pass through: [items (100000)] [updates (10000)].
set -e
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
[ -f "$BUILD_DIR/CMakeCache.txt" ] || cmake -S . -B "$BUILD_DIR" $CMAKE_ARGS
cmake --build "$BUILD_DIR" -j8 --target storage_bench
log=$(mktemp)
status=0
/usr/bin/time -v "$BUILD_DIR/storage_bench" "$@" 2>"$log" || status=$?
grep -E "Elapsed \(wall clock\)|Maximum resident set size" "$log"
rm -f "$log"
exit $status
