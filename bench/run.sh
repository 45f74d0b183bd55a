#!/usr/bin/env bash
# Builds (tools/build.sh) and runs the benchmarks: the micro-benchmarks, then the load run of the
# whole service over ws:// and over wss://. Arguments go to the load run (--connections,
# --requests, --payload, --timeout). Needs the service's ports on 127.0.0.1 free.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
bash "$root/tools/build.sh" "$build"

echo "== micro-benchmarks (quillon_bench)"
"$build/bench/quillon_bench" --benchmark_min_time=0.5

for scheme in ws wss; do
  echo
  echo "== load run over $scheme (bench/load_bench.py)"
  tls=()
  [ "$scheme" = wss ] && tls=(--tls)
  /usr/bin/python3 "$root/bench/load_bench.py" --build "$build" "${tls[@]}" "$@"
done
