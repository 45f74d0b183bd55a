#!/usr/bin/env bash
# Installs the Debian packages named as arguments that are not installed yet. Another apt run may
# hold the lock for a while (a fresh machine installing in parallel): it tries again.
#   tools/apt-install.sh PACKAGE...
set -euo pipefail
missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
for attempt in 1 2 3 4 5 6 7 8 9 10; do
  if $SUDO apt-get update -qq &&
     DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
    exit 0
  fi
  [ "$attempt" -lt 10 ] || { echo "apt-install: apt-get failed" >&2; exit 1; }
  echo "apt-install: apt-get failed (lock held?), retrying in 15 s" >&2
  sleep 15
done
