#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent; run as root.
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
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# Package post-install scripts may start services; the tests start their own.
systemctl stop redis-server >/dev/null 2>&1 || service redis-server stop >/dev/null 2>&1 || true
echo "setup: all packages present"
