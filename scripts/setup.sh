#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent; run as root. Stops no service: the tests start their own
# redis-server on private sockets (no TCP port), so a redis-server the host
# runs, which often serves its sites, is never touched. A redis-server this
# script installs itself is not started by the installation.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config clang clang-19 libclang-rt-19-dev lld lld-19 clang-format-19 clang-tidy-19
  libgtest-dev libgmock-dev libbenchmark-dev
  libre2-dev nlohmann-json3-dev libcurl4-openssl-dev libhiredis-dev
  libsqlite3-dev sqlite3 libssl-dev zlib1g-dev
  libgoogle-glog-dev libgflags-dev libfmt-dev libcpp-httplib-dev
  libbpf-dev libelf-dev bpftool
  python3-prometheus-client
  redis-server php-cli auditd audispd-plugins sudo procps psmisc util-linux ca-certificates strace
  # The package test: the RPM built beside the .deb, and its inspection.
  rpm rpm2cpio cpio
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  # A redis-server installed here is only a program for the tests: its
  # installation must not start a server on the host. invoke-rc.d and
  # deb-systemd-invoke ask policy-rc.d first; one that the host already has
  # is left to decide.
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [[ " ${missing[*]} " == *" redis-server "* ]] && [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# Written by scripts/setup.sh for the length of one apt-get run.\n[ "$1" = redis-server ] && exit 101\nexit 0\n' >"$policy"
    chmod 755 "$policy"
    own_policy=1
    trap 'rm -f "$policy"' EXIT
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if [ "$own_policy" = 1 ]; then
    rm -f "$policy"
    trap - EXIT
  fi
fi
echo "setup: all packages present"
