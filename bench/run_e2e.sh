#!/bin/sh
# End-to-end figures through JavaScript beside curl against the stand-in:
# 256 MiB upload and download MiB/s, and small files per second.
#   sh bench/run_e2e.sh [--mib N] [--files N] [--file-kib N]
set -e
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake --build "$BUILD_DIR" -j "${JOBS:-8}" --target shuttle_addon
SHUTTLE_ADDON="$PWD/$BUILD_DIR/shuttle_addon.node" node bench/e2e.js "$@"
