#!/usr/bin/env bash
# A user's build with a posix thread-model MinGW-w64 compiler and no toolchain file of ours
# (the default compiler of several distributions): configure stops and says what to
# install or pass; with KARVO_ALLOW_LATER_IMPORTS=ON it builds, and the floor check run
# after the link names what the DLL has lost.
# usage: thread-model.sh <source> <i686|x86_64> <Lua include directory> <Lua library> <work directory>
set -u
src=$1 arch=$2 lua_inc=$3 lua_lib=$4 work=$5
fail() { echo "FAIL: $*"; exit 1; }
cc=$arch-w64-mingw32-gcc-posix cxx=$arch-w64-mingw32-g++-posix
command -v "$cxx" >/dev/null || { echo "skipped: $cxx is not installed"; exit 77; }
rm -rf "$work" && mkdir -p "$work"
configure() { # <tree> <more options...>
  local tree=$1
  shift
  cmake -S "$src" -B "$work/$tree" -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_RC_COMPILER="$arch-w64-mingw32-windres" -DCMAKE_BUILD_TYPE=Release \
    -DLUA_INCLUDE_DIR="$lua_inc" -DLUA_LIBRARY="$lua_lib" -DKARVO_TESTS=OFF "$@" >"$work/$tree.log" 2>&1
}
if configure refused; then cat "$work/refused.log"; fail "configure accepted the posix thread model"; fi
msg=$(tr -s ' \n' '  ' <"$work/refused.log")
for want in "uses the posix thread model" "GetTickCount64" "g++-mingw-w64-" "-win32" \
            "cmake/toolchain-" "KARVO_MINGW_THREADS=win32" "-DKARVO_ALLOW_LATER_IMPORTS=ON"; do
  case "$msg" in *"$want"*) ;; *) cat "$work/refused.log"; fail "the refusal does not say \"$want\"" ;; esac
done
echo "refused: $(grep -m 1 -o 'uses the posix thread model[^.]*' "$work/refused.log")"

configure allowed -DKARVO_ALLOW_LATER_IMPORTS=ON || { cat "$work/allowed.log"; fail "configure with KARVO_ALLOW_LATER_IMPORTS=ON"; }
cmake --build "$work/allowed" --target karvo -j "${KARVO_JOBS:-2}" >"$work/build.log" 2>&1 ||
  { tail -n 30 "$work/build.log"; fail "the build with KARVO_ALLOW_LATER_IMPORTS=ON"; }
grep 'WARNING: karvo.dll' "$work/build.log"
grep -q 'WARNING: karvo.dll imports kernel32.dll!GetTickCount64, first exported by Windows Vista' "$work/build.log" &&
  grep -q 'WARNING: karvo.dll does not load before Windows Vista' "$work/build.log" ||
  fail "the build did not say what the DLL lost"
rm -rf "$work"
echo PASS
