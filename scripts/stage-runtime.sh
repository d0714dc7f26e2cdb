#!/usr/bin/env bash
# Lays out karvo's runtime for the Ansible collection: for each built tree given, the
# interpreter of its release (lua.exe, lua51.dll), its karvo.dll and the desired-state
# runner with its JSON library, under DEST/x86 (an i686 tree) or DEST/x64 (an x86_64 tree).
#   scripts/stage-runtime.sh DEST BUILD_TREE...
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 2 ] || { echo "usage: $0 DEST BUILD_TREE..." >&2; exit 2; }
dest=$1
shift
dkjson=/usr/share/lua/5.1/dkjson.lua
[ -f "$dkjson" ] || { echo "stage-runtime: $dkjson is missing (apt-get install lua-dkjson)" >&2; exit 1; }
for build in "$@"; do
  case $(sed -n 's/^CMAKE_TOOLCHAIN_FILE:[A-Z]*=.*toolchain-\(.*\)-mingw.cmake$/\1/p' "$build/CMakeCache.txt") in
    i686) arch=x86 ;;
    x86_64) arch=x64 ;;
    *) echo "stage-runtime: $build is no i686 or x86_64 tree" >&2; exit 1 ;;
  esac
  for f in "$build/release/lua-bundle/lua.exe" "$build/release/lua-bundle/lua51.dll" "$build/bin/karvo.dll"; do
    [ -f "$f" ] || { echo "stage-runtime: $f is missing (build the tree first)" >&2; exit 1; }
  done
  out=$dest/$arch
  rm -rf "$out"
  mkdir -p "$out/karvo"
  cp "$build/release/lua-bundle/lua.exe" "$build/release/lua-bundle/lua51.dll" "$build/bin/karvo.dll" \
    "$top/src/apply/karvo-apply.lua" "$out/"
  cp "$top/src/apply/karvo/apply.lua" "$out/karvo/"
  cp "$dkjson" "$out/karvo/dkjson.lua"
done
