#!/usr/bin/env bash
# Builds the files benchmarks' references and runs them under Wine with the test harness's
# environment. Usage: bench/files/run.sh [walk runs] [copy/delete runs] [size] [only]
# size 1 is the 20,050-file tree, 4 one four times larger; only: "trees" (copy and delete),
# "copy" or "delete". KARVO_BENCH_SCRIPT=bench_ext.lua runs the karvo.ext files cases
# instead (walk and stat).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${KARVO_BUILD_DIR:-$top/build}
"$top/scripts/bootstrap.sh" >/dev/null
cmake --build "$build" --target files_bench -j "${KARVO_JOBS:-2}" >/dev/null
. "$build/tests/wine-env.sh"
"$build/tests/wine-setup.sh" start
trap '"$build/tests/wine-setup.sh" stop' EXIT
work_unix="$KARVO_WORK_UNIX/bench_files"
rm -rf "$work_unix" && mkdir -p "$work_unix"
cd "$work_unix"
if [ "${KARVO_BENCH_SCRIPT:-}" = bench_ext.lua ]; then
  # The memory case's directory of 100,000 files, made on the Unix side: Wine's creation
  # of a file looks the whole directory up, so making them through it grows with the square.
  mkdir wide && (cd wide && for i in $(seq -w 0 99999); do : >"file$i.dat"; done)
fi
# The user Wine runs as (wine-env.sh) works in what was made here.
karvo_hand_over "$work_unix"
bench_win="$KARVO_BIN\\..\\bench\\files"
wine "$build/bin/lua.exe" -e "package.cpath=[[$KARVO_BIN\\?.dll;$bench_win\\?.dll;]]..package.cpath" \
  "$KARVO_SOURCE\\bench\\files\\${KARVO_BENCH_SCRIPT:-bench_files.lua}" "$KARVO_WORK\\bench_files" "$@"
cd "$top"
rm -rf "$work_unix"
