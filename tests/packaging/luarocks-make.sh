#!/usr/bin/env bash
# The rockspec passes luarocks lint, and luarocks make (the cmake build type, the
# installed-Lua route, the MinGW-w64 cross tools) installs a karvo.dll into a fresh tree
# that lua.exe then loads under Wine.
# usage: luarocks-make.sh <source> <luarocks config> <toolchain file> <work directory> <lua.exe>
set -u
# shellcheck source=/dev/null  # the build tree's wine-env.sh
. "$KARVO_WINE_ENV"
src=$1 config=$2 toolchain=$3 work=$4 lua=$5
command -v luarocks >/dev/null || { echo "skipped: luarocks is not installed"; exit 77; }
rockspec=rockspecs/karvo-3.0-1.rockspec
rm -rf "$work" && mkdir -p "$work/src"
# luarocks make builds in the source directory: a copy of what the build needs.
cp -r "$src"/CMakeLists.txt "$src"/LICENSE "$src"/README.md "$src"/cmake "$src"/src "$src"/docs \
  "$src"/examples "$src"/rockspecs "$work/src/"
cd "$work/src" || exit 1
luarocks --lua-version 5.1 lint "$rockspec" || { echo "FAIL: luarocks lint"; exit 1; }
echo "luarocks lint: passed"
if ! CMAKE_TOOLCHAIN_FILE=$toolchain KARVO_MINGW_THREADS=win32 LUAROCKS_CONFIG=$config \
    luarocks --lua-version 5.1 --tree "$work/tree" make "$rockspec" >"$work/make.log" 2>&1; then
  tail -n 30 "$work/make.log"; echo "FAIL: luarocks make"; exit 1
fi
tail -n 1 "$work/make.log"
dll=$work/tree/lib/lua/5.1/karvo.dll
[ -f "$dll" ] || { echo "FAIL: no $dll"; exit 1; }
[ -f "$work/tree/lib/luarocks/rocks-5.1/karvo/3.0-1/doc/docs/reference.md" ] || { echo "FAIL: the reference was not installed"; exit 1; }
winpath() { printf 'Z:%s' "$(printf '%s' "$1" | tr / '\\')"; }
out=$(wine "$lua" -e "package.cpath=[[$(winpath "$work/tree/lib/lua/5.1")\\?.dll]]" \
  "$(winpath "$src/tests/packaging/load-check.lua")" 2>&1 </dev/null)
echo "$out"
printf '%s' "$out" | grep -q "loaded with 94 functions" || { echo "FAIL: the installed DLL did not load"; exit 1; }
echo PASS
