#!/bin/bash
# Runs inside the booted container, started by quillon-test-driver.service after
# multi-user.target, and checks the Debian package as an administrator would: apt, systemctl, ss,
# openssl, ls. /quillon-test is the host's folder: the packages, this script, page_client.py, the
# boot's phase ("first" or "second") and results.txt, where each check writes one line:
#   ok   STEP: what held
#   FAIL STEP: what did not, and what was seen
# A step that hangs is cut by the time-outs below; the host's time-out ends the boot after that.
set -u
T=/quillon-test
RESULTS=$T/results.txt
BASE=/opt/OrvixSolutions/Quillon
UNIT=QVLSHSVC.service
DUMP=/var/lib/OrvixSolutions/Dump
ORIGIN=https://quillon-test.example
SUBJECT="OrvixSolutions LocalCA"
export DEBIAN_FRONTEND=noninteractive
step=setup

# Every check's output goes to output-<phase>.txt; results.txt gets one line each, with the time
# since the boot's script began.
ok() { echo "ok   $step: $* (at ${SECONDS}s)" >>"$RESULTS"; }
fail() { echo "FAIL $step: $* (at ${SECONDS}s)" >>"$RESULTS"; }
record() { printf '=== %s: %s (at %ss)\n%s\n' "$step" "$1" "$SECONDS" "$2" >>"$OUTPUT"; }
flat() { tr '\n' ' ' | cut -c1-600; }
# Runs a command or one of the functions here, cut after SECONDS.
within() {
  local seconds=$1
  shift
  timeout -k 5 "$seconds" bash -c '"$@"' _ "$@"
}
# expect WHAT COMMAND...: the command succeeds within LIMIT seconds (60 unless set).
expect() {
  local what=$1 out
  shift
  if out=$(within "${LIMIT:-60}" "$@" 2>&1); then ok "$what"; else fail "$what: $(flat <<<"$out")"; fi
  record "$what" "$out"
}
# wait_for SECONDS WHAT COMMAND...: the command succeeds within SECONDS (tried every 0.1 s).
wait_for() {
  local seconds=$1 what=$2 out end
  shift 2
  end=$((SECONDS + seconds))
  while :; do
    if out=$(within 10 "$@" 2>&1); then ok "$what"; record "$what" "$out"; return 0; fi
    [ $SECONDS -lt $end ] || break
    sleep 0.1
  done
  fail "$what (waited ${seconds}s): $(flat <<<"$out")"
  record "$what" "$out"
  return 1
}
prop() { systemctl show -p "$1" --value "$UNIT"; }
main_pid() { prop MainPID; }
active() { [ "$(systemctl is-active "$UNIT")" = active ]; }
# Every port the service serves is listened on, on 127.0.0.1.
listening() {
  local table p
  table=$(ss -ltnH)
  for p in 51631 52075 45876; do
    grep -q "127.0.0.1:$p " <<<"$table" || { echo "not listening on $p: $table"; return 1; }
  done
}
none_listening() {
  local table
  table=$(ss -ltnH)
  ! grep -Eq ":(51631|52075|45876) " <<<"$table" || { echo "$table"; return 1; }
}
no_process() { ! pgrep -a -x quillon; }
page() { timeout 30 python3 "$T/page_client.py" "$@"; }
# A page's request answered over ws and over wss (the latter checked against the system store).
answers() {
  expect "$1: a page's request over ws://127.0.0.1:51631 is answered" page --url ws://127.0.0.1:51631 --origin "$ORIGIN"
  expect "$1: a page's request over wss://127.0.0.1:52075 is answered, the server trusted through the system store" \
    page --url wss://127.0.0.1:52075 --origin "$ORIGIN"
}
# The service is active, reported ready by sd_notify: a Type=notify unit becomes active only on
# READY=1, and the status line is the one the service sends.
ready() {
  local show
  show=$(systemctl show -p Type,ActiveState,SubState,Result,StatusText "$UNIT")
  grep -qx "Type=notify" <<<"$show" && grep -qx "ActiveState=active" <<<"$show" &&
    grep -qx "SubState=running" <<<"$show" && grep -qx "Result=success" <<<"$show" &&
    grep -qx "StatusText=running" <<<"$show" || { echo "$show"; return 1; }
}
ready_and_listening() { ready && listening; }
# The local authority in the system store: in the bundle /etc/ssl/certs/ca-certificates.crt, and
# under the hash name by which OpenSSL looks it up in /etc/ssl/certs (-CApath).
# The subject= lines of every certificate in a bundle (print_certs also prints issuer= lines).
subjects() { openssl crl2pkcs7 -nocrl -certfile "$1" | openssl pkcs7 -print_certs -noout | grep "^subject="; }
authority_in_store() {
  local f hash
  subjects /etc/ssl/certs/ca-certificates.crt | grep -q "$SUBJECT" || { echo "not in ca-certificates.crt"; return 1; }
  for f in $(find /etc/ssl/certs -lname '/usr/local/share/ca-certificates/*'); do
    openssl x509 -noout -subject -in "$f" | grep -q "$SUBJECT" || continue
    hash=$(openssl x509 -noout -hash -in "$f")
    ls -l /etc/ssl/certs/"$hash".*
    return 0
  done
  echo "no link to it in /etc/ssl/certs"
  return 1
}
NSSDB=/root/.pki/nssdb
in_root_nssdb() { certutil -L -d sql:$NSSDB | grep -E "^OrvixSolutionsCA +C,,\s*$"; }
not_in_root_nssdb() { ! certutil -L -d sql:$NSSDB -n OrvixSolutionsCA; }
one_authority() {
  local n
  n=$(subjects /etc/ssl/certs/ca-certificates.crt | grep -c "^subject=.*$SUBJECT")
  [ "$n" = 1 ] || { echo "$n in ca-certificates.crt"; return 1; }
}
authority_gone() {
  local f
  ! subjects /etc/ssl/certs/ca-certificates.crt | grep "$SUBJECT" || return 1
  for f in /usr/local/share/ca-certificates/*.crt $(find /etc/ssl/certs -lname '/usr/local/share/ca-certificates/*'); do
    [ -e "$f" ] || continue
    ! openssl x509 -noout -subject -in "$f" | grep "$SUBJECT" || { echo "$f"; return 1; }
  done
}
tls_verifies() {
  local out
  out=$(timeout 10 openssl s_client -connect 127.0.0.1:52075 -verify_return_error -verify_ip 127.0.0.1 \
    -CApath /etc/ssl/certs </dev/null 2>&1) && grep -q "Verify return code: 0 (ok)" <<<"$out" || {
    echo "$out" | tail -5
    return 1
  }
}
install_package() {
  local deb
  deb=$(ls "$T/$1"/quillon_*.deb) || return 1
  cp "$deb" /root/ && cd /root && apt install -y "./$(basename "$deb")"
}
allow_origin() {
  sed -i "s|^\[Quillon\]\$|[Quillon]\nAllowedOrigins=$ORIGIN|" "$BASE/quillon.ini" &&
    grep -qx "AllowedOrigins=$ORIGIN" "$BASE/quillon.ini"
}
journal() { journalctl -b -u "$UNIT" --no-pager -o short-monotonic >"$T/journal-$1.txt" 2>&1 || true; }

first_boot() {
  step="1 install"
  LIMIT=300 expect "apt install ./quillon_*.deb (no network in the container)" install_package current
  expect "the unit is enabled" bash -c "[ \"\$(systemctl is-enabled $UNIT)\" = enabled ]"
  expect "ls: the unit file and its link in multi-user.target.wants" \
    ls /etc/systemd/system/$UNIT /etc/systemd/system/multi-user.target.wants/$UNIT
  wait_for 30 "systemctl is-active: active" active
  # Readiness means serving: the ports are listened on by the time systemd calls it active.
  expect "reported ready by sd_notify (Type=notify, active, running, status 'running'), and listening on 51631, 52075, 45876 at once" \
    ready_and_listening
  expect "the local authority is in /etc/ssl/certs" authority_in_store
  expect "openssl s_client -verify_return_error -CApath /etc/ssl/certs to 127.0.0.1:52075 verifies" tls_verifies
  expect "certutil: the authority is in root's Chromium database, trusted for TLS servers (C,,)" in_root_nssdb

  step="2 page"
  if page --url ws://127.0.0.1:51631 --origin "$ORIGIN" >/dev/null 2>&1; then
    fail "an origin the shipped quillon.ini does not allow was let in"
  else
    ok "an origin the shipped quillon.ini does not allow is refused"
  fi
  expect "quillon.ini edited to allow the test's origin" allow_origin
  mkdir -p "$DUMP" && printf '[PQuillon]\nUSE_LOG=ON\n' >"$DUMP/set_log.ini"
  expect "systemctl restart" systemctl restart "$UNIT"
  wait_for 30 "active again" ready_and_listening
  answers "after the restart"
  expect "a line in $DUMP/[PQuillon]<date>.log" bash -c "grep -q . '$DUMP/[PQuillon]'\$(date +%F).log"

  step="3 kill, stop, start"
  local pid
  pid=$(main_pid)
  expect "kill -9 of the main process" kill -9 "$pid"
  wait_for 30 "systemd restarts it (Restart=on-failure): a new main process, active" bash -c \
    "p=\$(systemctl show -p MainPID --value $UNIT); [ \"\$p\" != 0 ] && [ \"\$p\" != $pid ] && [ \"\$(systemctl is-active $UNIT)\" = active ]"
  wait_for 30 "ready and listening again" ready_and_listening
  expect "NRestarts=1" bash -c "[ \"\$(systemctl show -p NRestarts --value $UNIT)\" = 1 ]"
  answers "after the restart by systemd"
  local start end took
  start=$(date +%s%N)
  expect "systemctl stop" timeout 30 systemctl stop "$UNIT"
  end=$(date +%s%N)
  took=$(((end - start) / 1000000))
  if [ "$took" -le 1000 ]; then ok "the stop took ${took} ms"; else fail "the stop took ${took} ms, more than a second"; fi
  # It ended on SIGTERM by itself, not by systemd's SIGKILL after the stop time-out.
  expect "it ended on SIGTERM with exit status 0 (Result=success)" bash -c \
    "s=\$(systemctl show -p Result,ExecMainCode,ExecMainStatus $UNIT); grep -qx Result=success <<<\"\$s\" && grep -qx ExecMainCode=1 <<<\"\$s\" && grep -qx ExecMainStatus=0 <<<\"\$s\" || { echo \"\$s\"; false; }"
  expect "systemctl status: inactive (dead), no cgroup left" bash -c \
    "s=\$(systemctl status $UNIT 2>&1); grep -q 'Active: inactive (dead)' <<<\"\$s\" && ! grep -q 'CGroup:' <<<\"\$s\" || { echo \"\$s\"; false; }"
  expect "no quillon process left (pgrep)" no_process
  expect "no port listened on (ss -ltn)" none_listening
  expect "systemctl start" timeout 30 systemctl start "$UNIT"
  wait_for 30 "active, ready and listening" ready_and_listening
  answers "after the start"
  journal first
}

second_boot() {
  step="4 reboot"
  expect "the service came up on its own at boot: active, ready and listening" ready_and_listening
  expect "started once, by the boot (NRestarts=0)" bash -c "[ \"\$(systemctl show -p NRestarts --value $UNIT)\" = 0 ]"
  answers "after the reboot"
  expect "the authority is still trusted" tls_verifies

  step="5 upgrade"
  local pid old_version
  pid=$(main_pid)
  old_version=$(dpkg-query -W -f='${Version}' quillon)
  LIMIT=300 expect "apt install ./quillon_<higher version>.deb" install_package next
  expect "dpkg: a higher version is installed" bash -c \
    "v=\$(dpkg-query -W -f='\${Version}' quillon); dpkg --compare-versions \"\$v\" gt '$old_version' || { echo \"\$v\"; false; }"
  wait_for 30 "active, ready and listening" ready_and_listening
  expect "restarted: a new main process" bash -c "[ \"\$(systemctl show -p MainPID --value $UNIT)\" != $pid ]"
  # The old program file was replaced: a process that still ran it would show it deleted.
  expect "the main process runs the new program" bash -c \
    "e=\$(readlink /proc/\$(systemctl show -p MainPID --value $UNIT)/exe); [ \"\$e\" = $BASE/quillon ] || { echo \"\$e\"; false; }"
  expect "the edited quillon.ini is kept" grep -qx "AllowedOrigins=$ORIGIN" "$BASE/quillon.ini"
  expect "the unit is enabled" bash -c "[ \"\$(systemctl is-enabled $UNIT)\" = enabled ]"
  answers "after the upgrade"
  expect "the authority is in /etc/ssl/certs" authority_in_store
  expect "openssl s_client verifies with the system store" tls_verifies
  expect "one authority of the service in the store, not two" one_authority
  expect "certutil: root's Chromium database has the authority" in_root_nssdb

  step="6 remove, purge"
  LIMIT=300 expect "apt remove quillon" apt remove -y quillon
  expect "no unit: systemctl says it is not found" bash -c \
    "s=\$(systemctl show -p LoadState $UNIT); [ \"\$s\" = LoadState=not-found ] || { echo \"\$s\"; false; }"
  expect "ls: neither the unit file nor its link is left" bash -c \
    "! ls /etc/systemd/system/$UNIT /etc/systemd/system/multi-user.target.wants/$UNIT 2>/dev/null"
  wait_for 10 "no quillon process left (pgrep)" no_process
  expect "no port listened on (ss -ltn)" none_listening
  expect "the authority is gone from /etc/ssl/certs" authority_gone
  expect "certutil: the authority is gone from root's Chromium database" not_in_root_nssdb
  expect "ls: root's Chromium database, made by rootplant, is left (without the authority)" ls -d $NSSDB
  expect "ls: the program files are gone" bash -c "! ls $BASE/quillon $BASE/rootplant 2>/dev/null"
  expect "ls: quillon.ini is left (a configuration file, kept until purge), with the edit" \
    grep -qx "AllowedOrigins=$ORIGIN" "$BASE/quillon.ini"
  expect "ls: $DUMP is left with the logs" bash -c "ls $DUMP/*.log"
  expect "ls: /run/quillon is left until the next boot" ls -d /run/quillon
  expect "dpkg: only configuration files left" bash -c \
    "s=\$(dpkg-query -W -f='\${db:Status-Abbrev}' quillon); [ \"\$s\" = 'rc ' ] || { echo \"\$s\"; false; }"
  LIMIT=300 expect "apt purge quillon" apt purge -y quillon
  expect "ls: quillon.ini is gone, and the package's folders with it" bash -c \
    "! ls -d $BASE/quillon.ini /opt/OrvixSolutions 2>/dev/null"
  expect "ls: the logs folder is left" bash -c "ls $DUMP/*.log"
  expect "ls: root's Chromium database is left" ls -d $NSSDB
  expect "dpkg: not installed" bash -c "! dpkg-query -W -f='\${db:Status-Abbrev}' quillon 2>/dev/null | grep -q ."
  journal second
}

export T RESULTS BASE UNIT DUMP ORIGIN SUBJECT NSSDB
export -f flat subjects one_authority in_root_nssdb not_in_root_nssdb prop main_pid active listening none_listening no_process page ready ready_and_listening \
  authority_in_store authority_gone tls_verifies install_package allow_origin
phase=$(cat $T/phase)
OUTPUT=$T/output-$phase.txt
if [ "$phase" = first ]; then first_boot; else second_boot; fi
echo "done $phase" >>"$RESULTS"
systemctl poweroff --no-block
