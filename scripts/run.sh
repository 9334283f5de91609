#!/usr/bin/env bash
# Demo: runs the real daemon on its embedded defaults in a private mount
# namespace (the host's /etc, /var, /run and /tmp are never changed) against
# a local stand-in of the central service, a real redis-server on the
# daemon's socket and, where the host has it, the kernel audit subsystem.
# Then plays a short scenario with php processes of a throw-away user and
# tells what the daemon did. Exits non-zero if it did not do what is expected.
# The set-up runs only when a program it installs is missing, cmake only
# when build/ has not been configured yet; the build itself is incremental.
# It holds the lock the whole-daemon tests take while its daemon runs.
# Usage (as root): scripts/run.sh   (as_user is only ever run in a background subshell: it execs)
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "run.sh must run as root (mount namespace, audit rules)"; exit 1; }

for tool in cmake ninja redis-server redis-cli php sqlite3 nsenter setpriv; do
  command -v "$tool" >/dev/null || { bash scripts/setup.sh >/dev/null; break; }
done
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1  # objects shared with the test builds
[ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build -j "$(nproc)" vantrixo-process-analysis central-standin >/dev/null

# shellcheck source=scripts/system-lock.sh
. scripts/system-lock.sh
hold_system_lock

state=$(mktemp -d /tmp/vx-demo-XXXXXX)
keep=$(mktemp -d /tmp/vx-demo-result-XXXXXX)
daemon_pid="" standin_pid="" children=()
audit_before=$(pidof auditd || true)
user=vxdemo uid=1987 home=/var/www/vxdemo
sock=/var/lib/vantrixo/mq.sock pass=$(head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')

inside() { nsenter -t "$daemon_pid" -m -- "$@"; }
as_user() { exec nsenter -t "$daemon_pid" -m -- setpriv --reuid=$uid --regid=$uid --clear-groups -- sh -c 'cd "$0" && exec "$@"' "$home" "$@"; }

cleanup() {
  set +e
  for p in "${children[@]}"; do kill -9 "$p" 2>/dev/null; done
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    [ -f "$state/run-upper/vx-demo-redis.pid" ] && kill "$(cat "$state/run-upper/vx-demo-redis.pid")" 2>/dev/null
    kill -TERM "$daemon_pid" 2>/dev/null
    for _ in $(seq 1 120); do kill -0 "$daemon_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$daemon_pid" 2>/dev/null
  fi
  [ -f "$state/run-upper/vx-demo-redis.pid" ] && kill "$(cat "$state/run-upper/vx-demo-redis.pid")" 2>/dev/null
  [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null
  # The host's audit state as it was: our rules gone, audit daemons started
  # inside the namespace stopped, the host's own one running if it ran before.
  auditctl -D -k vx_processmon >/dev/null 2>&1
  own=$(readlink /proc/self/ns/mnt)
  for p in $(pidof auditd); do
    [ "$(readlink "/proc/$p/ns/mnt")" != "$own" ] && kill "$p" 2>/dev/null
  done
  sleep 0.5
  if [ -n "$audit_before" ] && [ -z "$(pidof auditd)" ]; then service auditd start >/dev/null 2>&1; fi
  rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

audit=0
if [ -x /etc/init.d/auditd ] && auditctl -s >/dev/null 2>&1 && ! auditctl -l 2>/dev/null | grep -q vx_processmon; then
  audit=1
fi

# The local central service, which also serves the built-in rule set.
coproc STANDIN { exec build/bin/central-standin --port 0 --rules builtin --record "$state/requests.jsonl"; }
standin_pid=$STANDIN_PID
read -r port <&"${STANDIN[0]}"
api="http://127.0.0.1:$port"

# What the suite's main agent would have left on the server, one hosting user
# with three scripts, and the password of the suite's queue.
mkdir -p "$state/etc-upper/vantrixo" "$state/var-upper/lib/vantrixo/config" "$state/var-upper/www/vxdemo"
printf '{"apiUrl": "%s", "etcDir": "/etc/vantrixo", "varDir": "/var/lib/vantrixo", "rulesUrl": "%s"}' \
  "$api" "$api" >"$state/var-upper/lib/vantrixo/main.json"
echo "demo-app-id" >"$state/etc-upper/vantrixo/app_id"
echo "provision_key = demo-provision" >"$state/etc-upper/vantrixo/agent.key"
echo '{"licenseKey": "DEMO-LICENSE", "type": "demo", "associationId": 1}' >"$state/etc-upper/vantrixo/license.json"
{ cat /etc/passwd; echo "$user:x:$uid:$uid::$home:/bin/sh"; } >"$state/etc-upper/passwd"
{ cat /etc/group; echo "$user:x:$uid:"; } >"$state/etc-upper/group"
printf '{"core": {"module_enabled": 1, "is_enabled_auditd": %d}}\n' "$audit" \
  >"$state/var-upper/lib/vantrixo/config/ProcessAnalysis.json"
printf '%s' "$pass" | base64 -w0 | tr 'A-Za-z' 'N-ZA-Mn-za-m' >"$state/var-upper/lib/vantrixo/mqpass"
chmod 600 "$state/var-upper/lib/vantrixo/mqpass"
printf '<?php\n// demo: a script the cache knows as malware\nsleep(120);\n' >"$state/var-upper/www/vxdemo/shell.php"
printf '<?php\n// demo: deleted after it started\nsleep(120);\n' >"$state/var-upper/www/vxdemo/dropper.php"
printf '<?php\n// demo: a clean script\nsleep(120);\n' >"$state/var-upper/www/vxdemo/clean.php"
chown -R $uid:$uid "$state/var-upper/www/vxdemo"
chmod 755 "$state/var-upper/www/vxdemo"

echo "== starting vantrixo-process-analysis (central stand-in at $api, audit: $([ $audit = 1 ] && echo on || echo off))"
unshare -m --propagation private sh tests/support/ns_exec.sh "$state" -- build/bin/vantrixo-process-analysis \
  >"$state/stdout" 2>&1 &
daemon_pid=$!
log="$state/var-upper/log/vantrixo-process-analysis/process_analysis.log"
db="/var/lib/vantrixo/ProcessAnalysis/cache/filesystem.db"
wait_for() { # seconds, command...
  local t=$(($1 * 10)); shift
  for _ in $(seq 1 "$t"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
wait_for 60 test -s "$state/run-upper/vantrixo-process-analysis.pid" || { cat "$log" "$state/stdout"; exit 1; }
inside redis-server --port 0 --unixsocket "$sock" --unixsocketperm 700 --requirepass "$pass" --save '' \
  --appendonly no --daemonize yes --pidfile /run/vx-demo-redis.pid --logfile /dev/null
wait_for 60 inside test -f "$db" || { echo "the cache file was not created"; exit 1; }
if [ $audit = 1 ]; then wait_for 90 grep -q "Auditd socket connected" "$log" || echo "(audit socket not connected)"; fi

# The suite knows shell.php as malware (verdict 2) for this user.
md5=$(md5sum "$state/var-upper/www/vxdemo/shell.php" | cut -c1-32)
size=$(stat -c %s "$state/var-upper/www/vxdemo/shell.php")
inside sqlite3 -cmd ".timeout 5000" "$db" "INSERT INTO process_info(created_at, updated_at, user, path, size, count,
  hash, is_sended_signature, scan_result) VALUES (datetime('now'), datetime('now'), '$user', '$home/shell.php',
  $size, 1, X'$md5', 0, 2)"

echo "== scenario: php processes of hosting user $user (uid $uid)"
# Children are disowned: the shell then reports nothing when the daemon kills them.
spawn() { as_user "$@" </dev/null >/dev/null 2>&1 & children+=($!); disown $!; }
spawn php "$home/shell.php"; shell_pid=${children[-1]}
spawn php dropper.php; dropper_pid=${children[-1]}
code='sleep(120); /* demo: inline code */'
spawn php -r "$code"; inline_pid=${children[-1]}
spawn php "$home/clean.php"; clean_pid=${children[-1]}
sleep 1
inside rm -f "$home/dropper.php"
codefile="/tmp/vx_running_codes/$(printf '%s' "$code" | md5sum | cut -c1-32).php"

# One row per case: what was expected, and what happened.
rows=() ok=1
row() { # case expected happened pass(0|1)
  rows+=("$(printf '%-34s %-26s %s' "$1" "$2" "$3")")
  [ "$4" = 1 ] || ok=0
}
dead() { ! kill -0 "$1" 2>/dev/null || [ "$(ps -o stat= -p "$1")" = "Z" ]; }
t0=$SECONDS
if wait_for 20 dead "$shell_pid"; then
  row "known malware (shell.php)" "killed" "killed after $((SECONDS - t0)) s" 1
else row "known malware (shell.php)" "killed" "still running" 0; fi
t0=$SECONDS
if wait_for 20 dead "$dropper_pid"; then
  row "script deleted while running" "killed" "killed after $((SECONDS - t0)) s" 1
else row "script deleted while running" "killed" "still running" 0; fi
if wait_for 20 inside test -f "$codefile"; then
  if dead "$inline_pid"; then row "php -r inline code" "runs on, code kept" "code kept, but killed" 0
  else row "php -r inline code" "runs on, code kept" "runs on, code in $codefile" 1; fi
else row "php -r inline code" "runs on, code kept" "no code file" 0; fi
if dead "$clean_pid"; then row "clean script (clean.php)" "runs on" "killed" 0
else row "clean script (clean.php)" "runs on" "runs on" 1; fi
wait_for 10 grep -q '"Killed"\|\\"Killed\\"' "$state/requests.jsonl" || true
n=$(grep -c '"/v2/services/process-analysis/save"' "$state/requests.jsonl" 2>/dev/null || true)
if grep -q '"Killed"\|\\"Killed\\"' "$state/requests.jsonl"; then
  row "incidents to the central service" "\"Killed\" reported" "${n:-0} incident request(s), \"Killed\" among them" 1
else row "incidents to the central service" "\"Killed\" reported" "no \"Killed\" incident" 0; fi

# A command over the suite's queue.
inside redis-cli -s "$sock" -a "$pass" --no-auth-warning publish ProcessAnalysis \
  '{"moduleName":"ProcessAnalysis","className":"Status","args":[]}' >/dev/null || true
if wait_for 10 grep -q "=== Process Analysis Status ===" "$log"; then
  row "StatusCommand over Redis" "answered in the log" "answered" 1
else row "StatusCommand over Redis" "answered in the log" "no answer" 0; fi

kill -TERM "$daemon_pid"
t0=$SECONDS
wait "$daemon_pid" || true
daemon_pid=""
if auditctl -l 2>/dev/null | grep -q vx_processmon; then
  row "stop (SIGTERM)" "exits, audit rules gone" "exited after $((SECONDS - t0)) s, rules left" 0
else row "stop (SIGTERM)" "exits, audit rules gone" "exited after $((SECONDS - t0)) s" 1; fi
for p in "${children[@]}"; do kill -9 "$p" 2>/dev/null || true; done

echo
printf '%-34s %-26s %s\n' "case" "expected" "what happened"
printf '%s\n' "${rows[@]}"
cp "$log" "$keep/process_analysis.log"
cp "$state/requests.jsonl" "$keep/requests.jsonl"
echo
echo "== the daemon's log: $keep/process_analysis.log"
echo "   what the central stand-in received: $keep/requests.jsonl"
if [ $ok = 1 ]; then echo "== demo passed"; else echo "== demo FAILED"; exit 1; fi
