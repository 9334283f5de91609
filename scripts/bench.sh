#!/usr/bin/env bash
# Measures our hot loops against the floor a trusted tool sets, on the same
# input in the same run, and prints ratios. The machine may be shared and
# noisy: ours and the peer always run side by side, round after round, and the
# medians of the per-round ratios are reported. CPU time (user+system) is the
# measure; wall times are in the raw output under the work directory.
#
#   audit_stream  records/s of our cutting + parsing + event assembly over a
#                 record file read in the socket's pieces, against libauparse
#                 (every event, record and field) and laurel on the same file;
#                 beside it, through the real socket path (a stand-in
#                 dispatcher writing into a Unix socket): the drain rate, a
#                 sustained 50 MB/s for 10 s without a drop, and the delay of an
#                 execve after a burst of a million unrelated records.
#   latency       execve of a known-malware script to its kill through the
#                 real daemon, 30 runs through each exec source (eBPF, the
#                 process connector, audit) and 30 through the scan alone,
#                 spread over the scan's period; beside each, malware that
#                 lives 1.5 s, killed or not (bench/detection_latency).
#   execcost      cost per exec of the eBPF source: the kernel's statistics
#                 of the program, and a fork/exec storm of /bin/true with the
#                 program loaded and not, in turns (bench/daemon_load execcost).
#   storm         CPU per audit-reported php execution and the rate that fits
#                 in the daemon's 20% share; a storm of short-lived php
#                 processes (100/s for 60 s): peak RSS, CPU share, counted
#                 drops, kills, detection afterwards (bench/daemon_load storm).
#   footprint     the daemon at rest as an administrator sees it: 30 s after
#                 start, audit connected, no interpreter running (RSS, USS,
#                 PSS; bench/daemon_load rest); then RSS after 10 minutes idle
#                 with 300 php processes, and the idle CPU share against
#                 `ps aux` once per 5 s on the same table (bench/daemon_load idle).
#   scan_cost     CPU of one full scan through our pipeline with >= 300 php
#                 processes of 30 throw-away users (private mount namespace:
#                 the host's /etc/passwd and /home are never touched), against
#                 `ps aux` alone on the same process table.
#   proctable     CPU of reading that table from /proc as a scan needs it (the
#                 listing, then the snapshots of the php/python candidates with
#                 their owners' names; bench/proc_table_cost) against `ps aux`
#                 alone, both listings (List: stat and exe of every process;
#                 ListWhere: exe of every process, stat of the candidates);
#                 then with PROCTABLE_EXTRA (3000) sleep processes added: how
#                 much each grows against how much `ps aux` grows.
#   cachelock     the longest write-lock hold on the shared scan result cache
#                 while a scan writes CACHE_SCRIPTS (500) new scripts into a
#                 file of 50000 rows, and the longest wait of a separate
#                 process of the suite (own connection, 5 s busy timeout, a
#                 read/write transaction every 5 ms) meanwhile: the daemon's
#                 writer against the previous one (the whole list in one
#                 transaction) in the same run, on an idle disk and with a
#                 thread syncing 8 MB blocks beside the file (bench/cache_lock).
#
# Usage (as root): scripts/bench.sh
# Environment: BUILD_DIR (default build-bench), ROUNDS (default 5), ONLY (a
# space-separated subset of: audit scan proctable cachelock storm latency
# execcost footprint), CACHE_SCRIPTS (500),
# AUDIT_LINES (default 1000000), SCAN_USERS (30), SCAN_PROCS_PER_USER (10),
# PROCTABLE_EXTRA (3000),
# KEEP=1 keeps the work directory.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# ---- the scan's private namespace (the script calls itself inside it) --------
if [ "${1:-}" = "__scan_ns" ]; then
  work=$2 bin=$3 rounds=$4 users=$5 per_user=$6 tool=${7:-scan} extra=${8:-0}
  pids_file="$work/php.pids"
  scan_pid=""
  stop_php() {
    [ -n "$scan_pid" ] && kill -9 "$scan_pid" 2>/dev/null || true
    [ -f "$pids_file" ] || return 0
    while read -r p; do kill -9 "$p" 2>/dev/null || true; done <"$pids_file"
    while read -r p; do while kill -0 "$p" 2>/dev/null; do sleep 0.05; done; done <"$pids_file"
  }
  trap stop_php EXIT
  trap 'exit 143' INT TERM
  # Throw-away users in copies of the user databases, seen only in here.
  mkdir -p "$work/etc"
  cp /etc/passwd "$work/etc/passwd"
  cp /etc/group "$work/etc/group"
  base_uid=47000
  for i in $(seq 1 "$users"); do
    u=$(printf 'vxbu%02d' "$i") id=$((base_uid + i))
    echo "$u:x:$id:$id::/home/$u:/usr/sbin/nologin" >>"$work/etc/passwd"
    echo "$u:x:$id:" >>"$work/etc/group"
  done
  mount --bind "$work/etc/passwd" /etc/passwd
  mount --bind "$work/etc/group" /etc/group
  mount -t tmpfs -o size=256m,mode=0755 tmpfs /home
  # Scripts of the sizes a hosting account has, each run by two processes.
  sizes=(2048 8192 24576 65536 163840)
  : >"$pids_file"
  for i in $(seq 1 "$users"); do
    u=$(printf 'vxbu%02d' "$i") id=$((base_uid + i))
    d=/home/$u/public_html
    mkdir -p "$d"
    for k in "${!sizes[@]}"; do
      f="$d/app$k.php"
      {
        echo "<?php"
        echo "// account $u, script $k"
        n=0
        while [ "$n" -lt "${sizes[$k]}" ]; do
          line="function f_${k}_$n(\$x) { return md5(\$x . '$u') . strrev((string)\$x); } // filler to a real size"
          echo "$line"
          n=$((n + ${#line} + 1))
        done
        echo "sleep(3600);"
      } >"$f"
    done
    chown -R "$id:$id" "/home/$u"
    chmod 0755 "/home/$u" "$d"
    for j in $(seq 1 "$per_user"); do
      k=$(( (j - 1) % ${#sizes[@]} ))
      setpriv --reuid="$id" --regid="$id" --clear-groups -- php "$d/app$k.php" </dev/null >/dev/null 2>&1 &
      echo $! >>"$pids_file"
      disown $!
    done
  done
  # Every interpreter has compiled its script and sleeps.
  for _ in $(seq 1 200); do
    running=0
    while read -r p; do
      st=""
      { read -r _ _ st _ <"/proc/$p/stat"; } 2>/dev/null || true
      [ "$st" = S ] && running=$((running + 1))
    done <"$pids_file"
    [ "$running" -ge "$(wc -l <"$pids_file")" ] && break
    sleep 0.2
  done
  echo "php_processes_sleeping=$running"
  # In the background so that a signal ends the wait at once and the trap runs.
  if [ "$tool" = proctable ]; then
    "$bin/proc_table_cost" "$rounds" "$extra" 2>"$work/proc_table_cost.log" &
  else
    "$bin/scan_cost" "$work/scan" "$rounds" 2>"$work/scan_cost.log" &
  fi
  scan_pid=$!
  wait "$scan_pid"
  scan_pid=""
  exit 0
fi

[ "$(id -u)" = 0 ] || { echo "bench.sh must run as root (mount namespace, throw-away users)"; exit 1; }

BUILD_DIR=${BUILD_DIR:-build-bench}
ROUNDS=${ROUNDS:-5}
AUDIT_LINES=${AUDIT_LINES:-1000000}
LAUREL_LINES=${LAUREL_LINES:-50000}
SCAN_USERS=${SCAN_USERS:-30}
SCAN_PROCS_PER_USER=${SCAN_PROCS_PER_USER:-10}
PROCTABLE_EXTRA=${PROCTABLE_EXTRA:-3000}
CAPTURE=${CAPTURE:-/work/shared/testdata/audit/execve-php-records.txt}
[ -f "$CAPTURE" ] || CAPTURE=tests/internal/modules/processanalysis/audit/testdata/execve-php-records.txt

work=$(mktemp -d /tmp/vx-bench-XXXXXX)
ns_pid=""
cleanup() {
  local rc=$?
  if [ -n "$ns_pid" ] && kill -0 "$ns_pid" 2>/dev/null; then kill "$ns_pid" 2>/dev/null || true; fi
  if [ -f "$work/php.pids" ]; then
    while read -r p; do kill -9 "$p" 2>/dev/null || true; done <"$work/php.pids"
  fi
  if [ "${KEEP:-0}" = 1 ]; then echo "work directory kept: $work"; else rm -rf "$work"; fi
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- tools --------------------------------------------------------------------
for tool in cmake ninja php sqlite3 redis-server; do
  command -v "$tool" >/dev/null || { bash scripts/setup.sh >/dev/null; break; }
done
need=()
[ -f /usr/include/auparse.h ] || need+=(libauparse-dev)
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v php >/dev/null || need+=(php-cli)
command -v python3 >/dev/null || need+=(python3)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq >/dev/null
  apt-get install -y -qq "${need[@]}" >/dev/null
fi
command -v laurel >/dev/null || apt-get install -y -qq laurel >/dev/null 2>&1 || echo "laurel not available: its row is skipped"

# ---- build ----------------------------------------------------------------------
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  nice -n 5 cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_BUILD_TESTS=ON \
    -DVX_BUILD_BENCH=ON >"$work/configure.log"
fi
nice -n 5 cmake --build "$BUILD_DIR" -j2 --target audit_stream_gen audit_stream_driver scan_cost proc_table_cost cache_lock auparse_floor detection_latency daemon_load \
  >"$work/build.log" || { tail -30 "$work/build.log"; exit 1; }
bin=$root/$BUILD_DIR/bench

# The daemons measured here scan the whole process table and change audit
# state: no whole-daemon test or demo runs beside them.
# shellcheck source=scripts/system-lock.sh
. scripts/system-lock.sh
hold_system_lock

rows=()  # measurement|ours|peer|ratio|goal|met

median() { python3 -c 'import sys,statistics; print(statistics.median(float(x) for x in sys.argv[1:]))' "$@"; }

# CPU seconds (user+system, mean over the runs) of command N in a hyperfine export.
cpu_of() { python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]; print(r["user"]+r["system"])' "$1" "$2"; }

ONLY=${ONLY:-audit scan proctable cachelock storm latency execcost footprint}
wants() { [[ " $ONLY " == *" $1 "* ]]; }

# ---- audit_stream -----------------------------------------------------------------
if wants audit; then
echo "== audit_stream: generating the record stream"
"$bin/audit_stream_gen" "$CAPTURE" "$work/stream.txt" "$AUDIT_LINES" | tee "$work/gen.txt"
records=$(wc -l <"$work/stream.txt")
"$bin/audit_stream_driver" "$work/stream.txt" | tee "$work/ours-check.txt"
cat "$work/stream.txt" >/dev/null  # in the page cache for everyone

ours_cpu=() au_cpu=() au_ratio=()
for r in $(seq 1 "$ROUNDS"); do
  # Alternate which side goes first.
  if [ $((r % 2)) = 1 ]; then
    cmds=("$bin/audit_stream_driver $work/stream.txt" "$bin/auparse_floor $work/stream.txt"); oi=0 pi=1
  else
    cmds=("$bin/auparse_floor $work/stream.txt" "$bin/audit_stream_driver $work/stream.txt"); oi=1 pi=0
  fi
  hyperfine -N --runs 2 --style none --export-json "$work/audit-$r.json" "${cmds[@]}" >"$work/audit-$r.txt" 2>&1
  o=$(cpu_of "$work/audit-$r.json" $oi) p=$(cpu_of "$work/audit-$r.json" $pi)
  ours_cpu+=("$o") au_cpu+=("$p")
  au_ratio+=("$(python3 -c "print($p/$o)")")
  echo "round $r: ours ${o}s cpu, libauparse ${p}s cpu"
done
o=$(median "${ours_cpu[@]}") p=$(median "${au_cpu[@]}") ratio=$(median "${au_ratio[@]}")
rows+=("$(python3 -c "
o,p,r=$o,$p,$ratio; n=$records
print(f'audit_stream vs libauparse ({n} lines) | {n/o:,.0f} rec/s | {n/p:,.0f} rec/s | {r:.2f}x | >= 2x | {\"yes\" if r>=2 else \"NO\"}')")")

# Through the socket: as fast as the dispatcher can write, then paced at 50 MB/s.
"$bin/audit_stream_driver" --drain "$work/stream.txt" 0 10 | tee "$work/drain.txt"
"$bin/audit_stream_driver" --drain "$work/stream.txt" 50 10 | tee "$work/drain50.txt"
"$bin/audit_stream_driver" --burst 1000000 | tee "$work/burst.txt"
kvf() { sed -n "s/.*\b$2=\([^ ]*\).*/\1/p" "$1" | tail -1; }
dr=$(kvf "$work/drain.txt" drain_mb_s) dd=$(kvf "$work/drain.txt" dropped_reads)
rows+=("audit stream drained through the socket, dispatcher writing flat out | $dr MB/s, $dd reads dropped | - | - | >= 50 MB/s | $(python3 -c "print('yes' if $dr>=50 else 'NO')")")
d50=$(kvf "$work/drain50.txt" dropped_reads) r50=$(kvf "$work/drain50.txt" drain_mb_s)
rows+=("audit stream at 50 MB/s for 10 s through the socket | $r50 MB/s drained, $d50 reads dropped | - | - | no drop | $( [ "$d50" = 0 ] && echo yes || echo NO)")
bd=$(kvf "$work/burst.txt" post_burst_delay_s) bp=$(kvf "$work/burst.txt" peak_held_bytes)
rows+=("execve after a burst of 1,000,000 unrelated records, sent to analysed | $bd s (peak held $((bp / 1048576)) MB, $(kvf "$work/burst.txt" dropped_reads) reads dropped) | - | - | <= 5 s | $(python3 -c "print('yes' if 0<=$bd<=5 else 'NO')")")

if command -v laurel >/dev/null; then
  head -n "$LAUREL_LINES" "$work/stream.txt" >"$work/stream-small.txt"
  small=$(wc -l <"$work/stream-small.txt")
  mkdir -p "$work/laurel"
  cat >"$work/laurel/config.toml" <<EOF
directory = "$work/laurel"
statusreport-period = 0
[auditlog]
file = "-"
[transform]
execve-argv = [ "array" ]
[translate]
universal = false
user-db = false
[enrich]
pid = false
execve-env = []
container = false
script = false
EOF
  ours_l=() la_cpu=() la_ratio=()
  lrounds=$(( ROUNDS < 3 ? ROUNDS : 3 ))
  for r in $(seq 1 "$lrounds"); do
    hyperfine --runs 2 --style none --export-json "$work/laurel-$r.json" \
      "$bin/audit_stream_driver $work/stream-small.txt" \
      "laurel -c $work/laurel/config.toml <$work/stream-small.txt >/dev/null 2>&1" >"$work/laurel-$r.txt" 2>&1
    o=$(cpu_of "$work/laurel-$r.json" 0) p=$(cpu_of "$work/laurel-$r.json" 1)
    ours_l+=("$o") la_cpu+=("$p")
    la_ratio+=("$(python3 -c "print($p/$o)")")
    echo "laurel round $r: ours ${o}s cpu, laurel ${p}s cpu"
  done
  o=$(median "${ours_l[@]}") p=$(median "${la_cpu[@]}") ratio=$(median "${la_ratio[@]}")
  rows+=("$(python3 -c "
o,p,r=$o,$p,$ratio; n=$small
print(f'audit_stream vs laurel ({n} lines) | {n/o:,.0f} rec/s | {n/p:,.0f} rec/s | {r:.2f}x | (none) | -')")")
else
  rows+=("audit_stream vs laurel | - | not installed | - | (none) | -")
fi
fi

# ---- scan_cost ----------------------------------------------------------------------
if wants scan; then
echo "== scan_cost: $((SCAN_USERS * SCAN_PROCS_PER_USER)) php processes of $SCAN_USERS users"
unshare -m --propagation private bash "$0" __scan_ns "$work" "$bin" "$((ROUNDS * 2 + 1))" "$SCAN_USERS" \
  "$SCAN_PROCS_PER_USER" >"$work/scan.txt" &
ns_pid=$!
wait "$ns_pid"
ns_pid=""
cat "$work/scan.txt"
val() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" "$work/scan.txt" | tail -1; }
s=$(val median_scan_cpu_s) p=$(val median_ps_cpu_s) ratio=$(val median_ratio)
rows+=("$(python3 -c "
s,p,r=$s,$p,$ratio
print(f'scan_cost ($(val records) interpreter records, $(val lines) ps lines) | {s*1000:.1f} ms cpu | {p*1000:.1f} ms cpu (ps aux) | {r:.2f}x | <= 0.3x | {\"yes\" if r<=0.3 else \"NO\"}')")")
fr=$(val median_floor_ratio) ff=$(val first_scan_floor_ratio) fc=$(val median_floor_cpu_s)
rows+=("$(python3 -c "
s,f,r=$s,$fc,$fr
print(f'  the scan of an unchanged table against the raw read of it (the floor) | {s*1000:.1f} ms cpu | {f*1000:.1f} ms cpu (floor) | {r:.2f}x | <= 1.3x | {\"yes\" if r<=1.3 else \"NO\"}')")")
rows+=("$(python3 -c "
s,f,r=$(val first_scan_cpu_s),$fc,$ff
print(f'  the first scan (every process and script new: hashed, recorded) against the floor | {s*1000:.1f} ms cpu | {f*1000:.1f} ms cpu (floor) | {r:.2f}x | <= 2x | {\"yes\" if r<=2 else \"NO\"}')")")
g=$(val median_enrich_children_s)
rows+=("$(python3 -c "
g,s=$g,$s
print(f'  of which getent passwd (one run for all $SCAN_USERS users of a scan) | {g*1000:.1f} ms cpu ({g/s*100:.0f}% of scan) | - | - | (info) | -')")")
h=$(val median_hash_only_s) share=$(val median_hash_share)
rows+=("$(python3 -c "
h,s=$h,$share
print(f'  hashing every script (now done only when a file changed) | {h*1000:.1f} ms cpu | $(val hashed_file_bytes) bytes/scan | - | (info) | -')")")
fi

# ---- proctable -----------------------------------------------------------------------
if wants proctable; then
echo "== proctable: $((SCAN_USERS * SCAN_PROCS_PER_USER)) php processes of $SCAN_USERS users, then $PROCTABLE_EXTRA sleep processes more"
unshare -m --propagation private bash "$0" __scan_ns "$work" "$bin" "$((ROUNDS * 2 + 1))" "$SCAN_USERS" \
  "$SCAN_PROCS_PER_USER" proctable "$PROCTABLE_EXTRA" >"$work/proctable.txt" &
ns_pid=$!
wait "$ns_pid"
ns_pid=""
cat "$work/proctable.txt"
pv() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" "$work/proctable.txt" | tail -1; }
for kind in list snapshot_where; do
  name=$([ "$kind" = list ] && echo "List (stat + exe of every process) + Snapshot of each candidate" || echo "SnapshotWhere (exe of every process, the rest of the candidates only)")
  rows+=("$(python3 -c "
o,p,r=$(pv base_${kind}_cpu_s),$(pv base_ps_cpu_s),$(pv base_${kind}_ratio)
print(f'proc table: {\"$name\"}, $(pv base_candidates) candidates, $(pv base_processes) processes | {o*1000:.2f} ms cpu | {p*1000:.2f} ms cpu (ps aux) | {r:.3f}x | scan <= 0.3x (this is its floor) | {\"yes\" if r<=0.3 else \"NO\"}')")")
  rows+=("$(python3 -c "
o,p,r=$(pv ${kind}_growth_s),$(pv ps_growth_s),$(pv ${kind}_growth_ratio)
print(f'  growth with $(pv extra_processes) sleep processes added ($(pv grown_processes) processes) | +{o*1000:.2f} ms cpu | +{p*1000:.2f} ms cpu (ps aux) | {r:.3f}x | <= 0.2x | {\"yes\" if r<=0.2 else \"NO\"}')")")
done
rows+=("$(python3 -c "
o,p,r=$(pv base_raw_cpu_s),$(pv base_ps_cpu_s),$(pv base_raw_ratio)
print(f'  floor: exe link of every process, then stat, status and cmdline of each candidate read raw (nothing parsed) | {o*1000:.2f} ms cpu | {p*1000:.2f} ms cpu (ps aux) | {r:.3f}x | (info) | -')")")
fi

# ---- cachelock ------------------------------------------------------------------------
if wants cachelock; then
  # On a disk, as the cache is: its commits are syncs.
  cdir=$(mktemp -d /var/tmp/vx-cachelock-XXXXXX)
  for load in 0 1; do
    echo "== cachelock: ${CACHE_SCRIPTS:-500} new scripts per scan, disk load $load"
    "$bin/cache_lock" "$cdir" "$ROUNDS" "${CACHE_SCRIPTS:-500}" 50000 "$load" | tee "$work/cachelock-$load.txt"
    f=$work/cachelock-$load.txt
    cv() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" "$f" | tail -1; }
    what=$([ "$load" = 0 ] && echo "idle disk" || echo "disk busy syncing 8 MB blocks")
    oh=$(cv ours_hold_max_ms) bh=$(cv base_hold_max_ms)
    rows+=("cache write lock: longest hold, ${CACHE_SCRIPTS:-500} new scripts a scan, $ROUNDS scans, $what | $oh ms in $(cv ours_transactions) transactions (write $(cv ours_write_median_ms) ms) | $bh ms in one (write $(cv base_write_median_ms) ms; before) | $(cv hold_ratio)x | <= 100 ms | $(python3 -c "print('yes' if $oh<=100 else 'NO')")")
    rows+=("  the suite's program meanwhile: longest transaction (waits included) | $(cv ours_reader_max_wait_ms) ms, $(cv ours_reader_failed) failed | $(cv base_reader_max_wait_ms) ms, $(cv base_reader_failed) failed (before); alone $(cv reader_alone_max_ms) ms | $(cv reader_wait_ratio)x | (info) | -")
  done
  rm -rf "$cdir"
fi

# ---- latency, storm, footprint: the real daemon -------------------------------------
# One daemon at a time: each starts php processes of the same test user.
kv() { sed -n "s/.*\b$2=\([^ ]*\).*/\1/p" "$1" | tail -1; }
if wants latency; then
  echo "== latency: 30 runs per path"
  "$bin/detection_latency" 30 2>"$work/latency.log" | tee "$work/latency.txt"
  for path in ebpf connector audit ps; do
    line=$(grep "^$path path:" "$work/latency.txt" || true)
    med=$(sed -n 's/.*median=\([0-9.]*\)s.*/\1/p' <<<"$line") max=$(sed -n 's/.*max=\([0-9.]*\)s.*/\1/p' <<<"$line")
    if [ -z "$med" ]; then rows+=("detection latency, $path path | not measured | - | - | - | -"); continue; fi
    if [ "$path" != ps ]; then goal="median <= 0.3 s, max <= 1 s"; ok=$(python3 -c "print('yes' if $med<=0.3 and $max<=1 else 'NO')")
    else goal="max <= 5.5 s"; ok=$(python3 -c "print('yes' if $max<=5.5 else 'NO')"); fi
    rows+=("detection latency, $path path ($(sed -n 's/.*runs=\([0-9]*\).*/\1/p' <<<"$line") runs, $(sed -n 's/.*missed=\([0-9]*\).*/\1/p' <<<"$line") missed) | median ${med} s, max ${max} s | - | - | $goal | $ok")
    short=$(sed -n 's/.*short_killed=\([0-9]*\/[0-9]*\).*/\1/p' <<<"$line")
    if [ "$path" != ps ] && [ -n "$short" ]; then
      rows+=("1.5-second malware killed, $path path | $short | - | - | >= 9 of 10 | $(python3 -c "k,n=map(int,'$short'.split('/'));print('yes' if k*10>=9*n else 'NO')")")
    fi
  done
fi
calc() { python3 -c "print($1)"; }
if wants execcost; then
  echo "== execcost: the eBPF program per exec"
  "$bin/daemon_load" execcost 3000 2>"$work/execcost.log" | tee "$work/execcost.txt"
  f=$work/execcost.txt
  o=$(kv "$f" bpf_us_per_exec_other) p=$(kv "$f" bpf_us_per_exec_php)
  if [ -n "$o" ]; then
    rows+=("eBPF program per exec (kernel bpf_stats): other programs / php | $o us / $p us | - | - | <= 5 us | $(calc "'yes' if $o<=5 and $p<=5 else 'NO'")")
    rows+=("fork/exec of /bin/true, program loaded against not (in turns) | $(kv "$f" exec_wall_ratio_program_on_off_median)x | - | - | (reported) | -")
  else
    rows+=("eBPF program per exec | not measured (see $work/execcost.log) | - | - | <= 5 us | -")
  fi
fi
if wants storm; then
  echo "== storm: ${STORM_RATE:-100} php/s for ${STORM_SECONDS:-60} s"
  # Through the exec source the daemon chooses by default (EXEC_SOURCE=audit: the audit path).
  EXEC_SOURCE=${EXEC_SOURCE:-auto} "$bin/daemon_load" storm "${STORM_RATE:-100}" "${STORM_SECONDS:-60}" 2>"$work/storm.log" | tee "$work/storm.txt"
  f=$work/storm.txt
  per=$(kv "$f" storm_cpu_per_event_s) calm=$(kv "$f" cpu_per_event_s) psp=$(kv "$f" fork_ps_p_s) ge=$(kv "$f" fork_getent_s)
  rate=$(kv "$f" storm_rate) share=$(kv "$f" storm_cpu_share)
  rows+=("cpu per audit-reported php execution, record to verdict | $(calc "f'{$per*1000:.2f} ms at {$rate:.0f}/s, {$calm*1000:.2f} ms at 5/s'") | the forks behind it: ps -p $(calc "f'{$psp*1000:.1f}'") ms, getent $(calc "f'{$ge*1000:.1f}'") ms, one each per processing batch | - | (info) | -")
  sus=$(calc "0.2/$per if $per>0 else 0")
  rows+=("executions sustainable within 20% of a core (at the storm's cost per execution) | $(calc "f'{$sus:.0f}'") /s | storm ran at $(calc "f'{$rate:.0f}'")/s with $(calc "f'{$share*100:.1f}'")% cpu | - | (reported; no figure set) | -")
  rows+=("storm: $(kv "$f" gen_started) php in $(kv "$f" gen_seconds) s | dropped reads $(kv "$f" dropped_reads), dropped open events $(kv "$f" dropped_open_events) | malware among them killed: $(kv "$f" long_killed) of $(kv "$f" long_started) | - | all killed, drops counted | $( [ "$(kv "$f" long_killed)" = "$(kv "$f" long_started)" ] && echo yes || echo NO)")
  rows+=("storm, exec source $(kv "$f" exec_running) | $(kv "$f" exec_seen) starts seen, $(kv "$f" exec_lost) lost, $(kv "$f" exec_dropped) dropped, $(kv "$f" exec_gone) ended before read | - | - | losses counted | -")
  pk=$(kv "$f" after_storm_peak_rss_kb)
  rows+=("peak RSS through the storm | $((pk / 1024)) MB ($(kv "$f" after_storm_uss_kb) kB unique) | - | - | <= 64 MB | $( [ "$pk" -le $((64 * 1024)) ] && echo yes || echo NO)")
  d=$(kv "$f" detect_after_storm_s)
  rows+=("detection after the storm | $d s | - | - | within one scan (5.5 s) | $( [ "$d" != missed ] && calc "'yes' if $d<=5.5 else 'NO'" || echo NO)")
fi
if wants footprint; then
  echo "== footprint: at rest, 30 s after start"
  "$bin/daemon_load" rest 30 2>"$work/rest.log" | tee "$work/rest.txt"
  f=$work/rest.txt
  uss=$(kv "$f" rest_uss_kb)
  rows+=("private memory (USS) 30 s after start, audit connected, no interpreter | $((uss / 1024)).$(( (uss % 1024) * 10 / 1024 )) MB (RSS $(( $(kv "$f" rest_rss_kb) / 1024 )) MB, PSS $(( $(kv "$f" rest_pss_kb) / 1024 )) MB) | - | - | <= 8 MB | $( [ "$uss" -le $((8 * 1024)) ] && echo yes || echo NO)")
  echo "== footprint: ${IDLE_PROCS:-300} php processes, ${IDLE_SECONDS:-600} s idle"
  "$bin/daemon_load" idle "${IDLE_PROCS:-300}" "${IDLE_SECONDS:-600}" 2>"$work/idle.log" | tee "$work/idle.txt"
  f=$work/idle.txt
  uss=$(kv "$f" idle_uss_kb)
  rows+=("idle private memory (USS) after $(kv "$f" idle_seconds) s, audit connected | $((uss / 1024)).$(( (uss % 1024) * 10 / 1024 )) MB (RSS $(( $(kv "$f" idle_rss_kb) / 1024 )) MB) | - | - | <= 8 MB | $( [ "$uss" -le $((8 * 1024)) ] && echo yes || echo NO)")
  sh=$(kv "$f" idle_cpu_share) fl=$(kv "$f" ps_floor_share) r=$(kv "$f" ratio)
  rows+=("idle cpu share, $(kv "$f" processes) php processes | $(calc "f'{$sh*100:.2f}'") % | $(calc "f'{$fl*100:.2f}'") % (ps aux every 5 s) | ${r}x | <= 0.5x | $(calc "'yes' if $r<=0.5 else 'NO'")")
fi

# ---- table ---------------------------------------------------------------------------
echo
echo "measurement | ours | peer/floor | ratio | goal | met?"
echo "---|---|---|---|---|---"
printf '%s\n' "${rows[@]}"
