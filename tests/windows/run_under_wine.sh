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
objdump=x86_64-w64-mingw32-objdump
command -v "$objdump" >/dev/null 2>&1 || skip "$objdump is not installed (binutils-mingw-w64-x86-64)"
exe=$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")

# Windows' own DLLs; anything else would have to be shipped beside the program.
system_dll() {
  case "${1,,}" in
    kernel32.dll|kernelbase.dll|ntdll.dll|msvcrt.dll|ucrtbase.dll|api-ms-win-*.dll) return 0 ;;
    advapi32.dll|bcrypt.dll|crypt32.dll|ncrypt.dll|secur32.dll|user32.dll|gdi32.dll) return 0 ;;
    ws2_32.dll|mswsock.dll|iphlpapi.dll|wtsapi32.dll|userenv.dll|dbghelp.dll|psapi.dll) return 0 ;;
    shell32.dll|shlwapi.dll|ole32.dll|oleaut32.dll|rpcrt4.dll|version.dll|winmm.dll) return 0 ;;
  esac
  return 1
}
dlls=$("$objdump" -p "$exe" | awk '/DLL Name:/ { print $3 }')
[ -n "$dlls" ] || { echo "FAILED: $objdump found no imported DLLs in $exe"; exit 1; }
echo "imported DLLs:" $dlls
foreign=()
for dll in $dlls; do system_dll "$dll" || foreign+=("$dll"); done
if [ ${#foreign[@]} -gt 0 ]; then
  echo "FAILED: $exe needs DLLs that are not Windows' own: ${foreign[*]}"
  exit 1
fi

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
# only, whatever the program's result.
"${isolate[@]}" bash -c '
  ip link set lo up 2>/dev/null || true
  wineboot -i >"$0/wineboot.log" 2>&1 || { echo "FAILED: wineboot -i"; cat "$0/wineboot.log"; exit 1; }
  wineserver -w
  wine "$@"
  rc=$?
  wineserver -k 2>/dev/null
  exit $rc' "$prefix" "$exe" "$@"
rc=$?
echo "$(basename "$exe") under Wine: exit status $rc"
exit $rc
