#!/bin/sh
# Task lists, ticks and the store's restore through JavaScript beside their
# anchors in the same run (see bench/tasks.js):
#   sh bench/run_tasks.sh [--tasks N] [--changes N] [--rounds N]
set -e
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake --build "$BUILD_DIR" -j "${JOBS:-8}" --target shuttle_addon storage_bench
SHUTTLE_TEST_HOOKS=1 STORAGE_BENCH_BIN=${STORAGE_BENCH_BIN:-$PWD/$BUILD_DIR/storage_bench} \
  SHUTTLE_ADDON=${SHUTTLE_ADDON:-$PWD/$BUILD_DIR/shuttle_addon.node} node bench/tasks.js "$@"
