#!/bin/sh
# Builds and runs the service throughput benchmark (HttpService beside curl,
# against the stand-in). Arguments go to the benchmark: [MiB] [rounds].
set -e
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
[ -f "$BUILD_DIR/CMakeCache.txt" ] || cmake -S . -B "$BUILD_DIR"
cmake --build "$BUILD_DIR" -j "${JOBS:-8}" --target service_throughput
exec "$BUILD_DIR/service_throughput" "$@"
