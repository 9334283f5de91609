#!/usr/bin/env bash
# Builds the fuzz targets and runs one of them.
#   fuzz/run.sh <name> [seconds]      e.g. fuzz/run.sh phpserialize 600
# BUILD_DIR overrides the build directory (default: build-fuzz next to fuzz/).
# Extra libFuzzer options may follow the seconds.
set -euo pipefail

name=${1:?usage: $0 <name> [seconds] [libFuzzer options...]}
seconds=${2:-60}
shift $(( $# >= 2 ? 2 : 1 ))

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build-fuzz}

if [[ ! -f $build/build.ninja ]]; then
  (cd "$root" && cmake --preset fuzz -B "$build")
fi
cmake --build "$build" --target "fuzz_$name" -j2

# New inputs go to a working corpus in the build tree; the seeds stay untouched.
work=$build/fuzz/corpus/$name
artifacts=$build/fuzz/artifacts/$name/
mkdir -p "$work" "$artifacts"
opts=(-max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1
      -artifact_prefix="$artifacts")
[[ -f $here/$name.dict ]] && opts+=(-dict="$here/$name.dict")

exec "$build/fuzz/fuzz_$name" "${opts[@]}" "$@" "$work" "$here/corpus/$name"
