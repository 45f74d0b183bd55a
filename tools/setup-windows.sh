#!/usr/bin/env bash
# Installs what the Windows build needs on Debian 12, by package name: the mingw-w64 cross
# compilers with POSIX threads (std::thread and std::mutex need them), Wine to run the tests, and
# what cross-building the dependencies from Debian's source packages takes (dpkg-source, perl for
# OpenSSL's Configure, cmake, make, the native googletest sources). Safe to run again.
set -euo pipefail
PACKAGES=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools
  wine wine64
  cmake make perl pkg-config dpkg-dev xz-utils ca-certificates
  googletest
  iproute2 util-linux
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  # Another apt run may hold the lock for a while (a fresh CI machine installing in parallel).
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    if $SUDO apt-get update -qq && \
       DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
      break
    fi
    [ "$attempt" -lt 10 ] || { echo "setup-windows: apt-get failed" >&2; exit 1; }
    echo "setup-windows: apt-get failed (lock held?), retrying in 15 s" >&2
    sleep 15
  done
fi
