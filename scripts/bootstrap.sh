#!/usr/bin/env bash
# Takes a fresh Debian 12 machine (as root) to a configured and built tree: the packages,
# the Lua 5.1 source (never committed), configure, build. Every step checks first, so a
# second run costs seconds.
#   KARVO_ARCH       i686 (32-bit Windows, default) or x86_64 (64-bit Windows)
#   KARVO_BUILD_DIR  build tree (default: build/ for i686, build-x86_64/ for x86_64)
#   LUA_SOURCE_DIR   another Lua 5.1 source tree (the directory holding lua.c)
#   KARVO_WERROR=1   warnings are errors (CI)
#   KARVO_JOBS       parallel build jobs (default 2)
#   KARVO_CMAKE_ARGS more configure options for a new tree (e.g. -DKARVO_UBSAN=ON)
#   KARVO_TARGETS    build only these targets instead of everything
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/build-dir.sh"
deps=$top/.deps

# Both thread models: posix for the GoogleTest programs, win32 for the shipped DLL.
# gcc-multilib builds LuaJIT's 32-bit build tools; luarocks proves the rockspec and packs the
# rocks; osslsigncode signs a release (openssl makes the test's throwaway certificate); lua5.1
# writes the rehearsal's report on the host.
packages=(
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix g++-mingw-w64-i686-win32 gcc-mingw-w64-i686-win32
  binutils-mingw-w64-i686 mingw-w64-i686-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-win32 gcc-mingw-w64-x86-64-win32
  binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  wine wine32:i386 wine64
  cmake make googletest lua-unit lua5.1 luarocks gcc gcc-multilib osslsigncode openssl
  xvfb xauth dpkg-dev bubblewrap
)

as_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "bootstrap: $1 needs root; run this script as root once" >&2
    exit 1
  fi
}

# The source packages come from deb-src entries derived from the machine's own deb entries
# of the distribution (the same URIs, suites, components and keys), so any mirror serves.
ensure_source_entries() {
  if apt-get source --print-uris lua5.1 >/dev/null 2>&1; then return; fi
  as_root "enabling source packages"
  . /etc/os-release
  local lists=() f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != /etc/apt/sources.list.d/karvo-src.sources ] && lists+=("$f")
  done
  awk -v code="$VERSION_CODENAME" -f "$top/scripts/deb-src.awk" "${lists[@]}" \
    >/etc/apt/sources.list.d/karvo-src.sources
  [ -s /etc/apt/sources.list.d/karvo-src.sources ] ||
    { echo "bootstrap: no deb entry of $VERSION_CODENAME to derive a deb-src entry from" >&2; exit 1; }
  apt-get update -qq
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  as_root "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Lua 5.1 and LuaFileSystem (a benchmark reference) from their Debian source packages.
fetch_source() { # package, file that proves it is unpacked
  local pkg=$1 probe=$2
  compgen -G "$deps/$probe" >/dev/null && return
  ensure_source_entries
  mkdir -p "$deps"
  (cd "$deps" && apt-get source -qq "$pkg" >/dev/null 2>&1)
  compgen -G "$deps/$probe" >/dev/null || { echo "bootstrap: could not unpack $pkg" >&2; exit 1; }
}
if [ -z "${LUA_SOURCE_DIR:-}" ]; then
  fetch_source lua5.1 'lua5.1-*/src/lua.c'
  LUA_SOURCE_DIR=$(dirname "$(compgen -G "$deps/lua5.1-*/src/lua.c" | head -n 1)")
fi
fetch_source lua-filesystem 'lua-filesystem-*/src/lfs.c'
lfs_src=$(dirname "$(compgen -G "$deps/lua-filesystem-*/src/lfs.c" | head -n 1)")
# LuaJIT 2.1, the second host every Lua test file also runs under.
fetch_source luajit 'luajit-*/src/luajit.c'
luajit_src=$(dirname "$(dirname "$(compgen -G "$deps/luajit-*/src/luajit.c" | head -n 1)")")

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-$arch-mingw.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DLUA_SOURCE_DIR="$LUA_SOURCE_DIR" \
    -DLFS_SOURCE_DIR="$lfs_src" \
    -DLUAJIT_SOURCE_DIR="$luajit_src" \
    -DKARVO_WERROR="$([ -n "${KARVO_WERROR:-}" ] && echo ON || echo OFF)" ${KARVO_CMAKE_ARGS:-} >/dev/null
fi
targets=()
for t in ${KARVO_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" -j "${KARVO_JOBS:-2}" "${targets[@]}" -- --no-print-directory >/dev/null
