#!/usr/bin/env bash
# Configures (once) and builds the project into ./build (or $MARLUNE_BUILD_DIR).
# Targets named on the command line are built alone; none builds everything.
# $MARLUNE_CMAKE_ARGS (words) go to the first configure.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${MARLUNE_BUILD_DIR:-$top/build}"
if [ ! -f "$build/build.ninja" ]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  read -r -a extra <<< "${MARLUNE_CMAKE_ARGS:-}"
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "${extra[@]}"
fi
jobs=$(nproc)
ninja -C "$build" -j "$jobs" "$@"
