#!/usr/bin/env bash
# Writes the source archive of a release, OUT/karvo-<version>.tar.gz: the files of the
# commit that is checked out (git archive of HEAD), under karvo-<version>/, each with the
# commit's time, so that one commit always gives the same bytes. Nothing that is not
# committed goes in: no untracked file, no change in the working tree (a warning names
# them). Outside a git checkout it refuses, unless KARVO_SOURCE_VERSION names the version
# of the files as they stand; then the archive holds every file of the directory but the
# build trees (build*/), dist/, .deps and .git, with the time SOURCE_DATE_EPOCH gives, or
# else that of CMakeLists.txt.
#   rockspecs/source-archive.sh OUT [SOURCE]    (prints the archive's path)
# SOURCE: the source tree to pack (default: the one this script is in).
set -euo pipefail
[ $# -eq 1 ] || [ $# -eq 2 ] || { echo "usage: $0 OUT [SOURCE]" >&2; exit 2; }
top=$(cd "${2:-$(dirname "$0")/..}" && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
version_of() { sed -n 's/^project(karvo VERSION \([0-9.]*\).*/\1/p'; }

git_top=$(git -C "$top" rev-parse --show-toplevel 2>/dev/null || true)
if [ -n "$git_top" ] && [ "$(realpath "$git_top")" = "$(realpath "$top")" ] &&
   git -C "$top" rev-parse -q --verify HEAD >/dev/null; then
  version=$(git -C "$top" show HEAD:CMakeLists.txt | version_of)
  [ -n "$version" ] || { echo "source-archive: the commit's CMakeLists.txt names no version" >&2; exit 1; }
  if [ -n "${KARVO_SOURCE_VERSION:-}" ] && [ "$KARVO_SOURCE_VERSION" != "$version" ]; then
    echo "source-archive: KARVO_SOURCE_VERSION is $KARVO_SOURCE_VERSION, the commit's version $version" >&2
    exit 1
  fi
  changes=$(git -C "$top" status --porcelain 2>/dev/null | head -n 5)
  if [ -n "$changes" ]; then
    printf 'source-archive: warning: the archive holds the commit %s alone, not these (and any other) changes:\n%s\n' \
      "$(git -C "$top" rev-parse --short HEAD)" "$changes" >&2
  fi
  name=karvo-$version
  git -C "$top" archive --format=tar --prefix="$name/" HEAD | gzip -n >"$out/$name.tar.gz.new"
else
  if [ -z "${KARVO_SOURCE_VERSION:-}" ]; then
    echo "source-archive: $top is not a git checkout, so there is no commit to make the archive from." >&2
    echo "source-archive: to pack the files of this directory as they stand, name their version:" >&2
    echo "source-archive:   KARVO_SOURCE_VERSION=<version> $0 $*" >&2
    exit 1
  fi
  version=$(version_of <"$top/CMakeLists.txt")
  if [ "$KARVO_SOURCE_VERSION" != "$version" ]; then
    echo "source-archive: KARVO_SOURCE_VERSION is $KARVO_SOURCE_VERSION, CMakeLists.txt says $version" >&2
    exit 1
  fi
  name=karvo-$version
  stamp=${SOURCE_DATE_EPOCH:-$(stat -c %Y "$top/CMakeLists.txt")}
  (cd "$top" && find . \( -path './build*' -o -path ./dist -o -path ./.deps -o -path ./.git \) -prune -o \
     \( -type f -o -type l \) -print0) |
    tar -C "$top" --null -T - --sort=name --mtime="@$stamp" --owner=0 --group=0 --numeric-owner \
      --transform "s,^\./,$name/," -cf - | gzip -n >"$out/$name.tar.gz.new"
fi
mv "$out/$name.tar.gz.new" "$out/$name.tar.gz"
echo "$out/$name.tar.gz"
