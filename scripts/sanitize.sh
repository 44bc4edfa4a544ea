#!/usr/bin/env bash
# Builds everything with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer into ./build-asan (or $MARLUNE_ASAN_BUILD_DIR) and
# runs the whole suite there. Arguments go to ctest (e.g. -R Draw).
#
# The sanitizers' own SIGSEGV handler is replaced by the runtime's fault
# handler (the guest's device windows and the crash tests rely on faults),
# leaks reported inside OSMesa are suppressed (scripts/lsan.supp), and any
# undefined behaviour stops the program. The ThreadSanitizer variants of the
# plain build are left out here.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${MARLUNE_ASAN_BUILD_DIR:-$top/build-asan}"
MARLUNE_BUILD_DIR="$build" \
  MARLUNE_CMAKE_ARGS="-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DMARLUNE_SANITIZE=ON -DMARLUNE_BENCH=OFF" \
  "$top/scripts/build.sh"
export ASAN_OPTIONS="allow_user_segv_handler=1:handle_segv=0:detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$top/scripts/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
