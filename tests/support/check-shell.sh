#!/usr/bin/env bash
# The project's shell scripts as shellcheck judges them at warning level: every *.sh and
# *.sh.in file of the source tree and the CI entry point, sourced files followed.
#   check-shell.sh SOURCE_DIR
set -u
top=$1
command -v shellcheck >/dev/null 2>&1 || { echo "shellcheck is missing (the bootstrap installs it)"; exit 1; }
cd "$top" || exit 1
files=()
while IFS= read -r -d '' f; do files+=("$f"); done < <(
  find . \( -path ./.git -o -path './build*' -o -path ./.deps -o -path ./dist \) -prune -o \
    -type f \( -name '*.sh' -o -name '*.sh.in' \) -print0 | sort -z)
[ -f .ci/run ] && files+=(.ci/run)
echo "shellcheck -S warning: ${#files[@]} files"
shellcheck -S warning -x "${files[@]}"
