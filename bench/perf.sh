#!/usr/bin/env bash
# Measures the whole service with the native client (build/bench/wsbench) and prints a table.
#
#   unshare -n bash -c 'ip link set lo up; bash bench/perf.sh [BUILD_DIR]'
#
# Lays out an installation of the build in a temporary folder (the example agent as the products'
# agent programs, an updater that exits 0, logging off, a stand-in browser process named "chrome"),
# starts the service in the foreground and runs, over ws:// and wss://:
#   hop    a request the dispatcher answers itself (unknown product: the 8196 reply)
#   relay  StartAgent once per connection (untimed), then requests relayed to the example agent
#          over its pipe and echoed back
# each with 1 connection x 200 B, 50 connections x 200 B and 1 connection x 64 KiB; then
# "connect" (a new connection, TLS, upgrade and one request, one after another) and "idle"
# (IDLE connections open at once, each after one request, with the service's resident memory).
# Needs the service's ports free: run it in a network namespace of its own as above (as root).
# Knobs: SCALE=N (N times the requests), IDLE=N (default 1000), PIN=0 (by default the service
# runs on CPU 0 and the client on CPU 1), PARTS="rows idle" (the default: both parts).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
B=$(cd "${1:-$root/build}" && pwd)
. "$root/bench/layout.sh"
SCALE=${SCALE:-1}
IDLE=${IDLE:-1000}
PIN=${PIN:-1}
PARTS=${PARTS:-rows idle}
EXE="$B/quillon"; AGENT="$B/examples/example_agent"; CLIENT="$B/bench/wsbench"
for f in "$EXE" "$AGENT" "$CLIENT"; do
  [ -x "$f" ] || { echo "missing $f (build first: bash tools/build.sh)" >&2; exit 2; }
done
ulimit -n 65536 2>/dev/null || ulimit -n 8192 2>/dev/null || true

