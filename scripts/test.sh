#!/bin/sh
# All tests: GoogleTest through CTest, then node's test runner on the addon.
set -e
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
sh scripts/setup.sh
status=0
echo "== C++ tests (ctest)"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" || status=1
echo "== JavaScript tests (node --test)"
SHUTTLE_ADDON="$PWD/$BUILD_DIR/shuttle_addon.node" node --test --test-concurrency=4 test/js/ || status=1
if [ $status -ne 0 ]; then echo "TESTS FAILED"; else echo "ALL TESTS PASSED"; fi
exit $status
