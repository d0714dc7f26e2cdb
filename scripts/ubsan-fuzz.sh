#!/usr/bin/env bash
# The fuzz driver against a karvo.dll built with undefined-behaviour checks that trap
# (-fsanitize=undefined -fsanitize-undefined-trap-on-error): any such fault ends lua.exe at
# once, which the driver's run counts as a failure. A tree of its own (build-ubsan/, i686),
# with only what the fuzz run needs built. Arguments go to ctest.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
export KARVO_ARCH=i686
export KARVO_BUILD_DIR=${KARVO_UBSAN_BUILD_DIR:-$top/build-ubsan}
export KARVO_CMAKE_ARGS="-DKARVO_UBSAN=ON -DLUAJIT_SOURCE_DIR="
export KARVO_TARGETS="karvo_test_runtime netsim"
"$top/scripts/bootstrap.sh"
cd "$KARVO_BUILD_DIR"
exec ctest -R '^fuzz\.driver$' --output-on-failure "$@"
