#!/bin/sh
# Usage (as root): unshare -m --propagation private sh ns_exec.sh STATE_DIR -- command [args...]
# /etc, /var, /run and /opt become overlays whose changes land in STATE_DIR, and
# /tmp a private tmpfs, so a daemon under test sees the host's files but
# never changes them.
set -e
state=$1
shift
[ "$1" = "--" ] && shift
# The daemon's and the suite's own paths are hidden from the host's side (a
# whiteout each in a layer between the host and STATE_DIR), so a test sees
# only what it put there itself, whether or not the suite is installed here.
own="etc/vantrixo var/lib/vantrixo var/log/vantrixo-process-analysis var/log/vantrixo-dispatcher
run/vantrixo-process-analysis.pid run/vantrixo-mq.pid run/vantrixo-dispatcher.pid
opt/vantrixo-mq opt/vantrixo-dispatcher"
for p in $own; do
  mkdir -p "$state/${p%%/*}-mask/$(dirname "${p#*/}")"
  # A second start in the same state directory finds them made.
  [ -e "$state/${p%%/*}-mask/${p#*/}" ] || mknod "$state/${p%%/*}-mask/${p#*/}" c 0 0
done
# /opt too, where the suite's queue and dispatcher packages live.
for d in etc var run opt; do
  [ -d "/$d" ] || continue
  mkdir -p "$state/$d-upper" "$state/$d-work" "$state/$d-mask"
  mount -t overlay overlay -o "lowerdir=$state/$d-mask:/$d,upperdir=$state/$d-upper,workdir=$state/$d-work" "/$d"
done
# A private /tmp too (the scratch directory for running code lives there). A
# program that lives under /tmp (a build in a temporary clone) is copied to the
# private /run first, or the new /tmp would hide it.
prog=$1
shift
case "$prog" in
  /tmp/*)
    mkdir -p /run/vx-ns-bin
    cp "$prog" /run/vx-ns-bin/
    prog=/run/vx-ns-bin/$(basename "$prog")
    ;;
esac
mount -t tmpfs tmpfs /tmp
exec "$prog" "$@"
