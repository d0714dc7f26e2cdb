#!/usr/bin/env bash
# Makes the release in dist/: for each architecture the zip of the module
# (karvo-<version>-win32.zip, -win64.zip) and the one with its own interpreter (-win32-lua.zip,
# -win64-lua.zip), the source archive karvo-<version>.tar.gz, and the rocks: the source rock
# and a binary rock per architecture (karvo-<version>-1.win32-x86.rock, ...win32-x86_64.rock),
# and the Ansible collection with both architectures' runtime (karvo-windows-<version>.tar.gz,
# by ansible-galaxy).
# Each architecture's tree is set up and built as for the tests; the zips hold the DLL those
# tests run, stripped, its debug information kept in the build tree beside the zip
# (build/karvo-<version>-win32-debug/).
# Every shipped file is a function of the commit alone (the same bytes from any checkout of
# it, anywhere; signing aside): scripts/reproduce.sh proves it.
#   ./scripts/package.sh [--source-url URL] [--cert CERT.pem --key KEY.pem [--pass-file FILE]]
# --source-url: the public address the source archive will have (.../karvo-<version>.tar.gz),
# written into every copy of the rockspec; without it they hold a placeholder
# (https://example.org/karvo/...) for the publisher to replace.
# With a certificate and its key every binary (karvo.dll, lua.exe, lua51.dll) is signed with
# Authenticode (osslsigncode) before it goes into a zip or a rock; --pass-file names a file
# holding the key's password. No timestamp is added: add one with osslsigncode's -t when a
# timestamp server can be reached.
# shellcheck disable=SC2154  # arch and build come from scripts/build-dir.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
usage() { echo "usage: $0 [--source-url URL] [--cert CERT.pem --key KEY.pem [--pass-file FILE]]" >&2; exit 2; }
unset KARVO_SIGN_CERT KARVO_SIGN_KEY KARVO_SIGN_PASSFILE
while [ $# -gt 0 ]; do
  case "$1" in
    --source-url) [ $# -ge 2 ] || usage; export KARVO_SOURCE_URL=$2; shift 2 ;;
    --cert) [ $# -ge 2 ] || usage; KARVO_SIGN_CERT=$(realpath "$2"); export KARVO_SIGN_CERT; shift 2 ;;
    --key) [ $# -ge 2 ] || usage; KARVO_SIGN_KEY=$(realpath "$2"); export KARVO_SIGN_KEY; shift 2 ;;
    --pass-file) [ $# -ge 2 ] || usage; KARVO_SIGN_PASSFILE=$(realpath "$2"); export KARVO_SIGN_PASSFILE; shift 2 ;;
    *) usage ;;
  esac
done
if [ -n "${KARVO_SIGN_CERT:-}${KARVO_SIGN_KEY:-}" ] && { [ -z "${KARVO_SIGN_CERT:-}" ] || [ -z "${KARVO_SIGN_KEY:-}" ]; }; then
  echo "package: signing needs both --cert and --key" >&2
  exit 2
fi
dist=$top/dist
mkdir -p "$dist"
unset KARVO_BUILD_DIR KARVO_PACKAGE_OUT  # each architecture in its default tree, the zips there
trees=()
for KARVO_ARCH in i686 x86_64; do
  export KARVO_ARCH
  "$top/scripts/bootstrap.sh"
  . "$top/scripts/build-dir.sh"
  cmake --build "$build" --target karvo_zip >/dev/null
  # The zips are made in the tree, beside their binaries' debug information, which stays there.
  version=$(sed -n 's/^project(karvo VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
  cp "$build"/karvo-"$version"-win*.zip "$dist/"
  "$top/rockspecs/pack.sh" "$dist" "$build/tests/packaging/luarocks-config.lua" \
    "$top/cmake/toolchain-$arch-mingw.cmake" >/dev/null
  trees+=("$build")
done
"$top/scripts/collection.sh" "$dist" "${trees[@]}" >/dev/null
ls -l "$dist"
