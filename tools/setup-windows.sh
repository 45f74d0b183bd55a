#!/usr/bin/env bash
# Installs what the Windows build needs on Debian 12, by package name: the mingw-w64 cross
# compilers with POSIX threads (std::thread and std::mutex need them), Wine to run the tests, and
# what cross-building the dependencies from Debian's source packages takes (dpkg-source, perl for
# OpenSSL's Configure, cmake, make, the native googletest sources), and NSIS, which makes the
# Windows installer (tools/package.sh). Safe to run again.
set -euo pipefail
PACKAGES=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools
  wine wine64
  cmake make perl pkg-config dpkg-dev xz-utils ca-certificates
  googletest
  iproute2 util-linux
  nsis
)
bash "$(dirname "$0")/apt-install.sh" "${PACKAGES[@]}"
