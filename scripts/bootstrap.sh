#!/usr/bin/env bash
# Takes a fresh Debian 12 machine (as root) to a configured and built tree: the packages,
# the Lua 5.1 source (never committed), configure, build. Every step checks first, so a
# run with nothing to do costs a few hundredths of a second: one query for all packages,
# a configure only when its inputs changed (a new tree, or other values of the options
# below: they are kept in <build>/.bootstrap/configure), and a build only when a file it
# reads is newer than the last complete build of the same targets (the sources, Lua's,
# the installed packages, the tree's cache). After removing outputs of the tree by hand,
# remove <build>/.bootstrap too (or run cmake --build).
#   KARVO_ARCH       i686 (32-bit Windows, default) or x86_64 (64-bit Windows)
#   KARVO_BUILD_DIR  build tree (default: build/ for i686, build-x86_64/ for x86_64)
#   LUA_SOURCE_DIR   another Lua 5.1 source tree (the directory holding lua.c)
#   KARVO_WERROR=1   warnings are errors (CI)
#   KARVO_JOBS       parallel build jobs (default 2)
#   KARVO_CMAKE_ARGS more configure options (e.g. -DKARVO_UBSAN=ON)
#   KARVO_TARGETS    build only these targets instead of everything
# shellcheck disable=SC2154  # arch and build come from scripts/build-dir.sh
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/build-dir.sh"
deps=$top/.deps

# Both thread models: posix for the GoogleTest programs, win32 for the shipped DLL.
# gcc-multilib builds LuaJIT's 32-bit build tools; luarocks proves the rockspec and packs the
# rocks; osslsigncode signs a release (openssl makes the test's throwaway certificate); lua5.1
# writes the rehearsal's report on the host; zip and unzip make the release's zips and rocks
# in a fixed form; bubblewrap confines the rehearsal and the fuzz runs, whose kit reads the
# overlay's attributes (attr), its sandbox's facts (jq) and times (bc); lua-dkjson is the
# desired-state runner's JSON library (shipped beside it), ansible-core builds the Ansible
# collection and runs its playbook tests; shellcheck judges the shell scripts (a test).
packages=(
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix g++-mingw-w64-i686-win32 gcc-mingw-w64-i686-win32
  binutils-mingw-w64-i686 mingw-w64-i686-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-win32 gcc-mingw-w64-x86-64-win32
  binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  wine wine32:i386 wine64
  cmake make googletest lua-unit lua5.1 luarocks gcc gcc-multilib osslsigncode openssl
  xvfb xauth dpkg-dev bubblewrap zip unzip attr jq bc lua-dkjson ansible-core shellcheck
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

# One query for all of them (a package that is not known is left out of its answer).
installed=$'\n'$(dpkg-query -W -f='${binary:Package} ${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  case "$installed" in *$'\n'"$p ii "*) ;; *) missing+=("$p") ;; esac
done
if [ ${#missing[@]} -gt 0 ]; then
  as_root "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# As root, the tests run their Wine programs as this system user (tests/wine-user.sh.in):
# root's Unix permissions refuse nothing, so the access checks Wine maps onto them would
# never bite. No login shell, no password, no home of its own (the harness gives it one in
# the build tree). It must reach the checkout, as the tests load the sources from there.
test_user=karvo-test
if [ "$(id -u)" -eq 0 ]; then
  id "$test_user" >/dev/null 2>&1 ||
    useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$test_user"
  setpriv --reuid="$test_user" --regid="$(id -g "$test_user")" --clear-groups -- test -r "$top/README.md" ||
    echo "bootstrap: the user $test_user cannot read $top: its tests will fail (move the checkout" \
      "where others may read, or run them with KARVO_TESTS_AS_ROOT=1)" >&2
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
  found=$(compgen -G "$deps/lua5.1-*/src/lua.c") && LUA_SOURCE_DIR=${found%%$'\n'*} && LUA_SOURCE_DIR=${LUA_SOURCE_DIR%/lua.c}
fi
fetch_source lua-filesystem 'lua-filesystem-*/src/lfs.c'
found=$(compgen -G "$deps/lua-filesystem-*/src/lfs.c") && lfs_src=${found%%$'\n'*} && lfs_src=${lfs_src%/lfs.c}
# LuaJIT 2.1, the second host every Lua test file also runs under.
fetch_source luajit 'luajit-*/src/luajit.c'
found=$(compgen -G "$deps/luajit-*/src/luajit.c") && luajit_src=${found%%$'\n'*} && luajit_src=${luajit_src%/src/luajit.c}

# Configure when the tree is new or an input of its configuration changed; then from
# scratch (--fresh), so that an option no longer given does not stay in the cache.
config=(
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-$arch-mingw.cmake"
  -DCMAKE_BUILD_TYPE=Release
  -DLUA_SOURCE_DIR="$LUA_SOURCE_DIR"
  -DLFS_SOURCE_DIR="$lfs_src"
  -DLUAJIT_SOURCE_DIR="$luajit_src"
  -DKARVO_WERROR="$([ -n "${KARVO_WERROR:-}" ] && echo ON || echo OFF)"
)
# (KARVO_CMAKE_ARGS is split into words, as a user writes several options in it.)
# shellcheck disable=SC2206
config+=(${KARVO_CMAKE_ARGS:-})
stamps=$build/.bootstrap
printf -v wanted '%s\n' "${config[@]}"
configured=
[ -f "$stamps/configure" ] && configured=$(<"$stamps/configure")$'\n'
if [ ! -f "$build/CMakeCache.txt" ] || [ "$configured" != "$wanted" ]; then
  fresh=()
  [ -f "$build/CMakeCache.txt" ] && fresh=(--fresh)
  rm -rf "$stamps"
  cmake "${fresh[@]}" -S "$top" -B "$build" "${config[@]}" >/dev/null
  mkdir -p "$stamps"
  printf '%s' "$wanted" >"$stamps/configure"
fi

# Build unless nothing the build reads changed since the last complete build of these
# targets: every entry of the checkout but build trees, dist/ and .git (a removed file
# changes its directory's time), the Lua, LuaFileSystem and LuaJIT sources, the installed
# packages and the tree's cache.
targets=()
for t in ${KARVO_TARGETS:-}; do targets+=(--target "$t"); done
label=${KARVO_TARGETS:-all}
built=$stamps/built-${label//[^A-Za-z0-9_.-]/_}
changed=yes
if [ -f "$built" ] && { [ -n "${KARVO_TARGETS:-}" ] || [ -f "$build/bin/karvo.dll" ]; }; then
  inputs=()
  for e in "$top"/* "$top"/.[!.]*; do
    case "$e" in "$top"/build*|"$top"/dist|"$top"/.git|"$top"/.deps|"$build") continue ;; esac
    [ -e "$e" ] && inputs+=("$e")
  done
  inputs+=("$LUA_SOURCE_DIR" "$lfs_src" "$luajit_src" /var/lib/dpkg/status "$build/CMakeCache.txt")
  newer=$(find "${inputs[@]}" -path "$build" -prune -o -newer "$built" -print -quit 2>/dev/null || echo unknown)
  [ -z "$newer" ] && changed=
fi
if [ -n "$changed" ]; then
  # The stamp is taken before the build: a file changed while it runs is newer than it.
  mkdir -p "$stamps"
  touch "$built.new"
  cmake --build "$build" -j "${KARVO_JOBS:-2}" "${targets[@]}" -- --no-print-directory >/dev/null
  mv "$built.new" "$built"
fi
