#!/usr/bin/env bash
# The release zip of the module, made by its one command, as a user with a Lua of his own
# gets it: unpacked on C: of a fresh prefix beside a stock Lua 5.1 in C:\lua, its README's
# steps are run as they stand (each install route, then the first scripts). Its binaries
# meet the floor, are stripped, carry their version, and the debug information stays in
# the build tree.
# usage: zip-run.sh <build tree> <zip file> <work directory> <lua bundle> <version-read.exe>
#   (KARVO_WINE_ENV, OBJDUMP)
# shellcheck disable=SC2154  # name and top come from unpack_zip (common.sh)
set -u
# shellcheck source=/dev/null  # the build tree's wine-env.sh
. "$KARVO_WINE_ENV"
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
build=$1 zip=$2 work=$3 bundle=$4 version_read=$5
unpack_zip "$build" "$zip" "$work"
for f in karvo.dll README.md LICENSE docs/reference.md examples/first.lua examples/first-ext.lua \
         examples/tour.lua examples/tour/net.lua examples/recipes/logon.lua examples/recipes/README.md; do
  [ -f "$top/$f" ] || fail "$f is not in the zip"
done
for f in lua.exe lua51.dll; do [ ! -e "$top/$f" ] || fail "$f is in the zip of the module alone"; done

# A README for the one who unpacked it, not the developer's.
if grep -nE 'scripts/|rehearsal|\.sh\b|build/' "$top/README.md"; then fail "README.md speaks of the source tree"; fi
grep -q 'lua51.dll' "$top/README.md" && grep -q 'msvcrt.dll' "$top/README.md" && grep -q 'LUA_CPATH' "$top/README.md" ||
  fail "README.md does not name lua51.dll, msvcrt.dll and LUA_CPATH"

# Stripped, the debug information beside the zip; the floor; the version resource.
if "$OBJDUMP" -h "$top/karvo.dll" | grep -q '\.debug_'; then fail "karvo.dll carries debug sections"; fi
"$OBJDUMP" -t "$top/karvo.dll" | grep -q 'no symbols' || fail "karvo.dll carries a symbol table"
debug=$(dirname "$zip")/$name-debug/karvo.dll.debug
"$OBJDUMP" -h "$debug" 2>/dev/null | grep -q '\.debug_info' || fail "no debug information at $debug"
echo "karvo.dll: $(stat -c %s "$top/karvo.dll") bytes, debug information $(stat -c %s "$debug") bytes beside the zip"
"$here/../support/check-floor.sh" "$top/karvo.dll" || fail "karvo.dll of the zip does not meet the floor"
cp "$version_read" "$WINEPREFIX/drive_c/"
in_prefix . 'C:\version-read.exe' "C:\\$name\\karvo.dll" | grep -x "OriginalFilename=karvo.dll" ||
  fail "the version resource of the zip's karvo.dll"

# A stock Lua 5.1 in C:\lua, as the README's steps assume.
mkdir -p "$WINEPREFIX/drive_c/lua"
cp "$bundle/lua.exe" "$bundle/lua51.dll" "$WINEPREFIX/drive_c/lua/"
readme=$top/README.md
beside=$(readme_block "$readme" bat 1)
layout=$(readme_block "$readme" bat 2)
first=$(readme_block "$readme" bat 3)
printf '%s\n' "$beside" | grep -q 'copy karvo.dll' || fail "README: no step that copies karvo.dll: $beside"
printf '%s\n' "$layout" | grep -q 'LUA_CPATH' || fail "README: the lib\\lua\\5.1 step sets no LUA_CPATH: $layout"
printf '%s\n' "$first" | grep -q 'first.lua' || fail "README: no first scripts: $first"

# run_steps <tag> <steps...>: the README's lines as one batch file, run in the unpacked folder.
run_steps() {
  local tag=$1
  shift
  printf '%s\r\n' "@echo off" "$@" | sed 's/\r*$/\r/' >"$top/steps-$tag.bat"
  in_prefix "$name" cmd.exe /c "steps-$tag.bat"
}
expect_first() { # <tag> <output>
  local want
  for want in "^karvo 3\\.[0-9]* on " "^computer .*, user " "the Windows drive: .* GiB free" \
              "^filesize: cannot find file\\.$" "^Windows [0-9]+\\.[0-9]+ build [0-9]+" "^product name: " \
              "^a missing key: nil, .* \\(code [0-9]+\\)$"; do
    printf '%s\n' "$2" | grep -Eq "$want" || { printf '%s\n' "$2"; fail "$1: the first scripts did not print /$want/"; }
  done
  echo "$1: the first scripts ran"
}
out=$(run_steps beside "$beside" "$first") || { printf '%s\n' "$out"; fail "beside lua.exe: the steps failed"; }
expect_first "beside lua.exe" "$out"
rm -f "$WINEPREFIX/drive_c/lua/karvo.dll"

# Without the LUA_CPATH line a stock lua.exe does not find lib\lua\5.1; with it, it does.
out=$(run_steps layout "$layout" "$first") || { printf '%s\n' "$out"; fail "lib\\lua\\5.1: the steps failed"; }
expect_first "lib\\lua\\5.1 with LUA_CPATH" "$out"
out=$(run_steps nocpath "$first")
printf '%s\n' "$out" | grep -q "module 'karvo' not found" ||
  { printf '%s\n' "$out"; fail "lib\\lua\\5.1 was found without LUA_CPATH: the README's line would be needless"; }
echo "lib\\lua\\5.1 without LUA_CPATH: not found, as the README says"
echo PASS
