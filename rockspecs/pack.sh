#!/usr/bin/env bash
# Packs karvo for LuaRocks into OUT: the source archive karvo-<version>.tar.gz (the files of
# this checkout, tracked or new, that git does not ignore), the rockspec of the release
# (source.url: that archive by its absolute file:// path, with its md5), the source rock
# karvo-<version>-1.src.rock, and the binary rock of the architecture that CONFIG names
# (karvo-<version>-1.win32-x86.rock or ...win32-x86_64.rock), built from the source rock
# with the MinGW-w64 cross tools.
#   rockspecs/pack.sh OUT CONFIG TOOLCHAIN
# CONFIG: a LuaRocks configuration for the cross build (arch, platforms, the Lua to build
# against; rockspecs/README.md); TOOLCHAIN: cmake/toolchain-<arch>-mingw.cmake.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 3 ] || { echo "usage: $0 OUT CONFIG TOOLCHAIN" >&2; exit 2; }
mkdir -p "$1"
out=$(cd "$1" && pwd) config=$(realpath "$2") toolchain=$(realpath "$3")
command -v luarocks >/dev/null || { echo "pack: luarocks is not installed" >&2; exit 1; }
version=$(sed -n 's/^project(karvo VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
name=karvo-$version
rockspec=$name-1.rockspec
[ -f "$top/rockspecs/$rockspec" ] || { echo "pack: no rockspecs/$rockspec for version $version" >&2; exit 1; }

# The source archive: the same bytes for the same files (sorted, one owner, the time of the
# last commit), so that both architectures' runs write the same archive.
stamp=$(git -C "$top" log -1 --format=%ct 2>/dev/null || echo 0)
if [ -n "$(git -C "$top" status --porcelain 2>/dev/null)" ]; then
  echo "pack: warning: the checkout has changes that are not committed; the archive holds them as they are" >&2
fi
list=$(mktemp)
trap 'rm -f "$list"' EXIT
(cd "$top" && git ls-files -z --cached --others --exclude-standard) |
  while IFS= read -r -d '' f; do [ -f "$top/$f" ] && printf '%s\0' "$f"; done >"$list"
[ -s "$list" ] || { echo "pack: $top is not a git checkout with files" >&2; exit 1; }
tar -C "$top" --null -T "$list" --sort=name --mtime="@$stamp" --owner=0 --group=0 --numeric-owner \
  --transform "s,^,$name/," -cf - | gzip -n >"$out/$name.tar.gz"
md5=$(md5sum "$out/$name.tar.gz" | cut -d' ' -f1)

# The rockspec of the release: the checkout's, its source pointing at the archive.
sed -e "s|^  url = .*|  url = \"file://$out/$name.tar.gz\",\n  md5 = \"$md5\",|" \
  "$top/rockspecs/$rockspec" >"$out/$rockspec"
grep -q "md5 = \"$md5\"" "$out/$rockspec" || { echo "pack: rockspecs/$rockspec has no source url line" >&2; exit 1; }

cd "$out"
rm -f "$name-1.src.rock"
luarocks --lua-version 5.1 pack "$rockspec" >/dev/null
# The binary rock: built from the source rock for Windows, as LuaRocks on Windows builds it.
CMAKE_TOOLCHAIN_FILE=$toolchain KARVO_MINGW_THREADS=win32 LUAROCKS_CONFIG=$config \
  luarocks --lua-version 5.1 build --pack-binary-rock "$name-1.src.rock" >"$out/build.log" 2>&1 ||
  { tail -n 30 "$out/build.log" >&2; echo "pack: the binary rock did not build" >&2; exit 1; }
rm -f "$out/build.log"
ls "$out"/$name-1.*.rock
