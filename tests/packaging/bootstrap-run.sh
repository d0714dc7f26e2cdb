#!/usr/bin/env bash
# scripts/bootstrap.sh on a scratch tree of its own (only the lua51 target, to keep it
# small): a run with nothing to do builds nothing; each configure input (KARVO_WERROR,
# KARVO_CMAKE_ARGS, LUA_SOURCE_DIR) reconfigures when it changes, and an option no longer
# given leaves the cache; a changed source file is rebuilt, and a removed one makes the
# build run.
# usage: bootstrap-run.sh <source> <architecture> <Lua source directory> <work directory>
set -u
src=$1 arch=$2 lua=$3 work=$4
fail() { echo "FAIL: $*"; exit 1; }
rm -rf "$work" && mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
export KARVO_ARCH=$arch KARVO_BUILD_DIR=$work/tree KARVO_TARGETS=lua51 KARVO_JOBS=${KARVO_JOBS:-2}
unset KARVO_WERROR KARVO_CMAKE_ARGS LUA_SOURCE_DIR
boot() { "$src/scripts/bootstrap.sh" >"$work/boot.log" 2>&1 || { cat "$work/boot.log"; fail "bootstrap ($*)"; }; }
cache() { sed -n "s/^$1:[A-Z]*=//p" "$KARVO_BUILD_DIR/CMakeCache.txt"; }
mtime() { stat -c %.9Y "$1"; }
expect() { # <variable> <value> <when>
  [ "$(cache "$1")" = "$2" ] || fail "$3: $1 is '$(cache "$1")', not '$2'"
}
dll=$KARVO_BUILD_DIR/bin/lua51.dll
stamp=$KARVO_BUILD_DIR/.bootstrap/built-lua51

boot "a new tree"
[ -f "$dll" ] && [ -f "$stamp" ] || fail "the new tree has no lua51.dll or no stamp"
expect KARVO_WERROR OFF "a new tree"
was=$(mtime "$stamp")
boot "nothing changed"
[ "$(mtime "$stamp")" = "$was" ] || fail "a run with nothing changed built again"
echo "nothing changed: nothing built"

KARVO_WERROR=1 boot "KARVO_WERROR=1"
expect KARVO_WERROR ON "KARVO_WERROR=1"
KARVO_WERROR=1 KARVO_CMAKE_ARGS="-DKARVO_INSTALL_DOCDIR=elsewhere -DKARVO_DEBUG_LINK=OFF" boot "KARVO_CMAKE_ARGS"
expect KARVO_INSTALL_DOCDIR elsewhere "KARVO_CMAKE_ARGS given"
expect KARVO_DEBUG_LINK OFF "KARVO_CMAKE_ARGS given"
boot "the options no longer given"
expect KARVO_WERROR OFF "KARVO_WERROR no longer given"
expect KARVO_INSTALL_DOCDIR share/doc/karvo "KARVO_CMAKE_ARGS no longer given"
# (an option of the release tree alone: gone from this cache, as it was before)
expect KARVO_DEBUG_LINK "" "KARVO_CMAKE_ARGS no longer given"
echo "KARVO_WERROR, KARVO_CMAKE_ARGS: reconfigured when given and when no longer given"

cp -r "$lua" "$work/lua"
was=$(mtime "$dll")
LUA_SOURCE_DIR=$work/lua boot "LUA_SOURCE_DIR"
expect LUA_SOURCE_DIR "$work/lua" "LUA_SOURCE_DIR given"
[ "$(mtime "$dll")" != "$was" ] || fail "lua51.dll was not built from the other LUA_SOURCE_DIR"
was=$(mtime "$dll")
touch "$work/lua/lapi.c"
LUA_SOURCE_DIR=$work/lua boot "a changed source"
[ "$(mtime "$dll")" != "$was" ] || fail "a changed lapi.c was not built"
# A removed file changes only its directory: the build runs all the same.
was=$(mtime "$stamp")
rm "$work/lua/print.c"
LUA_SOURCE_DIR=$work/lua boot "a removed file"
[ "$(mtime "$stamp")" != "$was" ] || fail "a removed source file did not make the build run"
echo "LUA_SOURCE_DIR: reconfigured and built; a changed source built again; a removed one made it run"
echo PASS
