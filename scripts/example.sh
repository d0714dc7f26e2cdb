#!/usr/bin/env bash
# Builds everything (set-up included) and runs the example admin script under Wine, on the
# simulated services, inside a directory on the prefix's own C: drive.
# shellcheck disable=SC2154  # build comes from scripts/build-dir.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/bootstrap.sh" >/dev/null
. "$top/scripts/build-dir.sh"
"$build/tests/wine-setup.sh" start
trap '"$build/tests/wine-setup.sh" stop' EXIT
. "$build/tests/wine-env.sh"
[ -f "$build/tests/example-env.sh" ] && . "$build/tests/example-env.sh"
work="$KARVO_WORK_UNIX/example"
rm -rf "$work" && karvo_as_test_user mkdir -p "$work"  # (wine-env.sh: the user Wine runs as writes there)
export KARVO_EXAMPLE_DIR="$KARVO_WORK\\example"
cd "$work"
wine "$build/bin/lua.exe" -e "package.cpath=[[$KARVO_BIN\\?.dll;]]..package.cpath" \
  "$KARVO_SOURCE\\examples\\tour.lua" "$@"
