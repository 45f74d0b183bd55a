#!/usr/bin/env bash
# Builds and runs every test under AddressSanitizer + UndefinedBehaviorSanitizer ("asan", the
# default) or ThreadSanitizer ("tsan"), in a build folder of its own.
#   tools/sanitize.sh asan | tsan
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-asan}
case "$kind" in
  asan) flags="address,undefined" ;;
  tsan) flags="thread" ;;
  *) echo "usage: $0 asan|tsan" >&2; exit 2 ;;
esac
"$root/tools/setup.sh"
"$root/tools/build.sh" "$root/build-$kind" -DQUILLON_SANITIZE="$flags" -DCMAKE_BUILD_TYPE=Debug
cd "$root/build-$kind"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
ctest --output-on-failure -j "$(nproc)" --timeout 900
