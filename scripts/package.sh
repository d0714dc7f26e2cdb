#!/usr/bin/env bash
# Makes the release zips karvo-<version>-win32.zip and karvo-<version>-win64.zip in dist/:
# each architecture's tree is set up and built as for the tests, then CMake's install rules
# and CPack pack the DLL that those tests run (karvo.dll, README, LICENSE, the reference,
# the examples).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$top/dist"
unset KARVO_BUILD_DIR  # each architecture in its default tree
for KARVO_ARCH in i686 x86_64; do
  export KARVO_ARCH
  "$top/scripts/bootstrap.sh"
  . "$top/scripts/build-dir.sh"
  cmake --build "$build" --target karvo_zip >/dev/null
  cp "$build"/karvo-*-win*.zip "$top/dist/"
done
ls -l "$top/dist"
