#!/usr/bin/env bash
# Installs what the tests need, builds once (Linux into build/, the Windows test program into
# build-win/, which the ctest windows_tests_under_wine runs under Wine), and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
"$root/tools/build.sh" "$root/build"
"$root/tools/build-windows.sh" "$root/build-win"
cd "$root/build"
ctest --output-on-failure -j "$(nproc)" --timeout 600
