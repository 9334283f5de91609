#!/usr/bin/env bash
# Builds the Debian package and takes it through its life on this machine:
# contents, unit check, install, a run of the binary, remove, purge, and a
# check that nothing is left. Paths that the purge deletes and that existed
# before are set aside and put back; /var/lib/vantrixo is never removed by the
# package and is removed here only when this test created it (and it is empty).
# Run as root on Debian or Ubuntu. Usage: scripts/package-test.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
build=${1:-build-pkg}
pkg=vantrixo-process-analysis
bin=/usr/sbin/$pkg
unit=/usr/lib/systemd/system/$pkg.service
version=$(sed -n 's/^project(.* VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)

step() { echo "== $*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
pkg_state() { dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || echo not-installed; }

[ "$(id -u)" = 0 ] || fail "package-test.sh must run as root (dpkg -i)"
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
[ "$(pkg_state)" = not-installed ] || fail "$pkg is already known to dpkg ($(pkg_state)); remove it first"

work=$(mktemp -d /tmp/vx-pkgtest-XXXXXX)
purged_paths=(/var/log/vantrixo-process-analysis /var/run/vantrixo-process-analysis.pid /tmp/vx_running_codes)
set_aside=()
had_varlib=0
[ -e /var/lib/vantrixo ] && had_varlib=1

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ "$(pkg_state)" != not-installed ]; then
    echo "cleanup: purging $pkg" >&2
    dpkg --purge "$pkg" >/dev/null 2>&1 || true
  fi
  local i
  for i in "${!set_aside[@]}"; do
    local p=${set_aside[$i]}
    rm -rf "$p"
    mv "$work/aside.$i" "$p"
  done
  [ "$had_varlib" = 1 ] || rmdir /var/lib/vantrixo 2>/dev/null || true
  rm -rf "$work"
  if [ "$status" = 0 ]; then echo "package-test: PASS"; else echo "package-test: FAILED" >&2; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

for i in "${!purged_paths[@]}"; do
  p=${purged_paths[$i]}
  if [ -e "$p" ] || [ -L "$p" ]; then
    mv "$p" "$work/aside.$i"
    set_aside[i]=$p
  fi
done

step "building $pkg $version in $build"
export CCACHE_BASEDIR="$src" CCACHE_NOHASHDIR=1
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVX_BUILD_TESTS=OFF -DVX_BUILD_BENCH=OFF >/dev/null
nice -n 10 cmake --build "$build" -j 2 --target "$pkg"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build/${pkg}_${version}_"*.deb)
echo "$deb"

step "control fields"
dpkg-deb -I "$deb"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "$pkg" ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Section)" = admin ] || fail "Section: $(field Section)"
for d in procps libc6; do
  field Depends | grep -Eq "(^|, )$d( |,|$)" || fail "Depends lacks $d: $(field Depends)"
done
field Recommends | grep -q auditd || fail "Recommends lacks auditd"
for s in postinst prerm postrm; do
  dpkg-deb -I "$deb" "$s" | head -1 | grep -q '^#!/bin/sh' || fail "no $s script"
done

step "contents"
dpkg-deb -c "$deb"
listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ".$bin" ".$unit" "./usr/share/doc/$pkg/README.md"; do
  grep -qx -- "$f" <<<"$listing" || fail "$f missing from the package"
done
# No configuration and no state: the daemon and the suite own those.
if grep -Eq '^\./(etc|var|tmp)/' <<<"$listing"; then fail "the package ships files under /etc, /var or /tmp"; fi
if dpkg-deb -I "$deb" conffiles >/dev/null 2>&1; then fail "unexpected conffiles"; fi

step "cmake --install under another prefix"
DESTDIR="$work/stage" cmake --install "$build" --prefix /usr/local >/dev/null
grep -qx "ExecStart=/usr/local/sbin/$pkg" "$work/stage/usr/local/lib/systemd/system/$pkg.service" \
  || fail "the unit installed under /usr/local does not start /usr/local/sbin/$pkg"
[ -x "$work/stage/usr/local/sbin/$pkg" ] || fail "binary not installed under /usr/local/sbin"
[ -d "$work/stage/var/lib/vantrixo" ] || fail "cmake --install did not make /var/lib/vantrixo"

step "install"
if ! dpkg -i "$deb"; then
  DEBIAN_FRONTEND=noninteractive apt-get -f install -y --no-install-recommends
fi
[ "$(pkg_state)" = installed ] || fail "state after install: $(pkg_state)"
[ -x "$bin" ] || fail "$bin not installed"
[ -f "$unit" ] || fail "$unit not installed"
[ -d /var/lib/vantrixo ] || fail "postinst did not make /var/lib/vantrixo"

if command -v systemd-analyze >/dev/null; then
  step "systemd-analyze verify"
  systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
else
  step "systemd-analyze not found: unit check skipped"
fi

step "run"
out=$("$bin" -version)
echo "$out"
[ "$out" = "Version: $version" ] || fail "-version printed: $out"

step "remove"
dpkg -r "$pkg"
[ ! -e "$bin" ] || fail "$bin left after remove"
[ ! -e "$unit" ] || fail "$unit left after remove"

step "purge"
dpkg -P "$pkg"
if dpkg -L "$pkg" >/dev/null 2>&1; then fail "dpkg -L still knows $pkg"; fi
[ "$(pkg_state)" = not-installed ] || fail "state after purge: $(pkg_state)"
for p in "$bin" "$unit" "/usr/share/doc/$pkg" "${purged_paths[@]}" \
         "/etc/systemd/system/multi-user.target.wants/$pkg.service"; do
  [ ! -e "$p" ] || fail "$p left after purge"
done
[ -d /var/lib/vantrixo ] || fail "purge removed /var/lib/vantrixo"
