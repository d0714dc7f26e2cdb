#!/usr/bin/env bash
# karvo.dll's version resource, read back through the system's version functions under
# Wine: the project's version in the fixed and the string part (both four-part), the licence's copyright
# line, the original file name, a description that names the architecture.
# usage: version-check.sh <version-read.exe> <karvo.dll> <version> <LICENSE>   (KARVO_WINE_ENV)
set -u
# shellcheck source=/dev/null  # the build tree's wine-env.sh
. "$KARVO_WINE_ENV"
reader=$1 dll=$2 version=$3 license=$4
winpath() { printf 'Z:%s' "$(printf '%s' "$1" | tr / '\\')"; }
out=$(wine "$reader" "$(winpath "$dll")" </dev/null 2>&1 | sed 's/\r$//')
printf '%s\n' "$out"
fixed=$version
while [ "$(printf '%s' "$fixed" | tr -cd . | wc -c)" -lt 3 ]; do fixed=$fixed.0; done
bits=32-bit
"${OBJDUMP:-objdump}" -f "$dll" | grep -q pei-x86-64 && bits=64-bit
copyright=$(grep -m 1 '^Copyright ' "$license")
status=0
for want in "fixed.file=$fixed" "fixed.product=$fixed" "fixed.type=2" "FileVersion=$fixed" \
            "ProductVersion=$fixed" "ProductName=karvo" "OriginalFilename=karvo.dll" "InternalName=karvo" \
            "LegalCopyright=$copyright" "FileDescription=karvo $bits: Windows administration for Lua 5.1"; do
  printf '%s\n' "$out" | grep -qxF "$want" || { echo "FAIL: wanted $want"; status=1; }
done
[ $status -eq 0 ] && echo PASS
exit $status
