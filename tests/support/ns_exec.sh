#!/bin/sh
# Usage (as root): unshare -m --propagation private sh ns_exec.sh STATE_DIR -- command [args...]
# /etc, /var and /run become overlays whose changes land in STATE_DIR, and
# /tmp a private tmpfs, so a daemon under test sees the host's files but
# never changes them.
set -e
state=$1
shift
[ "$1" = "--" ] && shift
for d in etc var run; do
  mkdir -p "$state/$d-upper" "$state/$d-work"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$state/$d-upper,workdir=$state/$d-work" "/$d"
done
# A private /tmp too (the scratch directory for running code lives there).
mount -t tmpfs tmpfs /tmp
exec "$@"
