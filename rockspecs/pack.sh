#!/usr/bin/env bash
# Packs karvo for LuaRocks into OUT: the source archive karvo-<version>.tar.gz (the commit's
# files: rockspecs/source-archive.sh), the rockspec of the release (source.url: the
# archive's public address, KARVO_SOURCE_URL, or else a fixed placeholder that the
# publisher replaces; with the archive's md5), the source rock karvo-<version>-1.src.rock,
# and the binary rock of the architecture that CONFIG names (karvo-<version>-1.win32-x86.rock
# or ...win32-x86_64.rock), built from the source rock with the MinGW-w64 cross tools.
# Every copy of the rockspec (beside the rocks and in each of them) holds that URL, never a
# path of this machine. The rocks are zipped again in a fixed form (entries in name order,
# the commit's time, no owner), so that they too depend on the commit alone.
#   rockspecs/pack.sh OUT CONFIG TOOLCHAIN
# CONFIG: a LuaRocks configuration for the cross build (arch, platforms, the Lua to build
# against; rockspecs/README.md); TOOLCHAIN: cmake/toolchain-<arch>-mingw.cmake.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 3 ] || { echo "usage: $0 OUT CONFIG TOOLCHAIN" >&2; exit 2; }
mkdir -p "$1"
out=$(cd "$1" && pwd) config=$(realpath "$2") toolchain=$(realpath "$3")
command -v luarocks >/dev/null || { echo "pack: luarocks is not installed" >&2; exit 1; }
command -v zip >/dev/null && command -v unzip >/dev/null || { echo "pack: zip and unzip are not installed" >&2; exit 1; }

archive=$("$top/rockspecs/source-archive.sh" "$out")
name=$(basename "$archive" .tar.gz)
version=${name#karvo-}
rockspec=$name-1.rockspec
[ -f "$top/rockspecs/$rockspec" ] || { echo "pack: no rockspecs/$rockspec for version $version" >&2; exit 1; }
url=${KARVO_SOURCE_URL:-https://example.org/karvo/$name.tar.gz}
case "$url" in
  */"$name.tar.gz") ;;
  *) echo "pack: KARVO_SOURCE_URL must name the archive itself (.../$name.tar.gz): $url" >&2; exit 1 ;;
esac
case "$url" in
  file:*|/*) echo "pack: KARVO_SOURCE_URL must be a public address, not a path of this machine: $url" >&2; exit 1 ;;
esac
md5=$(md5sum "$archive" | cut -d' ' -f1)
# The time of the rocks' entries: the commit's, as for the zips.
stamp=${SOURCE_DATE_EPOCH:-$(git -C "$top" log -1 --format=%ct 2>/dev/null || stat -c %Y "$top/CMakeLists.txt")}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# with_url <url> <rockspec written>: the checkout's rockspec, its source at that url.
with_url() {
  sed -e "s|^  url = .*|  url = \"$1\",\n  md5 = \"$md5\",|" "$top/rockspecs/$rockspec" >"$2"
  grep -q "md5 = \"$md5\"" "$2" || { echo "pack: rockspecs/$rockspec has no source url line" >&2; exit 1; }
}
# rezip <rock>: the same entries again, in name order, with the commit's time and one mode.
rezip() {
  local rock=$1 dir=$work/rezip
  rm -rf "$dir" && mkdir "$dir"
  (cd "$dir" && unzip -q "$rock" && find . -type f | LC_ALL=C sort | sed 's,^\./,,' >"$work/names" &&
   xargs -d '\n' chmod 0644 <"$work/names" && xargs -d '\n' touch -d "@$stamp" <"$work/names" &&
   rm -f "$rock" && TZ=UTC zip -X -D -q "$rock" -@ <"$work/names")
}
with_url "$url" "$out/$rockspec"

# LuaRocks packs the source rock from a rockspec it can fetch from: one naming the archive
# here, in a directory of its own; the source rock then gets the release's rockspec.
cp "$archive" "$work/"
with_url "file://$work/$name.tar.gz" "$work/$rockspec"
(cd "$work" && luarocks --lua-version 5.1 pack "$rockspec" >/dev/null)
cp "$out/$rockspec" "$work/$rockspec"
(cd "$work" && zip -q "$name-1.src.rock" "$rockspec")
rm -f "$out/$name-1.src.rock"
mv "$work/$name-1.src.rock" "$out/"
rezip "$out/$name-1.src.rock"

cd "$out"
# The binary rock: built from the source rock for Windows, as LuaRocks on Windows builds it.
CMAKE_TOOLCHAIN_FILE=$toolchain KARVO_MINGW_THREADS=win32 LUAROCKS_CONFIG=$config \
  luarocks --lua-version 5.1 build --pack-binary-rock "$name-1.src.rock" >"$work/build.log" 2>&1 ||
  { tail -n 30 "$work/build.log" >&2; echo "pack: the binary rock did not build" >&2; exit 1; }
arch=$(sed -n 's/^arch = "\(.*\)"$/\1/p' "$config")
[ -f "$name-1.$arch.rock" ] || { echo "pack: no $name-1.$arch.rock" >&2; exit 1; }
rezip "$out/$name-1.$arch.rock"
for rock in "$name-1.src.rock" "$name-1.$arch.rock"; do
  unzip -p "$rock" "$rockspec" | grep -q "url = \"$url\"" || { echo "pack: $rock holds another rockspec" >&2; exit 1; }
done
ls "$out"/$name-1.*.rock
