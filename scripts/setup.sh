#!/bin/sh
# Installs the missing Debian packages, then configures and builds
# incrementally. BUILD_DIR (default build) picks the build folder.
# It is also the package's install script: an installed package has no
# tests, so it needs only the build packages and builds only the addon,
# leaving nothing of the build but the addon itself.
# It never prompts: packages are installed as root or through a sudo that
# needs no password, otherwise it stops with the command to run.
set -e
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
PACKAGES="libcpprest-dev libboost-filesystem-dev libboost-date-time-dev libboost-dev \
libspdlog-dev libfmt-dev libssl-dev libsqlite3-dev cmake g++ make"
[ -d test/support ] && PACKAGES="$PACKAGES libgtest-dev libgmock-dev openssl curl ccache lsof shared-mime-info libglib2.0-bin xvfb x11-utils xdotool openbox dbus-daemon mousepad"
missing=""
if command -v dpkg-query >/dev/null; then
  for p in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
fi
if [ -n "$missing" ]; then
  SUDO=""
  AS=""
  if [ "$(id -u)" -ne 0 ]; then
    AS="sudo "
    if command -v sudo >/dev/null && sudo -n true </dev/null 2>/dev/null; then
      SUDO="sudo -n"
    else
      echo "setup: missing Debian packages; install them, then run this again:" >&2
      echo "  ${AS}apt-get install$missing" >&2
      exit 1
    fi
  fi
  echo "setup: installing$missing"
  if ! { $SUDO apt-get update -q && $SUDO env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -q --no-install-recommends $missing; } </dev/null; then
    echo "setup: could not install the Debian packages; install them, then run this again:" >&2
    echo "  ${AS}apt-get install$missing" >&2
    exit 1
  fi
fi
NODE_INCLUDE_DIR=$(node scripts/node_headers.js)
JOBS=${JOBS:-$(nproc)}
if [ -d test/support ]; then
  # Configured again, from a fresh cache, whenever the headers or CMAKE_ARGS
  # differ from the last configuration: the build always has exactly the
  # flags asked for now (an option given once would otherwise stay cached).
  CONFIGURED="-DNODE_INCLUDE_DIR:PATH=$NODE_INCLUDE_DIR $CMAKE_ARGS"
  if [ ! -f "$BUILD_DIR/CMakeCache.txt" ] || [ "$(cat "$BUILD_DIR/configured-with" 2>/dev/null)" != "$CONFIGURED" ]; then
    rm -f "$BUILD_DIR/CMakeCache.txt"
    cmake -S . -B "$BUILD_DIR" "-DNODE_INCLUDE_DIR:PATH=$NODE_INCLUDE_DIR" $CMAKE_ARGS
    mkdir -p "$BUILD_DIR" && printf '%s\n' "$CONFIGURED" > "$BUILD_DIR/configured-with"
  fi
  cmake --build "$BUILD_DIR" -j "$JOBS"
else
  # An installed package keeps only the addon: optimised, its debug sections
  # stripped, and no build tree beside it.
  TREE="$BUILD_DIR/tree"
  rm -rf "$TREE"
  cmake -S . -B "$TREE" "-DNODE_INCLUDE_DIR:PATH=$NODE_INCLUDE_DIR" -DCMAKE_BUILD_TYPE=Release $CMAKE_ARGS
  cmake --build "$TREE" -j "$JOBS" --target shuttle_addon
  strip --strip-unneeded -o "$BUILD_DIR/shuttle_addon.node" "$TREE/shuttle_addon.node"
  rm -rf "$TREE"
fi
