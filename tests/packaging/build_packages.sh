#!/usr/bin/env bash
# Builds the packages the way an administrator's first run does: tools/package.sh into a build
# folder made afresh. Then, from the same tree, a second release with a higher version, for the
# upgrade tests. Usage: build_packages.sh SOURCE_DIR OUT_DIR [CMAKE_ARGS...]
#   OUT_DIR/current/quillon_<version>_<arch>.deb   the package as built
#   OUT_DIR/current/quillon-<version>-setup.exe    the Windows installer
#   OUT_DIR/current/SHA256SUMS                     their checksums
#   OUT_DIR/next/...                               the same with the version <version>+1
set -euo pipefail
source=$1
out=$2
shift 2
rm -rf "$out"
mkdir -p "$out/current" "$out/next"
build="$out/build"

bash "$source/tools/package.sh" "$build" "$@"
debs=("$build"/package/*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "expected one package, found: ${debs[*]}" >&2; exit 1; }
version=$(dpkg-deb -f "${debs[0]}" Version)
cp "${debs[0]}" "$build/package/quillon-$version-setup.exe" "$build/package/SHA256SUMS" "$out/current/"

rm -f "$build"/package/*.deb "$build"/package/*.exe "$build"/package/SHA256SUMS
bash "$source/tools/package.sh" "$build" "$@" "-DQUILLON_PACKAGE_VERSION=$version+1"
cp "$build"/package/*.deb "$build/package/quillon-$version+1-setup.exe" "$build/package/SHA256SUMS" "$out/next/"
ls -1 "$out/current" "$out/next"
