#!/usr/bin/env bash
# One workload against the service, with the service and its agent programs on CPU 0 and the
# client on CPU 1 (as the yardstick pins them), and where their time goes:
#
#   unshare -n bash -c 'ip link set lo up; bash bench/profile.sh MODE SIZE CONNS REQUESTS [BUILD_DIR]'
#
#   MODE  cpu    the client's line and the CPU time of the service and of its agent programs (the
#                service's rusage with its reaped children) per request, setup included
#         perf   the same, recorded by `perf record -a -C 0` (every process on CPU 0) into
#                build/profile.data; read it with `perf report -i build/profile.data --sort comm,dso,sym`
#   SIZE CONNS REQUESTS  request size in bytes, connections, timed requests per connection
# Requests are relayed to the example agent (StartAgent once per connection, untimed); HOP=1 sends
# them to an unknown product instead, which the dispatcher answers itself. TLS=1 uses wss://.
# Needs the service's ports free (run it in a network namespace of its own, as root), the
# yardstick's client (PERF_BUILD, default ../shared/perf/build: wsload) and, for perf, linux-perf.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:?usage: profile.sh cpu|perf SIZE CONNS REQUESTS [BUILD_DIR]}
size=${2:?size}; conns=${3:?connections}; requests=${4:?requests}
B=$(cd "${5:-$root/build}" && pwd)
. "$root/bench/layout.sh"
W="${PERF_BUILD:-$root/../shared/perf/build}/wsload"
for f in "$B/quillon" "$B/examples/example_agent" "$W"; do
  [ -x "$f" ] || { echo "missing $f" >&2; exit 2; }
done

exec 8>/tmp/quillon-test-browser.lock 9>/tmp/quillon-test-updater.lock
flock 8; flock 9
T=$(mktemp -d /tmp/quillon-profile.XXXXXX)
timer="" ; browser=""
cleanup() {
  [ -n "$timer" ] && pkill -TERM -P "$timer" 2>/dev/null && wait "$timer" 2>/dev/null
  [ -n "$browser" ] && kill "$browser" 2>/dev/null && wait "$browser" 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT

lay_out_installation "$T" "$B/quillon" "$B/examples/example_agent"
browser=$LAYOUT_BROWSER
product=ZQHTML_DEFAULT
[ -n "${HOP:-}" ] && product=NOPRODUCT
write_request "$T/request.json" "$size" "$product" Echo
write_setup_request "$T/setup.json"

# The service's rusage, its reaped agent programs included, is written when it ends.
AppData="$T/AppData" QUILLON_SERVICE=1 taskset -c 0 /usr/bin/time -f '%U %S' -o "$T/cpu.txt" \
  "$T/Quillon/quillon" >"$T/quillon.out" 2>&1 &
timer=$!
for _ in $(seq 1 100); do (exec 3<>/dev/tcp/127.0.0.1/52075) 2>/dev/null && break; sleep 0.1; done

client=(taskset -c 1 "$W" --origin https://localhost --message-file "$T/request.json"
        --conns "$conns" --requests "$requests" --warmup 20 --timeout 300)
if [ -n "${TLS:-}" ]; then client+=(--url wss://127.0.0.1:52075/ --insecure); else client+=(--url ws://127.0.0.1:51631/); fi
[ -z "${HOP:-}" ] && client+=(--setup-message-file "$T/setup.json")
case "$mode" in
  cpu) "${client[@]}" | grep 'mode=' ;;
  perf) perf record -o "$B/profile.data" -a -C 0 -F 4000 -- "${client[@]}" 2>/dev/null | grep 'mode=' ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
pkill -TERM -P "$timer"
wait "$timer"
timer=""
awk -v n="$((conns * (requests + 20)))" '{ printf "service and agents: %.1f us of CPU per request\n", ($1 + $2) * 1e6 / n }' "$T/cpu.txt"
