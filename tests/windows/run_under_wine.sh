#!/usr/bin/env bash
# Runs the Windows test program (quillon_win_tests.exe, made by tools/build-windows.sh) under
# Wine, in a Wine prefix of its own and a network namespace of its own, and passes or fails with
# it. First it checks that the program imports nothing but Windows' own DLLs: the C++ runtime,
# libgcc, winpthread and OpenSSL are linked in, so the program runs on a bare Windows.
# Exit 77 (skipped) when the program, Wine or a network namespace is not to be had.
set -uo pipefail
exe=${1:?usage: run_under_wine.sh PATH/quillon_win_tests.exe [gtest arguments]}
shift
skip() { echo "SKIPPED: $*"; exit 77; }

[ -f "$exe" ] || skip "$exe is not built (bash tools/build-windows.sh builds it)"
command -v wine >/dev/null 2>&1 || skip "wine is not installed (tools/setup-windows.sh installs it)"
exe=$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")
bash "$(dirname "$0")/imports_only_windows_dlls.sh" "$exe" || exit $?

# As root a plain network namespace; otherwise one inside a user namespace.
if unshare -n true 2>/dev/null; then
  isolate=(unshare -n)
elif unshare -rn true 2>/dev/null; then
  isolate=(unshare -rn)
else
  skip "no network namespace can be made here (unshare -n needs root or user namespaces)"
fi

prefix=$(mktemp -d "${TMPDIR:-/tmp}/quillon-wine.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
export WINEPREFIX=$prefix/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
# The Wine server of this prefix ends with the namespace's shell: wineserver -k for this prefix
# only, whatever the program's result. A program that crashes is ended by Wine's debugger with a
# status that may read 0, so the run passes only when the tests' own summary says they all passed.
"${isolate[@]}" bash -c '
  ip link set lo up 2>/dev/null || true
  wineboot -i >"$0/wineboot.log" 2>&1 || { echo "FAILED: wineboot -i"; cat "$0/wineboot.log"; exit 1; }
  wineserver -w
  wine "$@" 2>&1 | tee "$0/output.log"
  rc=${PIPESTATUS[0]}
  wineserver -k 2>/dev/null
  exit $rc' "$prefix" "$exe" "$@"
rc=$?
echo "$(basename "$exe") under Wine: exit status $rc"
# A program that is not a test program (QUILLON_WINE_PLAIN_PROGRAM=1) is judged by its status alone.
if [ "$rc" -eq 0 ] && [ "${QUILLON_WINE_PLAIN_PROGRAM:-}" != 1 ] && ! grep -q "^\[  PASSED  \]" "$prefix/output.log"; then
  echo "FAILED: the program ended without the tests' summary (a crash?)"
  rc=1
fi
exit $rc
