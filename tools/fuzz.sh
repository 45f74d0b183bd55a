#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UBSan) into build-fuzz and runs
# each for a while: the opening-handshake parser, the frame reader, the pipe message readers (both transports), the
# request dispatcher, the JSON reading (fast reading against jsoncpp's Reader) and the pipe cipher's
# base64 (against OpenSSL's encoder and the character-by-character decoding).
#   tools/fuzz.sh [seconds per target, default 60]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
"$root/tools/setup.sh"
CC=clang CXX=clang++ "$root/tools/build.sh" "$root/build-fuzz" -DQUILLON_FUZZ=ON
for target in handshake_fuzzer frame_fuzzer pipe_recv_fuzzer pipe_ex_recv_fuzzer subhandler_fuzzer json_parse_fuzzer base64_fuzzer; do
  corpus="$root/build-fuzz/corpus/$target"
  mkdir -p "$corpus"
  seeds="$root/tests/fuzz/corpus/$target"
  [ -d "$seeds" ] || seeds=""
  dict=()
  [ -f "$root/tests/fuzz/$target.dict" ] && dict=(-dict="$root/tests/fuzz/$target.dict")
  echo "== $target ($seconds s)"
  "$root/build-fuzz/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 "${dict[@]}" "$corpus" $seeds
done
