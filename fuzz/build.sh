#!/usr/bin/env bash
# Configures the fuzz build (once), builds every fuzz target and replays each
# target's seed corpus once (ctest -L fuzz).
#   fuzz/build.sh            BUILD_DIR overrides the build directory (default: build-fuzz next to fuzz/)
#   VX_FUZZ_REPLAY=0         builds only
# JOBS sets the build's parallelism (default 2).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build-fuzz}

if [[ ! -f $build/build.ninja ]]; then
  (cd "$root" && cmake --preset fuzz -B "$build")
fi

# Every fuzz_<name> target, read from the fuzz/CMakeLists.txt calls.
mapfile -t targets < <(sed -n 's/^vx_add_fuzzer(\([A-Za-z0-9_]*\).*/fuzz_\1/p' "$here/CMakeLists.txt")
(( ${#targets[@]} > 0 )) || { echo "no fuzz targets found" >&2; exit 1; }
cmake --build "$build" --target "${targets[@]}" -j"${JOBS:-2}"
echo "built: ${targets[*]}"
if [[ ${VX_FUZZ_REPLAY:-1} != 0 ]]; then
  ctest --test-dir "$build" -L fuzz --output-on-failure -j"${JOBS:-2}"
fi
