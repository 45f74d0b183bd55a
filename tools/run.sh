#!/usr/bin/env bash
# Installs what the service needs, builds the service and the example agent (only what the demo
# uses: the tests and benchmarks are built by tools/test.sh), lays out a demo installation in
# build/demo and runs the service there in the foreground (QUILLON_SERVICE=1). The demo page is
# served at http://127.0.0.1:8080/, the one origin the demo's quillon.ini allows; open it in a
# browser of the desktop session. Ctrl-C stops both.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
"$root/tools/build.sh" "$root/build" --target quillon --target example_agent

demo="$root/build/demo"
mkdir -p "$demo/Quillon" "$demo/INKVAN" "$demo/VELLUMO" "$demo/KXLUM" "$demo/AppData/OrvixSolutions/Dump"
chmod 0755 "$demo" "$demo"/*
install -m 0755 "$root/build/quillon" "$demo/Quillon/quillon"
# The products' agent programs: the example agent stands in for each.
install -m 0755 "$root/build/examples/example_agent" "$demo/INKVAN/Inkvane.exe"
install -m 0755 "$root/build/examples/example_agent" "$demo/VELLUMO/Vellumo.exe"
install -m 0755 "$root/build/examples/example_agent" "$demo/KXLUM/KX_LumAgent.exe"
# The maker's updater is not part of this system: the demo's stand-in reports the product ready.
printf '#!/bin/sh\nexit 0\n' > "$demo/Quillon/Patchwell.exe"
chmod 0755 "$demo/Quillon/Patchwell.exe"
# The pipes live inside the demo, so the run needs nothing under /run. The built-in defaults allow
# no page: the demo allows its own page's origin, which only a demo on a one-user desktop may do
# (any local user could serve a page on that port).
printf '[Quillon]\nAllowedOrigins=http://127.0.0.1:8080, http://localhost:8080\nPipeDir=%s\n' "$demo/pipe" \
  > "$demo/Quillon/quillon.ini"
[ -f "$demo/AppData/OrvixSolutions/Dump/set_log.ini" ] ||
  printf '[PQuillon]\nUSE_LOG=ON\n' > "$demo/AppData/OrvixSolutions/Dump/set_log.ini"

python3 -m http.server 8080 --bind 127.0.0.1 --directory "$root/examples/demo" >/dev/null 2>&1 &
page=$!
trap 'kill $page 2>/dev/null || true' EXIT
echo "quillon: serving from $demo/Quillon; demo page http://127.0.0.1:8080/; logs in $demo/AppData/OrvixSolutions/Dump"
AppData="$demo/AppData" QUILLON_SERVICE=1 "$demo/Quillon/quillon"
