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
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
