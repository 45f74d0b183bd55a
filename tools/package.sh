#!/usr/bin/env bash
# Builds the Debian package: bash tools/package.sh [BUILD_DIR [CMAKE_ARGS...]]. The .deb lands in
# BUILD_DIR/package/ (default build/package/). Install it with: sudo apt install ./build/package/quillon_*.deb
# Extra arguments go to cmake, e.g. -DQUILLON_PACKAGE_VERSION=1.0.1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(realpath -m "${1:-$root/build}")
shift || true
"$root/tools/setup.sh"
[ -f "$dir/CMakeCache.txt" ] || cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake -S "$root" -B "$dir" "$@" >/dev/null
targets=(quillon quillon_package_files)
# The whole list is read before it is searched: a grep that stops at the first match would end the
# writer with SIGPIPE, which pipefail turns into "no rootplant".
help=$(cmake --build "$dir" --target help)
if grep -qw rootplant <<<"$help"; then targets+=(rootplant); fi
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"
cd "$dir"
cpack --config CPackConfig.cmake -G DEB
ls -1 "$dir"/package/*.deb
