#!/bin/sh
# Builds the engine benchmark and runs it: a 256 MiB file uploaded and
# downloaded through the file tasks and through curl against the stand-in.
# Arguments go to the benchmark: [runs (default 3)] [MiB (default 256)].
set -e
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
[ -f "$BUILD_DIR/CMakeCache.txt" ] || sh scripts/setup.sh
cmake "$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR" -j 8 --target engine_bench
exec "$BUILD_DIR/engine_bench" "$@"
