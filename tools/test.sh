#!/usr/bin/env bash
# Installs what the tests need, builds once (Linux into build/, quillon.exe and the Windows test
# program into build-win/, which the windows_* ctests run under Wine), and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
"$root/tools/build.sh" "$root/build"
"$root/tools/build-windows.sh" "$root/build-win"
# The Node.js WebSocket client of the end-to-end tests, fetched here (the tests may run without a
# network, in a namespace of their own).
node_dir="$root/build/node-e2e"
if [ ! -d "$node_dir/node_modules/ws" ]; then
  mkdir -p "$node_dir"
  cp "$root/tests/node/package.json" "$root/tests/node/client.js" "$node_dir/"
  (cd "$node_dir" && npm install --no-audit --no-fund --silent)
fi
cd "$root/build"
ctest --output-on-failure -j "$(nproc)" --timeout 600
