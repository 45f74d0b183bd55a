#!/usr/bin/env bash
# Passes when the Windows program EXE imports nothing but Windows' own DLLs: the C++ runtime,
# libgcc, winpthread and OpenSSL are linked in, so the program runs on a bare Windows. Exit 77
# (skipped) when the program or the cross objdump is missing.
set -uo pipefail
exe=${1:?usage: imports_only_windows_dlls.sh PATH/PROGRAM.exe}
skip() { echo "SKIPPED: $*"; exit 77; }

[ -f "$exe" ] || skip "$exe is not built (bash tools/build-windows.sh builds it)"
objdump=x86_64-w64-mingw32-objdump
command -v "$objdump" >/dev/null 2>&1 || skip "$objdump is not installed (binutils-mingw-w64-x86-64)"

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
echo "only Windows' own DLLs"
