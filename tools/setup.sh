#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, by package name. Safe to run again.
set -euo pipefail
PACKAGES=(
  build-essential cmake pkg-config clang libclang-rt-14-dev
  libjsoncpp-dev libsimdjson-dev libssl-dev openssl libsystemd-dev libgtest-dev libgmock-dev libbenchmark-dev
  libnss3-dev libnss3-tools
  python3 python3-websockets chromium firefox-esr
  dpkg-dev lintian systemd
  g++-mingw-w64-x86-64-posix wine wine64
  debootstrap systemd-container
)
# Node.js may come from another package set that already carries npm; add Debian's only when absent.
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)
bash "$(dirname "$0")/apt-install.sh" "${PACKAGES[@]}"
