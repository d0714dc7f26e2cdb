#!/usr/bin/env bash
# Builds the Ansible collection karvo.windows with its runtime: the collection tree of the
# checkout, the runtime of each built tree given (scripts/stage-runtime.sh) in its
# files/runtime, packed by ansible-galaxy into OUT/karvo-windows-<version>.tar.gz.
#   scripts/collection.sh OUT BUILD_TREE...
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 2 ] || { echo "usage: $0 OUT BUILD_TREE..." >&2; exit 2; }
out=$(realpath -m "$1")
shift
command -v ansible-galaxy >/dev/null || { echo "collection: ansible-galaxy is missing (apt-get install ansible-core)" >&2; exit 1; }
stage=$(mktemp -d "${TMPDIR:-/tmp}/karvo-collection.XXXXXX")
trap 'rm -rf "$stage"' EXIT
cp -r "$top/collections/ansible_collections/karvo/windows" "$stage/windows"
find "$stage/windows" -name __pycache__ -prune -exec rm -rf {} +
"$top/scripts/stage-runtime.sh" "$stage/windows/files/runtime" "$@"
mkdir -p "$out"
ANSIBLE_HOME=$stage/home ansible-galaxy collection build --force --output-path "$out" "$stage/windows"
