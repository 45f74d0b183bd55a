#!/usr/bin/env bash
# The pipe cipher against OpenSSL's own speed, in one run on one core: `openssl speed` enciphers
# and deciphers AES-256-CBC in 64 KiB blocks, and quillon_bench runs the pipe's use of it on a
# 64 KiB message (BM_PipeEncipher: AES-256-CBC and base64 in the pipe's pieces; BM_PipeDecipher:
# the text fed back in the reader's pieces, decoded and deciphered). Both count CPU time and the
# message's bytes; the ratio is the pipe's rate over OpenSSL's.
#
#   bash bench/cipher_speed.sh [BUILD_DIR]     (CPU=N picks the core, default 1)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
B=$(cd "${1:-$root/build}" && pwd)
Q="$B/bench/quillon_bench"
[ -x "$Q" ] || { echo "missing $Q (build first: bash tools/build.sh)" >&2; exit 2; }
cpu=${CPU:-1}
# Bytes per second from the last line of `openssl speed -bytes 65536` (figures in 1000s of bytes).
openssl_rate() {
  taskset -c "$cpu" openssl speed -evp aes-256-cbc "$@" -bytes 65536 -seconds 3 2>/dev/null |
    awk '/^AES-256-CBC/ { sub(/k$/, "", $2); printf "%.0f", $2 * 1000 }'
}
# Bytes per second of one benchmark: the median of five repetitions.
bench_rate() {
  taskset -c "$cpu" "$Q" --benchmark_filter="^$1/65536\$" --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
    awk -F, '$1 ~ /_median"?$/ { printf "%.0f", $6 }'
}
enc_ssl=$(openssl_rate)
enc_pipe=$(bench_rate BM_PipeEncipher)
dec_ssl=$(openssl_rate -decrypt)
dec_pipe=$(bench_rate BM_PipeDecipher)
printf '%-30s %14s %14s %7s\n' direction "openssl B/s" "pipe B/s" ratio
for row in "encipher (+ base64)|$enc_ssl|$enc_pipe" "decipher (+ base64)|$dec_ssl|$dec_pipe"; do
  IFS='|' read -r name ssl pipe <<<"$row"
  printf '%-30s %14s %14s %7s\n' "$name" "$ssl" "$pipe" \
    "$(awk -v a="$pipe" -v b="$ssl" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')"
done
