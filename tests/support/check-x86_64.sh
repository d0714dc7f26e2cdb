#!/usr/bin/env bash
# The module's sources must build for 64-bit Windows too: compile each of them for
# x86_64 (syntax and warnings, as errors). Exits 77 (skipped) without that compiler.
set -u
src=$1
lua=$2
# The headers the build generates (the same for every architecture), such as the ensure chunk.
generated=${3:-$src/src}
cxx=${CXX_X86_64:-x86_64-w64-mingw32-g++-posix}
command -v "$cxx" >/dev/null || { echo "skipped: $cxx is not installed"; exit 77; }
status=0
count=0
for f in "$src"/src/*/*.cpp; do
  count=$((count + 1))
  "$cxx" -std=c++17 -fsyntax-only -Wall -Wextra -Wshadow -Werror -DWIN32_LEAN_AND_MEAN -DNOMINMAX \
    -D_WIN32_WINNT=0x0500 -DWINVER=0x0500 -DLUA_BUILD_AS_DLL -I"$src/src" -I"$lua" -I"$generated" "$f" || status=1
done
echo "x86_64: $count sources compiled, status $status"
exit $status
