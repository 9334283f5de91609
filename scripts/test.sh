#!/usr/bin/env bash
# Builds everything and runs every test: the normal build with all tests
# (the whole-daemon system tests included); the unit and integration tests
# again under AddressSanitizer+UBSan and under ThreadSanitizer (each in a
# build directory of its own; any finding fails the run); then builds the
# fuzz targets.
#
# Usage: scripts/test.sh [build-dir]
#   VX_SANITIZERS=0  skips the two sanitizer runs
#   VX_FUZZ_BUILD=0  skips building the fuzz targets
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=$(nproc)

# Object files are shared between clones and build directories.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600

if [ "${VX_SANITIZERS:-1}" != 0 ]; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  # The one suppression is built into the programs (tests/tsan_suppressions.cc).
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  for san in address thread; do
    dir="$build-${san:0:1}san"
    echo "== tests under the $san sanitizer ($dir)"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_SANITIZE="$san" >/dev/null
    cmake --build "$dir" -j "$jobs"
    # The system tests change machine-wide state and run once, above.
    setarch "$(uname -m)" -R ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 900 -LE system
  done
fi

if [ "${VX_FUZZ_BUILD:-1}" != 0 ]; then
  echo "== fuzz targets"
  BUILD_DIR="$PWD/$build-fuzz" bash fuzz/build.sh
fi
