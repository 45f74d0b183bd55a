# Sourced by the benchmarks that run the service: an installation of a build laid out in a
# temporary folder, as the service finds it (the example agent as every product's agent program,
# an updater that exits 0, logging off), and the requests they send.

# lay_out_installation DIR QUILLON AGENT: the folders and files under DIR; a stand-in browser
# process named "chrome" is started (its PID in LAYOUT_BROWSER: the caller ends it).
lay_out_installation() {
  local T=$1 quillon=$2 agent=$3 f
  mkdir -p "$T/Quillon" "$T/INKVAN" "$T/VELLUMO" "$T/KXLUM" "$T/AppData/OrvixSolutions/Dump" "$T/pipe" "$T/browser"
  chmod 0755 "$T" "$T"/*
  install -m 0755 "$quillon" "$T/Quillon/quillon"
  for f in INKVAN/Inkvane.exe VELLUMO/Vellumo.exe KXLUM/KX_LumAgent.exe; do install -m 0755 "$agent" "$T/$f"; done
  printf '#!/bin/sh\nexit 0\n' >"$T/Quillon/Patchwell.exe"; chmod 0755 "$T/Quillon/Patchwell.exe"
  printf '[Quillon]\nAllowedOrigins=https://localhost\nPipeDir=%s\n' "$T/pipe" >"$T/Quillon/quillon.ini"
  cp /bin/sleep "$T/browser/chrome"
  "$T/browser/chrome" 100000 &
  LAYOUT_BROWSER=$!
}

# write_request FILE SIZE PRODUCT FUNC: a JSON request of exactly SIZE bytes (padded in "data").
write_request() {
  python3 - "$@" <<'EOF'
import json, sys
path, size, product, func = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
d = {"systemcode": "perf", "productcode": product, "funcname": func}
base = len(json.dumps(d, separators=(",", ":"))) + len(',"data":""')
d["data"] = "a" * max(0, size - base)
open(path, "w").write(json.dumps(d, separators=(",", ":")))
EOF
}

# write_setup_request FILE: the StartAgent request a relayed connection sends first.
write_setup_request() {
  printf '%s' '{"systemcode":"perf","productcode":"ZQHTML_DEFAULT","funcname":"StartAgent","setupurl":"https://localhost/setup","agentversion":"1.0.0","updater":"used"}' >"$1"
}
