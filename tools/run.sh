#!/usr/bin/env bash
# Installs what the service needs, builds it, lays out a demo installation in build/demo and runs
# the service there in the foreground on its embedded defaults. Ctrl-C stops it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
"$root/tools/build.sh" "$root/build"
demo="$root/build/demo"
mkdir -p "$demo/Quillon" "$demo/AppData/OrvixSolutions/Dump"
cp "$root/build/quillon" "$demo/Quillon/quillon"
[ -f "$demo/AppData/OrvixSolutions/Dump/set_log.ini" ] || printf '[PQuillon]\nUSE_LOG=ON\n' > "$demo/AppData/OrvixSolutions/Dump/set_log.ini"
echo "quillon: serving from $demo/Quillon; logs in $demo/AppData/OrvixSolutions/Dump"
export AppData="$demo/AppData"
exec env QUILLON_SERVICE=1 "$demo/Quillon/quillon"
