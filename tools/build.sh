#!/usr/bin/env bash
# Configures and builds into build/ (or $1): everything, or only the targets named with
# --target NAME (repeatable). Other arguments go to cmake's configure step.
#   bash tools/build.sh build -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
#   bash tools/build.sh build --target quillon --target example_agent
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
shift || true
targets=()
configure=()
while [ $# -gt 0 ]; do
  case "$1" in
    --target)
      [ $# -ge 2 ] || { echo "build.sh: --target needs a name" >&2; exit 2; }
      targets+=("$2")
      shift 2 ;;
    *)
      configure+=("$1")
      shift ;;
  esac
done
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${configure[@]+"${configure[@]}"} >/dev/null
cmake --build "$dir" -j "$(nproc)" ${targets[@]+--target "${targets[@]}"}
