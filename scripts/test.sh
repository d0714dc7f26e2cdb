#!/usr/bin/env bash
# Builds everything (set-up included) and runs every test; ends with ctest's summary.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/bootstrap.sh"
. "$top/scripts/build-dir.sh"
cd "$build"
exec ctest -j "${KARVO_JOBS:-2}" --output-on-failure "$@"
