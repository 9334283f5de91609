#!/usr/bin/env bash
# Builds everything and runs every test: the normal build with all tests
# (the whole-daemon system tests included, under /tmp/vx-system.lock); the unit and integration tests
# again under AddressSanitizer+UBSan and under ThreadSanitizer (each in a
# build directory of its own that builds only what those tests run; any
# finding fails the run); then builds the fuzz targets and replays their seed
# corpora. It first checks the tree's formatting and the locks (clang's
# thread-safety analysis over the library and the daemon). Prints the wall
# and CPU time of each stage.
#
# Usage: scripts/test.sh [build-dir]
#   VX_SANITIZERS=0  skips the two sanitizer runs
#   VX_FUZZ_BUILD=0  skips building the fuzz targets (and replaying their corpora)
#   VX_BUILD_PRESET  the normal build's preset (default ci: warnings are errors)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=$(nproc)

# Object files are shared between clones and build directories.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1

# cpu_now: sets cpu to the user+system seconds of this shell's finished
# children (the second line of `times`, which must run in this shell, not in a
# command substitution's subshell).
timesfile=$(mktemp)
cpu_now() {
  times >"$timesfile"
  cpu=$(awk 'NR == 2 { s = 0; for (i = 1; i <= 2; i++) { split($i, p, "m"); s += p[1] * 60 + p[2] } print s }' "$timesfile")
}

# stage NAME COMMAND...: runs COMMAND and reports its wall and CPU time. The
# CPU time (all cores) is the fairer figure on a machine shared with others.
summary=()
stage() {
  local name=$1 start=$SECONDS t0 line
  shift
  echo "== $name"
  cpu_now
  t0=$cpu
  "$@"
  cpu_now
  line=$(printf '%-30s %6d s wall %7.0f s CPU' "$name" $((SECONDS - start)) "$(awk -v a="$t0" -v b="$cpu" 'BEGIN { print b - a }')")
  summary+=("$line")
  echo "== $line"
}

# configure_and_build PRESET DIR [NICENESS] (CMakePresets.json)
configure_and_build() {
  cmake --preset "$1" -B "$2" >/dev/null
  ${3:+nice -n "$3"} cmake --build "$2" -j "$jobs"
}

# system_tests: the whole-daemon tests. They change machine-wide state (audit
# rules, the plugin file): one run at a time on this machine, whoever started
# it. The lock is held by flock itself (-o), never by what ctest starts: an
# audit daemon a test restarts outlives the test.
system_tests() {
  flock -o /tmp/vx-system.lock ctest --test-dir "$build" --output-on-failure --timeout 600 -L system
}

# The system tests spend their time waiting on the daemon (about 35 s of CPU
# in 7 minutes): the AddressSanitizer build runs beside them at the lowest
# priority, so that it takes only the CPU they leave.
system_log=$(mktemp)
system_pid=""
trap 'rm -f "$timesfile" "$system_log"; [ -z "$system_pid" ] || kill -- "-$system_pid" 2>/dev/null || true' EXIT
system_start=0
start_system_tests() {
  system_start=$SECONDS
  echo "== system tests (beside the next stage; their output follows when they end)"
  # A process group of its own: a failed run stops it whole.
  set -m
  system_tests >"$system_log" 2>&1 &
  system_pid=$!
  set +m
}
finish_system_tests() {
  [ -n "$system_pid" ] || return 0
  local rc=0
  wait "$system_pid" || rc=$?
  system_pid=""
  cat "$system_log"
  summary+=("$(printf '%-30s %6d s wall (beside the build)' "system tests" $((SECONDS - system_start)))")
  echo "== ${summary[-1]}"
  if [ "$rc" != 0 ]; then
    echo "== system tests failed"
    exit "$rc"
  fi
}

# format_check: every C and C++ file of the tree as clang-format (the tree's
# .clang-format) would leave it.
format_check() {
  git ls-files -z '*.cc' '*.h' '*.c' | xargs -0 clang-format-19 --dry-run -Werror
}

# lock_check: clang's thread-safety analysis over every source of the
# library and the daemon (preset tsa: unoptimised, no tests); a member touched
# or a function called without the lock it names fails the build.
lock_check() {
  configure_and_build tsa "$build-tsa"
}

stage "format" format_check
stage "locks" lock_check
# Warnings are errors in CI (preset ci: the normal build with -Werror).
stage "build" configure_and_build "${VX_BUILD_PRESET:-ci}" "$build"
stage "tests" ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600 -LE system

if [ "${VX_SANITIZERS:-1}" != 0 ]; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  # The one suppression is built into the programs (tests/tsan_suppressions.cc).
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  start_system_tests
  for san in address thread; do
    dir="$build-${san:0:1}san"
    echo "== tests under the $san sanitizer ($dir)"
    # The system tests change machine-wide state and run once, in the normal
    # build: these builds (presets asan and tsan) leave them and the
    # benchmarks out.
    if [ -n "$system_pid" ]; then
      stage "$san: build" configure_and_build "${san:0:1}san" "$dir" 19
      # The sanitizer tests start real processes and wait on them too: they
      # run once the system tests have ended.
      finish_system_tests
    else
      stage "$san: build" configure_and_build "${san:0:1}san" "$dir"
    fi
    stage "$san: tests" setarch "$(uname -m)" -R ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 900 \
      -LE system
  done
else
  stage "system tests" system_tests
fi

if [ "${VX_FUZZ_BUILD:-1}" != 0 ]; then
  stage "fuzz targets" env BUILD_DIR="$PWD/$build-fuzz" bash fuzz/build.sh
fi

echo "== stage times"
printf '%s\n' "${summary[@]}"
