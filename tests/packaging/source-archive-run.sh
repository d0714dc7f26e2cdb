#!/usr/bin/env bash
# The source archive comes from the commit: in a clone of this checkout with an untracked
# file and an uncommitted change, it holds exactly the commit's files (the change as
# committed, the untracked file not at all), and twice the same bytes; outside a git
# checkout it refuses, naming what to do, and with the version named it packs the files
# as they stand, build trees left out.
# usage: source-archive-run.sh <source> <work directory>
set -u
src=$1 work=$2
fail() { echo "FAIL: $*"; exit 1; }
rm -rf "$work" && mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
head=$(git -C "$src" rev-parse HEAD) || { echo "skipped: $src is not a git checkout"; exit 77; }
git clone -q --no-checkout "$src" "$work/clone" && git -C "$work/clone" checkout -q --detach "$head" ||
  fail "cannot clone $src"
clone=$work/clone
version=$(sed -n 's/^project(karvo VERSION \([0-9.]*\).*/\1/p' "$clone/CMakeLists.txt")
name=karvo-$version
echo "stray" >"$clone/untracked.txt"
echo "-- not committed" >>"$clone/LICENSE"
mkdir -p "$clone/build-x/big" && echo "build output" >"$clone/build-x/big/file"

archive=$("$src/rockspecs/source-archive.sh" "$work/a" "$clone" 2>"$work/warn") || { cat "$work/warn"; fail "the archive of the clone"; }
[ "$archive" = "$work/a/$name.tar.gz" ] || fail "the archive is at $archive"
grep -q "warning: the archive holds the commit" "$work/warn" || { cat "$work/warn"; fail "no warning about the changes"; }
tar -tzf "$archive" | grep -v '/$' | sed "s,^$name/,," | LC_ALL=C sort >"$work/listed"
git -C "$clone" ls-tree -r --name-only HEAD | LC_ALL=C sort >"$work/committed"
cmp -s "$work/listed" "$work/committed" || { diff "$work/committed" "$work/listed"; fail "the archive's files are not the commit's"; }
tar -xzOf "$archive" "$name/LICENSE" | cmp -s - <(git -C "$clone" show HEAD:LICENSE) ||
  fail "LICENSE in the archive is not the committed one"
echo "the archive holds the commit's $(wc -l <"$work/committed") files, no untracked or uncommitted one"
"$src/rockspecs/source-archive.sh" "$work/b" "$clone" >/dev/null 2>&1 || fail "the second archive"
cmp "$archive" "$work/b/$name.tar.gz" || fail "two archives of one commit differ"
echo "twice the same bytes"

# Outside a git checkout: the commit's files alone, no .git.
mkdir "$work/plain"
git -C "$clone" archive HEAD | tar -x -C "$work/plain"
mkdir -p "$work/plain/build/x" && echo "build output" >"$work/plain/build/x/file"
if "$src/rockspecs/source-archive.sh" "$work/c" "$work/plain" >"$work/out" 2>&1; then fail "packed outside a git checkout unasked"; fi
grep -q "is not a git checkout" "$work/out" && grep -q "KARVO_SOURCE_VERSION=" "$work/out" ||
  { cat "$work/out"; fail "the refusal does not say why and what to do"; }
[ ! -e "$work/c/$name.tar.gz" ] || fail "an archive was left after the refusal"
echo "outside a git checkout: refused ($(head -n 1 "$work/out"))"
if KARVO_SOURCE_VERSION=0.0 "$src/rockspecs/source-archive.sh" "$work/c" "$work/plain" >/dev/null 2>&1; then
  fail "packed with a version that is not the files'"
fi
KARVO_SOURCE_VERSION=$version "$src/rockspecs/source-archive.sh" "$work/c" "$work/plain" >/dev/null || fail "packing with the version named"
tar -tzf "$work/c/$name.tar.gz" | grep -v '/$' | sed "s,^$name/,," | LC_ALL=C sort >"$work/plain-listed"
cmp -s "$work/plain-listed" "$work/committed" || { diff "$work/committed" "$work/plain-listed"; fail "the files as they stand"; }
echo "with KARVO_SOURCE_VERSION=$version: the files as they stand, the build tree left out"
echo PASS
