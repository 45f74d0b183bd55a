#!/usr/bin/env bash
# Builds the Debian package the way an administrator's first run does: tools/package.sh into a
# build folder made afresh. Then, from the same tree, a second package with a higher version, for
# the upgrade tests. Usage: build_packages.sh SOURCE_DIR OUT_DIR [CMAKE_ARGS...]
#   OUT_DIR/current/quillon_<version>_<arch>.deb   the package as built
#   OUT_DIR/next/quillon_<version>+1_<arch>.deb    the same with a higher version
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
cp "${debs[0]}" "$out/current/"
version=$(dpkg-deb -f "${debs[0]}" Version)

rm -f "$build"/package/*.deb
bash "$source/tools/package.sh" "$build" "$@" "-DQUILLON_PACKAGE_VERSION=$version+1"
cp "$build"/package/*.deb "$out/next/"
ls -1 "$out/current" "$out/next"
