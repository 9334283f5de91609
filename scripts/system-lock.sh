# Sourced by the scripts that run the whole daemon on this machine (the demo,
# the benchmarks): hold_system_lock waits for /tmp/vx-system.lock, which the
# whole-daemon tests take too, and holds it until the calling script exits.
# Their daemons scan the whole process table and change machine-wide state
# (audit rules, the plugin file), so they never run beside each other. The
# lock is held by a flock process of its own that watches the script's PID:
# no program the script starts (a daemon, an audit daemon it restarts)
# inherits the lock or anything that keeps it after the script has ended.
hold_system_lock() {
  local lock=${VX_SYSTEM_LOCK_FILE:-/tmp/vx-system.lock} dir answer=""
  if ! flock -n "$lock" true; then
    echo "== waiting for $lock (whole-daemon tests, the demo and the benchmarks run one at a time)"
  fi
  dir=$(mktemp -d /tmp/vx-system-lock-XXXXXX)
  mkfifo "$dir/ready"
  flock -o "$lock" sh -c 'echo locked >"$0"; exec tail --pid="$1" -f /dev/null' "$dir/ready" "$$" \
    </dev/null >/dev/null 2>&1 &
  read -r answer <"$dir/ready" || true
  rm -rf "$dir"
  [ "$answer" = locked ] || { echo "could not take $lock" >&2; return 1; }
}
