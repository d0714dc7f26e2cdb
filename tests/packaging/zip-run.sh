#!/usr/bin/env bash
# The release zip, made by its one command, unpacked beside a lua.exe: the DLL loads from
# the program's own directory (Lua's default search path), and the documents are there.
# usage: zip-run.sh <build tree> <zip file> <work directory> <directory of lua.exe and lua51.dll>
set -u
. "$KARVO_WINE_ENV"
here=$(cd "$(dirname "$0")" && pwd)
build=$1 zip=$2 work=$3 bin=$4
cmake --build "$build" --target karvo_zip >"$work.log" 2>&1 || { cat "$work.log"; echo "FAIL: the zip target"; exit 1; }
[ -f "$zip" ] || { echo "FAIL: no $zip"; exit 1; }
rm -rf "$work" && mkdir -p "$work" && cd "$work"
cmake -E tar xf "$zip" || { echo "FAIL: cannot unpack $zip"; exit 1; }
top=$work/$(basename "$zip" .zip)
for f in karvo.dll README.md LICENSE docs/reference.md examples/tour.lua; do
  [ -f "$top/$f" ] || { echo "FAIL: $f is not in the zip"; exit 1; }
done
cp "$bin/lua.exe" "$bin/lua51.dll" "$here/load-check.lua" "$top/"
cd "$top"
out=$(wine ./lua.exe load-check.lua 2>&1 </dev/null)
echo "$out"
printf '%s' "$out" | grep -q "loaded with 94 functions" || { echo "FAIL: karvo.dll from the zip did not load"; exit 1; }
echo PASS
