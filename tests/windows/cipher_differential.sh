#!/usr/bin/env bash
# The pipe cipher and the digests, Linux build (OpenSSL) against Windows build (CryptoAPI, under
# Wine): each build writes its answers for the same table of cases (cipher_vectors make), and the
# other build checks them (cipher_vectors check): the Windows program checks the Linux answers
# and the Linux program the Windows ones; then the two files must be the same bytes.
# Exit 77 (skipped) when the Windows program or Wine is missing.
set -uo pipefail
linux=${1:?usage: cipher_differential.sh LINUX/cipher_vectors WIN/cipher_vectors.exe}
windows=${2:?usage: cipher_differential.sh LINUX/cipher_vectors WIN/cipher_vectors.exe}
here=$(cd "$(dirname "$0")" && pwd)

[ -f "$windows" ] || { echo "SKIPPED: $windows is not built (bash tools/build-windows.sh builds it)"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-cipher.XXXXXX")
trap 'rm -rf "$work"' EXIT
# cipher_vectors.exe is no test program: its exit status tells.
export QUILLON_WINE_PLAIN_PROGRAM=1
winpath() { printf 'Z:%s' "${1//\//\\}"; }

"$linux" make "$work/linux.txt" || { echo "FAILED: the Linux program wrote no answers"; exit 1; }
bash "$here/run_under_wine.sh" "$windows" check "$(winpath "$work/linux.txt")"
rc=$?
[ "$rc" -eq 77 ] && exit 77
[ "$rc" -eq 0 ] || { echo "FAILED: the Windows build disagrees with the Linux answers"; exit 1; }
bash "$here/run_under_wine.sh" "$windows" make "$(winpath "$work/windows.txt")" || { echo "FAILED: the Windows program wrote no answers"; exit 1; }
"$linux" check "$work/windows.txt" || { echo "FAILED: the Linux build disagrees with the Windows answers"; exit 1; }
cmp "$work/linux.txt" "$work/windows.txt" || { echo "FAILED: the answer files differ"; exit 1; }
echo "$(wc -l <"$work/linux.txt") answers agree in both directions"
