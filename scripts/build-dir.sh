# shellcheck shell=bash disable=SC2034
# Sourced by the scripts: the architecture (KARVO_ARCH, i686 or x86_64) and its build tree
# (KARVO_BUILD_DIR, by default build/ for i686 and build-x86_64/ for x86_64) in $arch and $build.
arch=${KARVO_ARCH:-i686}
case "$arch" in
  i686) build=${KARVO_BUILD_DIR:-$top/build} ;;
  x86_64) build=${KARVO_BUILD_DIR:-$top/build-x86_64} ;;
  *) echo "KARVO_ARCH must be i686 or x86_64" >&2; exit 2 ;;
esac
