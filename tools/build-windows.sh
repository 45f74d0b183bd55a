#!/usr/bin/env bash
# Cross-builds the Windows targets into build-win/ (or $1) with mingw-w64. Extra arguments go to
# cmake. The programs: DIR/quillon.exe, DIR/rootplant.exe, DIR/examples/example_agent.exe and
# DIR/examples/example_signing_client.exe, and the Windows tests' programs.
#
# The libraries they need (OpenSSL 3, jsoncpp, simdjson, GoogleTest) are cross-built once from
# Debian's source packages into DIR/deps/prefix, static; DIR/deps/stamps holds one stamp per
# library, and a library whose stamp matches its recipe is not fetched or built again. Sources
# are fetched with apt-get source into DIR/deps/src, from deb-src entries derived from the
# machine's own apt sources (written to /etc/apt/sources.list.d/quillon-deb-src.*).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-win}
shift || true
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
deps=$dir/deps
prefix=$deps/prefix
stamps=$deps/stamps
toolchain=$root/cmake/toolchain-mingw64.cmake
jobs=$(nproc)
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo

"$root/tools/setup-windows.sh"

mkdir -p "$prefix" "$stamps" "$deps/src" "$deps/build"

log() { echo "build-windows: $*" >&2; }

# --- deb-src entries ------------------------------------------------------------------------
# For every enabled "deb" entry of the machine's sources (one-line and deb822 formats), the same
# URIs, suites and components as "deb-src". Only the distribution's own suites are taken (the
# release's codename and its -updates, -security, -backports): other package sets often publish
# no sources, and a missing index would fail apt-get update.
codename=$( . /etc/os-release 2>/dev/null; echo "${VERSION_CODENAME:-}")
suite_ok() { [ -z "$codename" ] || [[ "$1" == "$codename" || "$1" == "$codename"-* ]]; }

derive_one_line() {
  local file line
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    case "$file" in */quillon-deb-src.list) continue ;; esac
    while IFS= read -r line || [ -n "$line" ]; do
      line=${line%%#*}
      read -r -a words <<<"$line" || true
      [ "${#words[@]}" -ge 3 ] && [ "${words[0]}" = deb ] || continue
      local i=1 options=""
      if [[ "${words[1]}" == \[* ]]; then
        while :; do
          options+="${options:+ }${words[$i]}"
          [[ "${words[$i]}" == *\] ]] && { i=$((i + 1)); break; }
          i=$((i + 1))
          [ "$i" -lt "${#words[@]}" ] || break
        done
      fi
      local uri=${words[$i]:-} suite=${words[$((i + 1))]:-}
      [ -n "$uri" ] && [ -n "$suite" ] && suite_ok "$suite" || continue
      echo "deb-src${options:+ $options} $uri $suite ${words[*]:$((i + 2))}"
    done <"$file"
  done
}

derive_deb822() {
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    case "$file" in */quillon-deb-src.sources) continue ;; esac
    # Paragraphs are separated by blank lines; continuation lines (Signed-By with a key block)
    # start with a blank and stay with their field.
    awk -v codename="$codename" '
      function flush(   n, i, s, kept, t, types, isdeb) {
        if (nfields == 0) return
        isdeb = 0
        n = split(field["types"], types, /[ \t]+/)
        for (i = 1; i <= n; i++) if (types[i] == "deb") isdeb = 1
        if (tolower(field["enabled"]) == "no") isdeb = 0
        if (isdeb) {
          kept = ""
          n = split(field["suites"], s, /[ \t]+/)
          for (i = 1; i <= n; i++) {
            if (s[i] == "") continue
            if (codename == "" || s[i] == codename || index(s[i], codename "-") == 1) kept = kept (kept == "" ? "" : " ") s[i]
          }
          if (kept != "") {
            print "Types: deb-src"
            for (i = 1; i <= nfields; i++) {
              t = order[i]
              if (t == "types" || t == "enabled") continue
              if (t == "suites") print "Suites: " kept
              else print text[t]
            }
            print ""
          }
        }
        delete field; delete text; delete order; nfields = 0
      }
      /^#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]/ { if (last != "") text[last] = text[last] "\n" $0; next }
      {
        name = tolower(substr($0, 1, index($0, ":") - 1))
        value = substr($0, index($0, ":") + 1); sub(/^[ \t]+/, "", value); sub(/[ \t]+$/, "", value)
        field[name] = value; text[name] = $0; order[++nfields] = name; last = name
      }
      END { flush() }' "$file"
  done
}

