#!/bin/sh
# End-to-end figures through JavaScript beside curl anchors in the same run
# against the stand-in: 256 MiB upload against curl's single PUT (and its
# sections on one connection), download against curl to a file, small files
# against one curl process on one connection, with context switches and
# (through the folder benchmark) pool tasks a file.
#   sh bench/run_e2e.sh [--mib N] [--files N] [--file-kib N]
set -e
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake --build "$BUILD_DIR" -j "${JOBS:-8}" --target shuttle_addon folders
FOLDERS_BIN=${FOLDERS_BIN-$PWD/$BUILD_DIR/folders} SHUTTLE_ADDON=${SHUTTLE_ADDON:-$PWD/$BUILD_DIR/shuttle_addon.node} \
  node bench/e2e.js "$@"
