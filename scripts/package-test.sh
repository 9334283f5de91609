#!/usr/bin/env bash
# Builds the Debian package and the RPM from the one CPack configuration and
# takes the .deb through its life on this machine: contents, unit check,
# installation with a report-only roll-out prepared beforehand, a start of the
# unit's command line as systemd would run it, an upgrade, remove, purge, and
# a check that nothing is left. The RPM is inspected (scripts, dependencies)
# and its files unpacked into a scratch directory and compared with the
# .deb's. Paths that the purge deletes, and the administrator's option files,
# are set aside when they existed and put back; /var/lib/vantrixo is never
# removed by the package and is removed here only when this test created it
# (and it is empty).
# Run as root on Debian or Ubuntu, under the system lock (it installs on this
# machine). Usage: scripts/package-test.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
build=${1:-build-pkg}
pkg=vantrixo-process-analysis
bin=/usr/sbin/$pkg
unit=/usr/lib/systemd/system/$pkg.service
man=/usr/share/man/man8/$pkg.8.gz
doc=/usr/share/doc/$pkg
options=/etc/default/$pkg
version=$(sed -n 's/^project(.* VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)

step() { echo "== $*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
pkg_state() { dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || echo not-installed; }

[ "$(id -u)" = 0 ] || fail "package-test.sh must run as root (dpkg -i)"
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
[ "$(pkg_state)" = not-installed ] || fail "$pkg is already known to dpkg ($(pkg_state)); remove it first"
for tool in rpm rpm2cpio cpio; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh installs it)"
done

work=$(mktemp -d /tmp/vx-pkgtest-XXXXXX)
purged_paths=(/var/log/vantrixo-process-analysis /var/run/vantrixo-process-analysis.pid /tmp/vx_running_codes
  "$options" /etc/sysconfig/$pkg)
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
  rm -f "$options"
  local i
  for i in "${!set_aside[@]}"; do
    local p=${set_aside[$i]}
    rm -rf "$p"
    mv "$work/aside.$i" "$p"
  done
  if [ "$had_varlib" = 0 ]; then
    rm -f /var/lib/vantrixo/.vx-package-test
    rmdir /var/lib/vantrixo 2>/dev/null || true
  fi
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
rm -f "$build"/*.deb "$build"/*.rpm
(cd "$build" && cpack -G "DEB;RPM" >/dev/null)
deb=$(ls "$build/${pkg}_${version}_"*.deb)
rpmfile=$(ls "$build/${pkg}-${version}-"*.rpm)
echo "$deb"
echo "$rpmfile"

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
for f in ".$bin" ".$unit" ".$man" ".$doc/README.md" ".$doc/copyright" ".$doc/changelog.gz"; do
  grep -qx -- "$f" <<<"$listing" || fail "$f missing from the package"
done
# No configuration and no state: the daemon and the suite own those.
if grep -Eq '^\./(etc|var|tmp)/' <<<"$listing"; then fail "the package ships files under /etc, /var or /tmp"; fi
if dpkg-deb -I "$deb" conffiles >/dev/null 2>&1; then fail "unexpected conffiles"; fi
dpkg-deb -x "$deb" "$work/deb"
zcat "$work/deb$doc/changelog.gz" | head -1 | grep -q "^$pkg ($version) " || fail "the changelog does not start with $version"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$work/deb$doc/copyright" \
  || fail "the copyright file is not in the machine-readable format"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$work/deb$man" 2>&1 >/dev/null || true)
[ -z "$warnings" ] || fail "the manual page has warnings: $warnings"

step "the unit's hardening (systemd-analyze security, offline)"
exposure=$(systemd-analyze security --offline=yes "$work/deb$unit" 2>/dev/null | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
echo "exposure: $exposure"
[ -n "$exposure" ] || fail "systemd-analyze security printed no exposure"
awk -v e="$exposure" 'BEGIN { exit !(e < 9.6) }' || fail "exposure $exposure is not below 9.6"

step "RPM: header, scripts, dependencies"
rpm -qip "$rpmfile"
[ "$(rpm -qp --qf '%{NAME} %{VERSION}' "$rpmfile")" = "$pkg $version" ] || fail "RPM name or version"
scripts=$(rpm -qp --scripts "$rpmfile")
echo "$scripts" | grep -E '^(postinstall|preuninstall|postuninstall) scriptlet'
for s in "postinstall scriptlet" "preuninstall scriptlet" "postuninstall scriptlet"; do
  grep -q "^$s" <<<"$scripts" || fail "the RPM has no $s"
done
# The very scripts of the .deb, bodies and all.
for s in postinst prerm postrm; do
  body=$(sed -n '2,$p' "packaging/scripts/$s" | grep -v '^#' | grep -v '^$' | head -3)
  while IFS= read -r line; do
    grep -qF -- "$line" <<<"$scripts" || fail "the RPM's scripts lack the line of $s: $line"
  done <<<"$body"
done
requires=$(rpm -qp --requires "$rpmfile")
echo "$requires"
grep -qx 'procps-ng' <<<"$requires" || fail "the RPM does not require procps-ng"
grep -q '^libc.so.6' <<<"$requires" || fail "the RPM's shared library requirements are missing"
grep -q '^/bin/sh' <<<"$requires" || fail "the RPM's scripts do not require /bin/sh"
rpm -qpl "$rpmfile"
for d in /usr /usr/sbin /usr/lib/systemd/system /usr/share/man/man8; do
  if rpm -qpl "$rpmfile" | grep -qx "$d"; then fail "the RPM claims the system directory $d"; fi
done

step "RPM: files unpacked into a scratch root, the same as the .deb's"
mkdir -p "$work/rpm"
rpmabs=$(realpath "$rpmfile")
(cd "$work/rpm" && rpm2cpio "$rpmabs" | cpio -idm --quiet)
for f in "$unit" "$man" "$doc/README.md" "$doc/copyright" "$doc/changelog.gz"; do
  [ -f "$work/rpm$f" ] || fail "$f missing from the RPM"
  cmp -s "$work/rpm$f" "$work/deb$f" || fail "$f differs between the RPM and the .deb"
done
# rpmbuild strips one section more than dpkg-deb: the same build by its build ID.
build_id() { readelf -n "$1" | sed -n 's/.*Build ID: //p'; }
[ -x "$work/rpm$bin" ] || fail "$bin missing from the RPM, or not executable"
[ -n "$(build_id "$work/deb$bin")" ] && [ "$(build_id "$work/rpm$bin")" = "$(build_id "$work/deb$bin")" ] \
  || fail "$bin is not the same build in the RPM and the .deb"
if find "$work/rpm" -path "$work/rpm/etc*" -o -path "$work/rpm/var*" | grep -q .; then
  fail "the RPM ships files under /etc or /var"
fi

step "cmake --install under another prefix"
DESTDIR="$work/stage" cmake --install "$build" --prefix /usr/local >/dev/null
grep -qxF "ExecStart=/usr/local/sbin/$pkg \$VX_OPTS" "$work/stage/usr/local/lib/systemd/system/$pkg.service" \
  || fail "the unit installed under /usr/local does not start /usr/local/sbin/$pkg"
[ -x "$work/stage/usr/local/sbin/$pkg" ] || fail "binary not installed under /usr/local/sbin"
[ -f "$work/stage/usr/local/share/man/man8/$pkg.8.gz" ] || fail "manual page not installed under /usr/local"
[ -d "$work/stage/var/lib/vantrixo" ] || fail "cmake --install did not make /var/lib/vantrixo"

step "install, with a report-only roll-out prepared beforehand"
printf '# Written before installing: the first start only reports.\nVX_OPTS=-report-only\n' >"$options"
if ! dpkg -i "$deb"; then
  DEBIAN_FRONTEND=noninteractive apt-get -f install -y --no-install-recommends
fi
[ "$(pkg_state)" = installed ] || fail "state after install: $(pkg_state)"
for f in "$bin" "$unit" "$man" "$doc/copyright" "$doc/changelog.gz"; do [ -e "$f" ] || fail "$f not installed"; done
[ -d /var/lib/vantrixo ] || fail "postinst did not make /var/lib/vantrixo"
touch /var/lib/vantrixo/.vx-package-test
[ "$(cat "$options")" = "$(printf '# Written before installing: the first start only reports.\nVX_OPTS=-report-only')" ] \
  || fail "the installation changed $options"

if command -v systemd-analyze >/dev/null; then
  step "systemd-analyze verify"
  systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
else
  step "systemd-analyze not found: unit check skipped"
fi

# The unit's command line as systemd builds it: its EnvironmentFile= lines in
# order (a missing "-" file skipped, later ones winning), then ExecStart= with
# $VX_OPTS split into words. Run in a private mount namespace whose /etc,
# /var, /run and /tmp changes stay in a state directory, until its mode line
# is logged (without the main agent's files the start then ends by itself).
unit_start() { # state-dir
  local state=$1 envfile line cmd
  local VX_OPTS=""
  while IFS= read -r envfile; do
    envfile=${envfile#-}
    [ -r "$envfile" ] || continue
    while IFS= read -r line; do
      case "$line" in VX_OPTS=*) VX_OPTS=${line#VX_OPTS=} ;; esac
    done <"$envfile"
  done < <(sed -n 's/^EnvironmentFile=//p' "$unit")
  cmd=$(sed -n 's/^ExecStart=//p' "$unit")
  cmd=${cmd//\$VX_OPTS/$VX_OPTS}
  mkdir -p "$state/var-upper/lib/vantrixo"
  echo "   $cmd" >&2
  local log="$state/var-upper/log/vantrixo-process-analysis/process_analysis.log" pid i
  # shellcheck disable=SC2086 # the command line is split into words, as systemd does
  unshare -m --propagation private sh "$src/tests/support/ns_exec.sh" "$state" -- $cmd >"$state/out" 2>&1 &
  pid=$!
  for i in $(seq 1 300); do
    grep -q 'Mode: ' "$log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  grep -m1 'Mode: ' "$log" 2>/dev/null || cat "$state/out" >&2
}

step "start as the unit does: the option file makes it report-only"
mode=$(unit_start "$work/run1")
echo "$mode"
grep -q 'Mode: report-only (the -report-only option)' <<<"$mode" || fail "the unit's start is not report-only: $mode"

step "start as the unit does: a pre-seeded main.json makes it report-only too"
rm -f "$options"
mkdir -p "$work/run2/var-upper/lib/vantrixo"
printf '{"apiUrl": "https://api.vantrixo.com", "etcDir": "/etc/vantrixo", "varDir": "/var/lib/vantrixo", "reportOnly": true}' \
  >"$work/run2/var-upper/lib/vantrixo/main.json"
mode=$(unit_start "$work/run2")
echo "$mode"
grep -q 'Mode: report-only ("reportOnly" in main.json)' <<<"$mode" || fail "main.json's reportOnly is not honoured: $mode"
mode=$(unit_start "$work/run3")
grep -q 'Mode: enforcing' <<<"$mode" || fail "without either, the start is not enforcing: $mode"
printf 'VX_OPTS=-report-only\n' >"$options"

step "run"
out=$("$bin" -version)
echo "$out"
[ "$out" = "Version: $version" ] || fail "-version printed: $out"

step "upgrade to a newer version of the same package"
newer="$version+pkgtest1"
dpkg-deb -R "$deb" "$work/newer"
sed -i "s/^Version: .*/Version: $newer/" "$work/newer/DEBIAN/control"
dpkg-deb -b "$work/newer" "$work/newer.deb" >/dev/null
dpkg -i "$work/newer.deb"
[ "$(pkg_state)" = installed ] || fail "state after the upgrade: $(pkg_state)"
[ "$(dpkg-query -W -f='${Version}' "$pkg")" = "$newer" ] || fail "version after the upgrade"
[ -x "$bin" ] && [ -f "$unit" ] || fail "files missing after the upgrade"
[ -e /var/lib/vantrixo/.vx-package-test ] || fail "the upgrade touched /var/lib/vantrixo"
[ -f "$options" ] || fail "the upgrade removed $options"

step "remove"
dpkg -r "$pkg"
[ ! -e "$bin" ] || fail "$bin left after remove"
[ ! -e "$unit" ] || fail "$unit left after remove"

step "purge"
dpkg -P "$pkg"
if dpkg -L "$pkg" >/dev/null 2>&1; then fail "dpkg -L still knows $pkg"; fi
[ "$(pkg_state)" = not-installed ] || fail "state after purge: $(pkg_state)"
for p in "$bin" "$unit" "$man" "$doc" /var/log/vantrixo-process-analysis /var/run/vantrixo-process-analysis.pid \
         /tmp/vx_running_codes "/etc/systemd/system/multi-user.target.wants/$pkg.service"; do
  [ ! -e "$p" ] || fail "$p left after purge"
done
[ -d /var/lib/vantrixo ] || fail "purge removed /var/lib/vantrixo"
# The administrator's option file is not the package's.
[ -f "$options" ] || fail "purge removed $options"