apt_sources_ready=0
prepare_deb_src() {
  [ "$apt_sources_ready" -eq 0 ] || return 0
  local tmp changed=0
  tmp=$(mktemp -d)
  derive_one_line >"$tmp/list"
  derive_deb822 >"$tmp/sources"
  if [ ! -s "$tmp/list" ] && [ ! -s "$tmp/sources" ]; then
    log "no deb entries of this distribution in the apt sources"; rm -rf "$tmp"; exit 1
  fi
  local kind
  for kind in list sources; do
    local target=/etc/apt/sources.list.d/quillon-deb-src.$kind
    if [ -s "$tmp/$kind" ]; then
      { echo "# Source entries for tools/build-windows.sh, derived from this machine's apt sources."
        cat "$tmp/$kind"; } >"$tmp/$kind.full"
      if ! cmp -s "$tmp/$kind.full" "$target"; then
        $SUDO install -m 0644 "$tmp/$kind.full" "$target"; changed=1
      fi
    elif [ -e "$target" ]; then
      $SUDO rm -f "$target"; changed=1
    fi
  done
  rm -rf "$tmp"
  if [ "$changed" -eq 1 ]; then
    log "apt-get update (deb-src entries)"
    $SUDO apt-get update -qq
  fi
  apt_sources_ready=1
}

