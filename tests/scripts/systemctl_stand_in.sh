#!/bin/sh
# A recording stand-in for systemctl. systemd cannot run as the service manager in the test
# machines (they are containers), so the tests give quillon this program as its Systemctl setting.
# It answers the few commands quillon uses as systemd would, keeps its state in
# $SYSTEMCTL_STAND_IN_STATE and writes every call, one line each, to the file "calls" there.
#   units are loaded from $SYSTEMCTL_STAND_IN_UNIT_DIR at daemon-reload (as systemd does);
#   a file "down" in the state folder makes every command fail as systemctl does where systemd
#   is not running; a file "fail-COMMAND" makes that one command fail.
state=${SYSTEMCTL_STAND_IN_STATE:?}
units=${SYSTEMCTL_STAND_IN_UNIT_DIR:?}
echo "$*" >> "$state/calls"
if [ -e "$state/down" ]; then
  echo "System has not been booted with systemd as init system (PID 1). Can't operate." >&2
  exit 1
fi
[ ! -e "$state/fail-$1" ] || { echo "Failed to $1." >&2; exit 1; }
mkdir -p "$state/loaded" "$state/active"
eval "unit=\${$#}"  # the last argument
case "$1" in
  show)
    case "$2" in
      --property=Version) echo "Version=252" ;;
      *)
        if [ -e "$state/loaded/$unit" ]; then echo "LoadState=loaded"; else echo "LoadState=not-found"; fi
        if [ -e "$state/active/$unit" ]; then echo "ActiveState=active"; else echo "ActiveState=inactive"; fi ;;
    esac ;;
  daemon-reload)
    rm -f "$state/loaded/"*
    for f in "$units"/*.service; do [ -f "$f" ] && : > "$state/loaded/${f##*/}"; done
    exit 0 ;;
  enable)
    [ -f "$units/$unit" ] || { echo "Failed to enable unit: Unit file $unit does not exist." >&2; exit 1; }
    mkdir -p "$units/multi-user.target.wants"
    ln -sf "$units/$unit" "$units/multi-user.target.wants/$unit" ;;
  disable)
    rm -f "$units/multi-user.target.wants/$unit" ;;
  start)
    [ -e "$state/loaded/$unit" ] || { echo "Failed to start $unit: Unit $unit not found." >&2; exit 5; }
    : > "$state/active/$unit" ;;
  stop)
    rm -f "$state/active/$unit" ;;
  *)
    echo "systemctl stand-in: unknown command $1" >&2
    exit 1 ;;
esac
