#!/usr/bin/env bash
# Builds the release: bash tools/package.sh [BUILD_DIR [CMAKE_ARGS...]]. Into BUILD_DIR/package/
# (default build/package/) go the Debian package quillon_<version>_<arch>.deb, the Windows installer
# quillon-<version>-setup.exe and SHA256SUMS, the checksums of both. The version is the one in
# VERSION at the top of the tree (or -DQUILLON_PACKAGE_VERSION=...).
# Install the .deb with: sudo apt install ./build/package/quillon_*.deb; the installer's silent
# switch is /S (README.md, "Windows: silent install and removal").
# Extra arguments go to the Linux build's cmake. The Windows programs are built by
# tools/build-windows.sh in QUILLON_WIN_BUILD_DIR (default build-win/ of the tree), whose
# cross-built libraries are made once and kept there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(realpath -m "${1:-$root/build}")
shift || true
win=$(realpath -m "${QUILLON_WIN_BUILD_DIR:-$root/build-win}")
"$root/tools/setup.sh"
[ -f "$dir/CMakeCache.txt" ] || cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake -S "$root" -B "$dir" "$@" -DQUILLON_WIN_BUILD_DIR="$win" >/dev/null
targets=(quillon quillon_package_files)
# The whole list is read before it is searched: a grep that stops at the first match would end the
# writer with SIGPIPE, which pipefail turns into "no rootplant".
help=$(cmake --build "$dir" --target help)
if grep -qw rootplant <<<"$help"; then targets+=(rootplant); fi
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"
(cd "$dir" && cpack --config CPackConfig.cmake -G DEB)

# The Windows programs (only the two the installer holds), then the installer.
QUILLON_WIN_TARGETS="quillon rootplant" bash "$root/tools/build-windows.sh" "$win"
cmake --build "$dir" --target quillon_windows_installer

version=$(sed -n 's/^QUILLON_RELEASE_VERSION=//p' "$dir/packaging/release-version")
cd "$dir/package"
artifacts=(quillon_"$version"_*.deb "quillon-$version-setup.exe")
sha256sum "${artifacts[@]}" >SHA256SUMS
ls -1 "$dir/package/${artifacts[0]}" "$dir/package/${artifacts[1]}" "$dir/package/SHA256SUMS"