# fetch_source PACKAGE: leaves the unpacked source tree's path in $source_tree. Debian's source
# package unpacked with its patches where dpkg-source can; where the Debian part cannot be
# fetched (a mirror that keeps only some files of a version), the upstream tarball that
# apt-get source leaves behind.
fetch_source() {
  local pkg=$1 where=$deps/src/$1
  prepare_deb_src
  rm -rf "$where"; mkdir -p "$where"
  # As root apt-get warns that the _apt user cannot write here; the download works all the same.
  local attempt
  for attempt in 1 2; do
    if (cd "$where" && apt-get source --download-only -qq "$pkg") >"$where/apt-get.log" 2>&1; then
      break
    fi
    ls "$where"/*.orig.tar.* >/dev/null 2>&1 && break
    [ "$attempt" -eq 1 ] || { cat "$where/apt-get.log" >&2; log "apt-get source $pkg failed"; exit 1; }
    log "apt-get source $pkg failed; apt-get update and again"
    $SUDO apt-get update -qq
  done
  local dsc
  dsc=$(ls "$where"/*.dsc 2>/dev/null | head -n 1 || true)
  source_tree=$where/tree
  if [ -n "$dsc" ] && dpkg-source --no-check -x "$dsc" "$source_tree" >>"$where/apt-get.log" 2>&1; then
    return 0
  fi
  rm -rf "$source_tree"
  local orig
  orig=$(ls "$where"/*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -n 1 || true)
  [ -n "$orig" ] || { cat "$where/apt-get.log" >&2; log "no source of $pkg was fetched"; exit 1; }
  log "$pkg: Debian's part not available; building the upstream tarball $(basename "$orig")"
  mkdir -p "$source_tree"
  tar -xf "$orig" -C "$source_tree" --strip-components=1
}

# up_to_date NAME RECIPE: the stamp of NAME holds exactly RECIPE.
up_to_date() { [ -f "$stamps/$1" ] && [ "$(cat "$stamps/$1")" = "$2" ]; }
mark_done() { printf '%s' "$2" >"$stamps/$1"; }

cmake_library() {  # NAME SOURCE_DIR [cmake options...]
  local name=$1 src=$2
  shift 2
  rm -rf "$deps/build/$name"
  cmake -S "$src" -B "$deps/build/$name" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DQUILLON_WIN_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
  cmake --build "$deps/build/$name" -j "$jobs" >/dev/null
  cmake --install "$deps/build/$name" >/dev/null
}

# Each recipe's stamp text names the recipe's revision (raise it when the recipe changes); a
# stamp that matches means the library in the prefix is current. Delete DIR/deps to fetch the
# sources again.
build_openssl() {
  local recipe="openssl 1"
  if up_to_date openssl "$recipe"; then return 0; fi
  log "OpenSSL: fetching and cross-building (libraries only)"
  fetch_source openssl
  local options=(mingw64 no-shared no-tests --cross-compile-prefix=x86_64-w64-mingw32-
                 --prefix="$prefix" --openssldir="$prefix/ssl" --libdir=lib)
  rm -rf "$deps/build/openssl"; mkdir -p "$deps/build/openssl"
  cd "$deps/build/openssl"
  # no-docs is known to the newer Configure only (3.2 on); the older one builds no docs with
  # build_libs anyway.
  export CC=gcc-posix CXX=g++-posix
  "$source_tree/Configure" "${options[@]}" no-docs >configure.log 2>&1 ||
    "$source_tree/Configure" "${options[@]}" >configure.log 2>&1 ||
    { cat configure.log >&2; exit 1; }
  unset CC CXX
  make -j "$jobs" build_libs >make.log 2>&1 || { tail -n 40 make.log >&2; exit 1; }
  make install_dev >>make.log 2>&1 || { tail -n 40 make.log >&2; exit 1; }
  cd "$root"
  mark_done openssl "$recipe"
}

build_jsoncpp() {
  local recipe="libjsoncpp 1"
  if up_to_date jsoncpp "$recipe"; then return 0; fi
  log "jsoncpp: fetching and cross-building"
  fetch_source libjsoncpp
  cmake_library jsoncpp "$source_tree" -DBUILD_STATIC_LIBS=ON -DBUILD_OBJECT_LIBS=OFF \
    -DJSONCPP_WITH_TESTS=OFF -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF -DJSONCPP_WITH_EXAMPLE=OFF \
    -DJSONCPP_WITH_PKGCONFIG_SUPPORT=ON -DJSONCPP_WITH_CMAKE_PACKAGE=ON
  mark_done jsoncpp "$recipe"
}

build_simdjson() {
  local recipe="simdjson 1"
  if up_to_date simdjson "$recipe"; then return 0; fi
  log "simdjson: fetching and cross-building"
  fetch_source simdjson
  cmake_library simdjson "$source_tree" -DSIMDJSON_DEVELOPER_MODE=OFF
  mark_done simdjson "$recipe"
}

# Debian's googletest package carries its sources in /usr/src/googletest: no fetching.
build_googletest() {
  local recipe
  recipe="googletest $(dpkg-query -W -f='${Version}' googletest) 1"
  if up_to_date googletest "$recipe"; then return 0; fi
  log "GoogleTest: cross-building from /usr/src/googletest"
  cmake_library googletest /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  mark_done googletest "$recipe"
}

build_openssl
build_jsoncpp
build_simdjson
build_googletest

# The .pc files name the prefix they were installed to: a cache copied or moved from another
# build folder still points there, so they are made to name this one.
# A build folder configured with the old paths asks pkg-config again.
for pc in "$prefix"/lib/pkgconfig/*.pc "$prefix"/share/pkgconfig/*.pc; do
  [ -f "$pc" ] || continue
  before=$(cksum <"$pc")
  sed -i -E "s#=[^[:space:]]*/deps/prefix#=$prefix#g; s#-I[^[:space:]]*/deps/prefix#-I$prefix#g; s#-L[^[:space:]]*/deps/prefix#-L$prefix#g" "$pc"
  if [ "$before" != "$(cksum <"$pc")" ] && [ -f "$dir/CMakeCache.txt" ]; then
    sed -i '/^__pkg_config_checked_/d' "$dir/CMakeCache.txt"
  fi
done

cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DQUILLON_WIN_DEPS="$prefix" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
# QUILLON_WIN_TARGETS (names separated by blanks) builds only those targets (tools/package.sh).
targets=()
for target in ${QUILLON_WIN_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$dir" -j "$jobs" "${targets[@]}"
if [ -z "${QUILLON_WIN_TARGETS:-}" ]; then
  for program in quillon.exe rootplant.exe examples/example_agent.exe examples/example_signing_client.exe; do
    [ -f "$dir/$program" ] || { log "$dir/$program was not built"; exit 1; }
  done
fi
