#!/usr/bin/env bash
# Builds the Debian package: bash tools/package.sh [BUILD_DIR]. The .deb lands in BUILD_DIR/package/
# (default build/package/). Install it with: sudo apt install ./build/package/quillon_*.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
"$root/tools/setup.sh"
[ -f "$dir/CMakeCache.txt" ] || cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake -S "$root" -B "$dir" >/dev/null
targets=(quillon quillon_package_files)
cmake --build "$dir" --target help | grep -qw rootplant && targets+=(rootplant)
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"
cd "$dir"
cpack --config CPackConfig.cmake -G DEB
ls -1 "$dir"/package/*.deb
