#!/usr/bin/env bash
# Takes a fresh Debian 12 machine (as root) to a configured and built tree.
# Idempotent: every step checks first, so a second run costs seconds.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${KARVO_BUILD_DIR:-$top/build}
deps=${KARVO_DEPS_DIR:-$top/.deps}

packages=(
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686
  wine wine32:i386 wine64
  cmake make googletest lua-unit
  xvfb xauth dpkg-dev
)

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "bootstrap: missing packages and root is needed to install them: ${missing[*]}" >&2
    exit 1
  fi
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  need_root
  export DEBIAN_FRONTEND=noninteractive
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  # Lua's source comes from the distribution's own source package.
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    cat > /etc/apt/sources.list.d/karvo-src.sources <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Sources of Lua 5.1 (and LuaFileSystem, a benchmark reference), never committed.
mkdir -p "$deps"
fetch_source() { # package, directory glob
  local pkg=$1 glob=$2
  if ! compgen -G "$deps/$glob" >/dev/null; then
    if ! grep -rqs 'deb-src' /etc/apt/sources.list.d/ /etc/apt/sources.list; then
      need_root
    fi
    if ! apt-get source --print-uris "$pkg" >/dev/null 2>&1; then
      need_root
      cat > /etc/apt/sources.list.d/karvo-src.sources <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
      apt-get update -qq
    fi
    (cd "$deps" && apt-get source -qq "$pkg" >/dev/null)
  fi
}
fetch_source lua5.1 'lua5.1-5.1.5/src/lua.c'
fetch_source lua-filesystem 'lua-filesystem-*/src/lfs.c'
lua_src=$(dirname "$(compgen -G "$deps/lua5.1-5.1.5/src/lua.c" | head -n 1)")
lfs_src=$(dirname "$(compgen -G "$deps/lua-filesystem-*/src/lfs.c" | head -n 1)")

cmake_args=(-S "$top" -B "$build"
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-i686-mingw.cmake"
  -DCMAKE_BUILD_TYPE=${KARVO_BUILD_TYPE:-Release}
  -DLUA_SOURCE_DIR="${LUA_SOURCE_DIR:-$lua_src}"
  -DLFS_SOURCE_DIR="$lfs_src")
[ -n "${KARVO_WERROR:-}" ] && cmake_args+=(-DKARVO_WERROR=ON)
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake "${cmake_args[@]}" >/dev/null
fi
cmake --build "$build" -j "${KARVO_JOBS:-2}"