# The process lookups see every process of the machine: while this runs, no test may have a
# stand-in browser or updater of its own (the tests hold the same locks).
exec 8>/tmp/quillon-test-browser.lock 9>/tmp/quillon-test-updater.lock
flock 8; flock 9
T=$(mktemp -d /tmp/quillon-perf.XXXXXX)
Q=""; BROWSER=""
cleanup() {
  [ -n "$Q" ] && kill -TERM "$Q" 2>/dev/null && wait "$Q" 2>/dev/null
  [ -n "$BROWSER" ] && kill "$BROWSER" 2>/dev/null && wait "$BROWSER" 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT

lay_out_installation "$T" "$EXE" "$AGENT"
BROWSER=$LAYOUT_BROWSER
write_request "$T/hop-200.json" 200 NOPRODUCT Echo
write_request "$T/hop-64k.json" 65536 NOPRODUCT Echo
write_request "$T/relay-200.json" 200 ZQHTML_DEFAULT Echo
write_request "$T/relay-64k.json" 65536 ZQHTML_DEFAULT Echo
write_setup_request "$T/setup.json"

AppData="$T/AppData" QUILLON_SERVICE=1 "$T/Quillon/quillon" >"$T/quillon.out" 2>&1 & Q=$!
for _ in $(seq 1 100); do (exec 3<>/dev/tcp/127.0.0.1/52075) 2>/dev/null && break; sleep 0.1; done
SERVICE_PIN=(); CLIENT_PIN=()
if [ "$PIN" = 1 ] && [ "$(nproc)" -ge 2 ]; then
  taskset -a -p -c 0 "$Q" >/dev/null 2>&1 && CLIENT_PIN=(taskset -c 1)
fi

ticks() { sed 's/^.*) //' "/proc/$Q/stat" | awk '{ print $12 + $13 }'; }
rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$Q/status"; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }
HZ=$(getconf CLK_TCK)
printf '%-6s %-3s %-10s %9s %-6s %9s %9s %7s %10s\n' what tr workload rate unit p50_us p99_us errors svc_us/op
failed=0
# measure WHAT TR WORKLOAD ARGS...: one client run, one table row.
measure() {
  local what=$1 tr=$2 wl=$3; shift 3
  local tls=(); local port=51631
  [ "$tr" = wss ] && { tls=(--tls); port=52075; }
  local t0 t1 out line rate unit
  t0=$(ticks)
  out=$(timeout 600 "${CLIENT_PIN[@]}" "$CLIENT" --port "$port" "${tls[@]}" "$@" 2>&1)
  local rc=$?
  t1=$(ticks)
  line=$(grep '^wsbench ' <<<"$out" | tail -1)
  rate=$(field rt_per_s "$line"); unit=rt/s
  [ -z "$rate" ] && { rate=$(field conn_per_s "$line"); unit=conn/s; }
  local err; err=$(field errors "$line")
  [ "$rc" = 0 ] || { failed=1; err="${err:-?}!rc$rc"; }
  printf '%-6s %-3s %-10s %9s %-6s %9s %9s %7s %10s\n' "$what" "$tr" "$wl" "${rate:-0}" "$unit" \
    "$(field p50_us "$line")" "$(field p99_us "$line")" "$err" \
    "$(awk -v a="$t0" -v b="$t1" -v n="$(field ops "$line")" -v hz="$HZ" \
       'BEGIN { if (n > 0) printf "%.1f", (b - a) * 1e6 / hz / n; else print "-" }')"
}

N1=$((5000 * SCALE)); N50=$((200 * SCALE)); NBIG=$((500 * SCALE)); NCONN=$((300 * SCALE))
[[ " $PARTS " == *" rows "* ]] && for tr in ws wss; do
  measure hop "$tr" 1x200B --message-file "$T/hop-200.json" --requests "$N1" --warmup 200
  measure hop "$tr" 50x200B --message-file "$T/hop-200.json" --conns 50 --requests "$N50" --warmup 20
  measure hop "$tr" 1x64KiB --message-file "$T/hop-64k.json" --requests "$NBIG" --warmup 20
  relay=(--setup-message-file "$T/setup.json")
  measure relay "$tr" 1x200B --message-file "$T/relay-200.json" "${relay[@]}" --requests "$N1" --warmup 200
  measure relay "$tr" 50x200B --message-file "$T/relay-200.json" "${relay[@]}" --conns 50 --requests "$N50" --warmup 20
  measure relay "$tr" 1x64KiB --message-file "$T/relay-64k.json" "${relay[@]}" --requests "$NBIG" --warmup 20
  measure hop "$tr" connect --message-file "$T/hop-200.json" --handshakes "$NCONN"
done

# idle: IDLE connections held at once; resident memory of the service before and while held.
[[ " $PARTS " == *" idle "* ]] && for tr in ws wss; do
  tls=(); port=51631
  [ "$tr" = wss ] && { tls=(--tls); port=52075; }
  sleep 1  # the connections of the rows above are gone
  before=$(rss_kb)
  "${CLIENT_PIN[@]}" "$CLIENT" --port "$port" "${tls[@]}" --message-file "$T/hop-200.json" --conns "$IDLE" \
    --hold-ms 2000 >"$T/idle.out" 2>&1 & C=$!
  for _ in $(seq 1 1200); do grep -q '^held' "$T/idle.out" && break; kill -0 $C 2>/dev/null || break; sleep 0.1; done
  held=$(rss_kb); threads=$(ls "/proc/$Q/task" | wc -l)
  wait $C; rc=$?
  [ "$rc" = 0 ] || { failed=1; grep -v '^held' "$T/idle.out" | sort | uniq -c | head -5 >&2; }
  line=$(grep '^held' "$T/idle.out")
  echo "idle   $tr $line rss_before_kb=$before rss_held_kb=$held threads=$threads" \
       "per_conn_kb=$(awk -v a="$before" -v b="$held" -v n="$IDLE" 'BEGIN { printf "%.1f", (b - a) / n }')"
done
exit $failed
