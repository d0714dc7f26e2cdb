#!/usr/bin/env bash
# Builds everything (set-up included) and runs every test; ends with ctest's summary.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/bootstrap.sh"
build=${KARVO_BUILD_DIR:-$top/build}
cd "$build"
exec ctest -j "${KARVO_JOBS:-2}" --output-on-failure "$@"
