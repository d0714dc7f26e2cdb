#!/usr/bin/env bash
# Proves that the release is a function of the commit alone: the commit checked out (HEAD;
# changes not committed are not part of it) is cloned twice, at paths of different
# lengths, each clone with its own copy of the Lua source distribution; each builds its release zips as
# a release tree does (unsigned), and the zips and the source archives of the two are
# compared byte for byte. One tree is in the temporary directory, the other in the
# checkout. A difference names the files inside that differ and keeps both trees for a
# look; otherwise they are removed.
#   ./scripts/reproduce.sh [i686] [x86_64]     (default: both)
# KARVO_JOBS (default 2), KARVO_REPRODUCE_DIR (default build-reproduce/ in the checkout),
# LUA_SOURCE_DIR (default: the bootstrap's Lua source).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(i686 x86_64)
for arch in "${archs[@]}"; do
  case "$arch" in i686|x86_64) ;; *) echo "reproduce: no architecture $arch (i686 or x86_64)" >&2; exit 2 ;; esac
done
lua=${LUA_SOURCE_DIR:-}
if [ -z "$lua" ]; then
  found=$(compgen -G "$top/.deps/lua5.1-*/src/lua.c" || true)
  [ -n "$found" ] || { echo "reproduce: no Lua source: run scripts/bootstrap.sh first" >&2; exit 1; }
  lua=$(dirname "${found%%$'\n'*}")
fi
head=$(git -C "$top" rev-parse -q --verify HEAD 2>/dev/null) ||
  { echo "reproduce: skipped: $top is not a git checkout (there is no commit to rebuild)"; exit 77; }
work=${KARVO_REPRODUCE_DIR:-$top/build-reproduce}
version=$(git -C "$top" show HEAD:CMakeLists.txt | sed -n 's/^project(karvo VERSION \([0-9.]*\).*/\1/p')
start=$(date +%s)
rm -rf "$work"
mkdir -p "$work"
if [ -n "$(git -C "$top" status --porcelain --untracked-files=no)" ]; then
  echo "reproduce: note: the checkout has changes that are not committed; this proves the commit $head alone" >&2
fi

# The two trees: different paths (lengths too), the same commit; one in the temporary
# directory, whose path sorts before the toolchain's /usr (the linker orders some input by
# file name), the other in the checkout.
outside=$(mktemp -d "${TMPDIR:-/tmp}/karvo-reproduce.XXXXXX")
trees=("$outside/a" "$work/second-tree-at-a-longer-path/b")
for t in "${trees[@]}"; do
  mkdir -p "$t"
  git clone -q --no-checkout "$top" "$t/karvo"
  git -C "$t/karvo" checkout -q --detach "$head"
  # The whole distribution, as the bootstrap has it: the zip takes Lua's COPYRIGHT beside src/.
  mkdir -p "$t/lua"
  cp -r "$(dirname "$lua")/." "$t/lua/"
  "$top/rockspecs/source-archive.sh" "$t/dist" "$t/karvo" >/dev/null
done

status=0
# same <file a> <file b> <label>: byte for byte; for zips, the entries that differ.
same() {
  if cmp -s "$1" "$2"; then
    echo "same: $3 ($(stat -c %s "$1") bytes, sha256 $(sha256sum "$1" | cut -c1-16))"
    return
  fi
  status=1
  echo "DIFFERENT: $3"
  case "$1" in
    *.zip)
      local x
      x=$work/unpacked/$(basename "$1")
      rm -rf "$x" && mkdir -p "$x/a" "$x/b"
      (cd "$x/a" && unzip -q "$1") && (cd "$x/b" && unzip -q "$2")
      diff -rq "$x/a" "$x/b" | sed 's/^/    /' || true
      unzip -Z -v "$1" >"$x/a.list" && unzip -Z -v "$2" >"$x/b.list"
      diff "$x/a.list" "$x/b.list" | grep -E '^[<>] +(file last modified|Unix file|extra field|offset|[^ ].*/)' |
        head -n 20 | sed 's/^/    /' || true ;;
  esac
}
same "${trees[0]}/dist/karvo-$version.tar.gz" "${trees[1]}/dist/karvo-$version.tar.gz" "karvo-$version.tar.gz"

for arch in "${archs[@]}"; do
  for t in "${trees[@]}"; do
    tree=$t/build-$arch
    cmake -S "$t/karvo" -B "$tree" -DCMAKE_TOOLCHAIN_FILE="$t/karvo/cmake/toolchain-$arch-mingw.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DLUA_SOURCE_DIR="$t/lua/$(basename "$lua")" -DKARVO_TESTS=OFF >"$tree.log" 2>&1 ||
      { tail -n 20 "$tree.log" >&2; echo "reproduce: configuring $tree failed" >&2; exit 1; }
    # (SOURCE_DATE_EPOCH from the environment would hide a zip that takes another time.)
    env -u SOURCE_DATE_EPOCH -u KARVO_PACKAGE_OUT -u KARVO_SIGN_CERT -u KARVO_SIGN_KEY \
      cmake --build "$tree" -j "${KARVO_JOBS:-2}" --target karvo_zip >>"$tree.log" 2>&1 ||
      { tail -n 30 "$tree.log" >&2; echo "reproduce: building $tree failed" >&2; exit 1; }
  done
  bits=win32
  [ "$arch" = x86_64 ] && bits=win64
  for zip in "karvo-$version-$bits.zip" "karvo-$version-$bits-lua.zip"; do
    same "${trees[0]}/build-$arch/$zip" "${trees[1]}/build-$arch/$zip" "$zip"
  done
done

echo "reproduce: ${archs[*]}: $(( $(date +%s) - start )) s"
if [ $status -ne 0 ]; then
  echo "reproduce: the two trees made different files; they stay in $outside and $work" >&2
  exit 1
fi
rm -rf "$work" "$outside"
echo "reproduce: the commit ${head:0:12} gives the same release from both trees"
