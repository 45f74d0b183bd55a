#!/usr/bin/env bash
# The floor of a relayed round trip on this machine: build/bench/relay_floor's raw TCP echo (one
# hop) against the same bytes handed to a process of the connection's own and back (the shape of
# the service's relay, with no framing, cipher or JSON), in one run, with the yardstick's
# workloads and pinning (servers and their processes on CPU 0, the client on CPU 1).
#
#   bash bench/relay_floor.sh [BUILD_DIR]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
B=$(cd "${1:-$root/build}" && pwd)
F="$B/bench/relay_floor"
[ -x "$F" ] || { echo "missing $F (build first: bash tools/build.sh)" >&2; exit 2; }
PIDS=()
trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done' EXIT
start() {  # start MODE: prints the port
  local log
  log=$(mktemp)
  taskset -c 0 "$F" server --mode "$1" >"$log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 1 50); do grep -q listening "$log" && break; sleep 0.1; done
  sed -n 's/.*port=\([0-9]*\).*/\1/p' "$log"
  rm -f "$log"
}
ECHO=$(start echo)
PROCESS=$(start process)
printf '%-22s %12s %12s %10s %10s\n' workload echo_rt/s process_rt/s ratio "p50 us"
for wl in "1 20000 200 500" "50 1000 200 20" "1 2000 65536 50"; do
  read -r conns requests size warmup <<<"$wl"
  args=(--conns "$conns" --requests "$requests" --size "$size" --warmup "$warmup")
  e=$(taskset -c 1 "$F" client --port "$ECHO" "${args[@]}")
  p=$(taskset -c 1 "$F" client --port "$PROCESS" "${args[@]}")
  er=$(sed -n 's/.*rt_per_s=\([0-9.]*\).*/\1/p' <<<"$e"); pr=$(sed -n 's/.*rt_per_s=\([0-9.]*\).*/\1/p' <<<"$p")
  ep=$(sed -n 's/.*p50_us=\([0-9.]*\).*/\1/p' <<<"$e"); pp=$(sed -n 's/.*p50_us=\([0-9.]*\).*/\1/p' <<<"$p")
  printf '%-22s %12s %12s %10s %10s\n' "${conns} x ${size} B" "$er" "$pr" \
    "$(awk -v a="$pr" -v b="$er" 'BEGIN { if (b > 0) printf "%.2f", a / b }')" "$ep / $pp"
done
