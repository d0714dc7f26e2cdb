#!/usr/bin/env bash
# The rocks of a release, made as the package script makes them: the source archive, the
# rockspec naming it by the configured public address (in every copy), the source rock
# (which luarocks unpacks), the binary rock labelled for this architecture's Windows; that
# rock installs into a fresh tree only with the same label (LuaRocks refuses it elsewhere), and the karvo.dll it installs loads under Wine with
# its 94 functions and karvo.ext, meets the floor, and is stripped without a debug link.
# usage: rocks-run.sh <source> <luarocks config> <toolchain file> <work directory> <lua bundle>
#   (KARVO_WINE_ENV, OBJDUMP)
set -u
# shellcheck source=/dev/null  # the build tree's wine-env.sh
. "$KARVO_WINE_ENV"
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
src=$1 config=$2 toolchain=$3 work=$4 bundle=$5
command -v luarocks >/dev/null || { echo "skipped: luarocks is not installed"; exit 77; }
arch=$(sed -n 's/^arch = "\(.*\)"$/\1/p' "$config")
[ -n "$arch" ] || fail "the LuaRocks configuration $config sets no arch"
rm -rf "$work.rocks" && mkdir -p "$work.rocks"
out=$work.rocks/dist
version=$(sed -n 's/^project(karvo VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
public=https://example.org/karvo/test/karvo-$version.tar.gz
KARVO_SOURCE_URL=$public "$src/rockspecs/pack.sh" "$out" "$config" "$toolchain" || fail "rockspecs/pack.sh"
for f in karvo-$version.tar.gz karvo-$version-1.rockspec karvo-$version-1.src.rock karvo-$version-1.$arch.rock; do
  [ -f "$out/$f" ] || fail "no $f"
done
echo "packed: $(cd "$out" && ls)"
# Every copy of the rockspec names the archive by the configured public address, with its
# md5, and no path of this machine.
md5=$(md5sum "$out/karvo-$version.tar.gz" | cut -d' ' -f1)
spec=karvo-$version-1.rockspec
for copy in "dist" "karvo-$version-1.src.rock" "karvo-$version-1.$arch.rock"; do
  if [ "$copy" = dist ]; then text=$(cat "$out/$spec"); else text=$(unzip -p "$out/$copy" "$spec"); fi
  printf '%s\n' "$text" | grep -qxF "  url = \"$public\"," || fail "the rockspec in $copy does not name $public"
  printf '%s\n' "$text" | grep -qxF "  md5 = \"$md5\"," || fail "the rockspec in $copy has not the archive's md5"
  if printf '%s\n' "$text" | grep -nE 'file:|/tmp/|'"$work"; then fail "the rockspec in $copy names a local path"; fi
done
echo "the rockspec beside the rocks and in both: $public, md5 $md5"

cd "$work.rocks" || fail "cannot enter $work.rocks"
luarocks --lua-version 5.1 unpack "$out/karvo-$version-1.src.rock" >unpack.log 2>&1 || { cat unpack.log; fail "luarocks unpack"; }
[ -f "karvo-$version-1/karvo-$version/CMakeLists.txt" ] || fail "the unpacked source rock holds no sources"
echo "luarocks unpack: the source rock holds the release's sources"

rock=$out/karvo-$version-1.$arch.rock
if luarocks --lua-version 5.1 --tree "$work.rocks/other" install "$rock" >other.log 2>&1; then
  fail "the binary rock installed under LuaRocks' own arch"
fi
grep -q "Incompatible architecture" other.log || { cat other.log; fail "no architecture refusal"; }
echo "without arch = \"$arch\": Incompatible architecture, as it should"
LUAROCKS_CONFIG=$config luarocks --lua-version 5.1 --tree "$work.rocks/tree" install "$rock" >install.log 2>&1 ||
  { cat install.log; fail "luarocks install of the binary rock"; }
dll=$work.rocks/tree/lib/lua/5.1/karvo.dll
[ -f "$dll" ] || fail "no $dll"
"$here/../support/check-floor.sh" "$dll" || fail "the rock's karvo.dll does not meet the floor"
# LuaRocks removed the build tree a debug file would be in: the DLL links to none.
if "$OBJDUMP" -h "$dll" | grep -q 'gnu_debuglink'; then fail "the rock's karvo.dll links to a debug file it lacks"; fi
if "$OBJDUMP" -h "$dll" | grep -q '\.debug_'; then fail "the rock's karvo.dll carries debug sections"; fi

trap cleanup_prefix EXIT
fresh_prefix "$work"
mkdir -p "$WINEPREFIX/drive_c/rocks/lua"
cp -r "$work.rocks/tree" "$WINEPREFIX/drive_c/rocks/"
cp "$bundle/lua.exe" "$bundle/lua51.dll" "$here/load-check.lua" "$WINEPREFIX/drive_c/rocks/lua/"
out=$(in_prefix rocks/lua lua.exe -e 'package.cpath=[[C:\rocks\tree\lib\lua\5.1\?.dll]]' load-check.lua)
printf '%s\n' "$out"
printf '%s\n' "$out" | grep -q "loaded with 94 functions and karvo.ext" || fail "the installed rock did not load"
rm -rf "$work.rocks"
echo PASS
