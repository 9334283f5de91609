#!/usr/bin/env bash
# Runs the daemon on its embedded defaults for a while (default 30 s) in a
# private mount namespace, against a local stand-in of the central service,
# then shows what it logged and what the service received. The host's /etc,
# /var, /run and /tmp are never changed. Usage: scripts/run.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
[ "$(id -u)" = 0 ] || { echo "run.sh must run as root (mount namespace)"; exit 1; }

bash scripts/setup.sh >/dev/null
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target vantrixo-process-analysis central-standin

state=$(mktemp -d /tmp/vx-run-XXXXXX)
standin_pid=""
cleanup() {
  [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null || true
  rm -rf "$state"
}
trap cleanup EXIT INT TERM

# The local central service.
coproc STANDIN { exec build/bin/central-standin --port 0 --record "$state/requests.jsonl"; }
standin_pid=$STANDIN_PID
read -r port <&"${STANDIN[0]}"
api="http://127.0.0.1:$port"

# What the suite's main agent would have left on the server.
mkdir -p "$state/etc-upper/vantrixo" "$state/var-upper/lib/vantrixo"
printf '{"apiUrl": "%s", "etcDir": "/etc/vantrixo", "varDir": "/var/lib/vantrixo", "rulesUrl": "%s"}' \
  "$api" "$api" > "$state/var-upper/lib/vantrixo/main.json"
echo "demo-app-id" > "$state/etc-upper/vantrixo/app_id"
echo "provision_key = demo-provision" > "$state/etc-upper/vantrixo/agent.key"
echo '{"licenseKey": "DEMO-LICENSE", "type": "demo", "associationId": 1}' > "$state/etc-upper/vantrixo/license.json"

echo "== running vantrixo-process-analysis for ${seconds}s (central stand-in at $api)"
set +e
timeout -s TERM "$seconds" unshare -m --propagation private \
  sh tests/support/ns_exec.sh "$state" -- build/bin/vantrixo-process-analysis
status=$?
set -e
echo "== exit status: $status (124: stopped by the time limit, then shut down on SIGTERM)"
echo "== log (/var/log/vantrixo-process-analysis/process_analysis.log inside the namespace):"
cat "$state/var-upper/log/vantrixo-process-analysis/process_analysis.log"
echo
echo "== requests the central service received:"
sed -E 's/.*"method":"([A-Z]+)".*"path":"([^"]*)".*/  \1 \2/' "$state/requests.jsonl" 2>/dev/null || true
