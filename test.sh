#!/usr/bin/env bash
# Installs what is missing, builds everything (tests and benchmarks) and runs
# every test with ctest.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/scripts/deps.sh"
"$top/scripts/build.sh"
cd "$top/build"
ctest --output-on-failure -j "$(nproc)" "$@"
