#!/usr/bin/env bash
# Builds everything (set-up included), then runs the heap check: every Lua test file and a
# short fuzz run with Wine's heap validation on every heap call, failing on any heap
# message. Some 20 times slower than the plain run; meant for before a release.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/bootstrap.sh"
. "$top/scripts/build-dir.sh"
cd "$build"
exec ctest -C heap -L heap -j "${KARVO_JOBS:-2}" --output-on-failure "$@"
