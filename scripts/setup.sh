#!/bin/sh
# Installs the missing Debian packages, then configures and builds
# incrementally. BUILD_DIR (default build) picks the build folder.
set -e
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
PACKAGES="libcpprest-dev libboost-filesystem-dev libboost-date-time-dev libboost-dev \
libspdlog-dev libfmt-dev libssl-dev libsqlite3-dev cmake g++ make libgtest-dev libgmock-dev \
openssl curl ccache lsof shared-mime-info"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "setup: installing$missing"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $missing
fi
JOBS=${JOBS:-$(nproc)}
[ -f "$BUILD_DIR/CMakeCache.txt" ] || cmake -S . -B "$BUILD_DIR" $CMAKE_ARGS
cmake --build "$BUILD_DIR" -j "$JOBS"
