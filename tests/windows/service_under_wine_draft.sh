#!/usr/bin/env bash
# Work in progress, not yet a ctest: quillon.exe as a service of Wine's service manager in a
# prefix of its own, inside a network namespace (run it with unshare -n). Installs twice (1073),
# starts, runs tests/e2e/exchanges.py from Linux, stops through sc, removes twice (1060).
# A Wine process is kept alive meanwhile: Wine ends its services when the last user process ends.
set -x
root=$(cd "$(dirname "$0")/../.." && pwd)
export WINEPREFIX=/tmp/wtry/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
rm -rf /tmp/wtry; mkdir -p /tmp/wtry
ip link set lo up
wineboot -i >/tmp/wtry/boot.log 2>&1
sleep 900 | wine cmd >/dev/null 2>&1 &
keeper=$!
mkdir -p "$WINEPREFIX/drive_c/Quillon"
cp $root/build-win/quillon.exe "$WINEPREFIX/drive_c/Quillon/"
printf '[Quillon]\r\nAllowedOrigins=http://127.0.0.1:8080\r\n' > "$WINEPREFIX/drive_c/Quillon/quillon.ini"
for d in "$WINEPREFIX/drive_c" "$WINEPREFIX/drive_c/windows/system32/config/systemprofile/AppData/Roaming" "$WINEPREFIX/drive_c/users/root/AppData/Roaming"; do mkdir -p "$d/OrvixSolutions/Dump"; printf '[PQuillon]\r\nUSE_LOG=ON\r\n' > "$d/OrvixSolutions/Dump/set_log.ini"; done
sleep 2; wine reg query "HKLM\\System\\CurrentControlSet\\Services\\QVLSHSVC" >/dev/null 2>&1 && echo PRESENT
wine 'C:\Quillon\quillon.exe' i; echo "i rc=$?"
wine 'C:\Quillon\quillon.exe' i; echo "i2 rc=$?"
wine 'C:\Quillon\quillon.exe' s; echo "s rc=$?"
sleep 3; ps aux | grep -i quillon | grep -v grep; find "$WINEPREFIX/drive_c" -maxdepth 4 -iname "roaming*"
ss -ltn
timeout 60 python3 $root/tests/e2e/exchanges.py --ca $root/build-win/certs/quillon-ca.pem
wine sc stop QVLSHSVC; echo "stop rc=$?"
sleep 3; ss -ltn
wine 'C:\Quillon\quillon.exe' u; echo "u rc=$?"
wine 'C:\Quillon\quillon.exe' u; echo "u2 rc=$?"
for f in $(find "$WINEPREFIX/drive_c" -name "*.log" -path "*Dump*"); do echo "== $f"; head -c 3000 "$f"; done
wineserver -k
