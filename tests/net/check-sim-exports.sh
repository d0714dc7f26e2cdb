#!/usr/bin/env bash
# The simulated netapi32.dll and mpr.dll export exactly what karvo.dll imports from them,
# besides the test queries, whose names begin with NetSim.
set -eu
karvo=$1
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
imports() { # dll-name
  "$objdump" -p "$karvo" | awk -v dll="$1" '
    /DLL Name:/ { inside = (tolower($3) == dll); next }
    inside && /^[[:space:]]*[0-9a-f]+[[:space:]]+[0-9]+[[:space:]]+[A-Za-z_]/ { print $3 }
    inside && /^$/ { inside = 0 }' | sort -u
}
exports() { # file
  "$objdump" -p "$1" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort -u
}
status=0
for sim in "${@:2}"; do
  name=$(basename "$sim" | tr 'A-Z' 'a-z')
  want=$(imports "$name")
  have=$(exports "$sim" | grep -v '^NetSim' || true)
  extra=$(exports "$sim" | grep '^NetSim' || true)
  echo "$name: imports $(echo $want | wc -w), exports $(echo $have | wc -w), test queries: ${extra:-none}"
  if [ "$want" != "$have" ]; then
    echo "$name differs:"; diff <(echo "$want") <(echo "$have") || true
    status=1
  fi
done
exit $status
