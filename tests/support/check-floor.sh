#!/usr/bin/env bash
# A shipped binary loads on the oldest Windows release of its architecture: every function
# it imports from a system DLL, by name or by ordinal ("@<ordinal>"), must be on the list of
# allowed imports (floor-imports.txt beside this script), and the release that first
# exported it there must not be later than the floor. The headers cannot judge this:
# MinGW-w64 declares many later functions at _WIN32_WINNT 0x0500. Names each offending
# import.
# usage: check-floor.sh [--warn] <binary> [floor]      (OBJDUMP: the objdump to use)
#   floor   a release of the list (2000, xp, 2003sp1, vista, ...); by default the
#           architecture's: 2000 for 32-bit, 2003sp1 (the first x64 release) for 64-bit
#   --warn  only say what the binary loses (exit 0): for a build that was asked to go on
set -u
warn=
if [ "${1:-}" = --warn ]; then warn=1; shift; fi
bin=${1:?usage: check-floor.sh [--warn] <binary> [floor]}
floor=${2:-}
list=${KARVO_FLOOR_LIST:-$(cd "$(dirname "$0")" && pwd)/floor-imports.txt}
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
[ -f "$list" ] || { echo "FAIL: no list of allowed imports at $list"; exit 1; }
dump=$("$objdump" -p "$bin" 2>&1) || { echo "FAIL: $objdump cannot read $bin: $dump"; exit 1; }
case "$dump" in
  *"file format pei-i386"*) arch=x86 ;;
  *"file format pei-x86-64"*) arch=x64 ;;
  *) echo "FAIL: $bin is not a 32- or 64-bit Windows binary"; exit 1 ;;
esac
if [ -z "$floor" ]; then
  if [ $arch = x86 ]; then floor=2000; else floor=2003sp1; fi
fi

# "<dll> <function>" for each import by name, "<dll> @<ordinal>" for each by ordinal
# (lower-case DLL names). An ordinal import shows as its thunk (the high bit set, the
# ordinal in the low 16 bits) and "<none>" for the name.
imports=$(printf '%s\n' "$dump" | awk '
  function hex(s,   i, v) {
    v = 0
    for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
    return v
  }
  /^The Import Tables/ { on = 1; next }
  /^The Export Tables|^PE File Base Relocations|^The Function Table/ { on = 0 }
  on && /DLL Name:/ { dll = tolower($3); next }
  on && dll != "" && /^[[:space:]]+[0-9a-f]+[[:space:]]+[0-9a-f]+[[:space:]]+<none>/ {
    print dll, "@" (hex(substr(tolower($1), length($1) - 3)) % 65536); next
  }
  on && dll != "" && /^[[:space:]]+[0-9a-f]+[[:space:]]+[0-9]+[[:space:]]+[A-Za-z_?@$]/ { print dll, $3 }' | sort -u)
[ -n "$imports" ] || { echo "FAIL: no imports read from $bin"; exit 1; }

printf '%s\n' "$imports" | awk -v arch=$arch -v floor="$floor" -v warn="$warn" -v bin="$(basename "$bin")" -v listname="$(basename "$list")" '
  BEGIN {
    # The releases in the order they came out, each with its name. A later service pack of
    # an earlier line (XP SP3) comes after the release whose exports it took over.
    n = split("nt3.1 nt3.5 nt3.51 nt4 2000 xp xpsp1 2003 xpsp2 2003sp1 xpsp3 vista 7 8 8.1 10", order, " ")
    for (i = 1; i <= n; i++) rank[order[i]] = i
    name["nt3.1"] = "Windows NT 3.1"; name["nt3.5"] = "Windows NT 3.5"; name["nt3.51"] = "Windows NT 3.51"
    name["nt4"] = "Windows NT 4.0"; name["2000"] = "Windows 2000"; name["xp"] = "Windows XP"
    name["xpsp1"] = "Windows XP SP1"; name["2003"] = "Windows Server 2003"; name["xpsp2"] = "Windows XP SP2"
    name["2003sp1"] = "Windows Server 2003 SP1 (the first x64 release, with Windows XP x64)"
    name["xpsp3"] = "Windows XP SP3"; name["vista"] = "Windows Vista"; name["7"] = "Windows 7"
    name["8"] = "Windows 8"; name["8.1"] = "Windows 8.1"; name["10"] = "Windows 10"
    if (!(floor in rank)) { print "FAIL: unknown floor " floor; bad = 1; exit }
    label = warn ? "WARNING" : "FAIL"
  }
  # The list: "[dll]" sections, then lines "<release>[/<x64 release>] <function>...";
  # "-" for a release: not exported in that architecture at all.
  FNR == NR {
    # Every line says how its releases were decided (the header of the list).
    if ($0 !~ /^[[:space:]]*(#|$)/ && $1 !~ /^\[.*\]$/ &&
        $0 !~ /# source: (export-history|msvcrt-def|docs|unverified)([^a-z-]|$)/) {
      print "FAIL: " listname " line " FNR " does not say its source (# source: ...): " $0; bad = 1
    }
    sub(/#.*/, "")
    if ($0 ~ /^[[:space:]]*$/) next
    if ($1 ~ /^\[.*\]$/) { dll = tolower(substr($1, 2, length($1) - 2)); next }
    split($1, r, "/")
    rel = (arch == "x64" && (2 in r)) ? r[2] : r[1]
    if (rel != "-" && !(rel in rank)) { print "FAIL: " listname ": unknown release " rel " for " $2; bad = 1 }
    for (i = 2; i <= NF; i++) {
      if ((dll " " $i) in first) { print "FAIL: " listname ": " dll " " $i " is listed twice"; bad = 1 }
      first[dll " " $i] = rel
    }
    next
  }
  $1 == "lua51.dll" { next }   # the host interpreter'"'"'s, whichever it is
  {
    total++
    key = $1 " " $2
    if (!(key in first)) {
      print label ": " bin " imports " $1 "!" $2 ", which is not on the list of allowed imports (" listname ")"
      bad = 1; lost = 1
    } else if (first[key] == "-") {
      print label ": " bin " imports " $1 "!" $2 ", which the " arch " system does not export"
      bad = 1; lost = 1
    } else if (rank[first[key]] > rank[floor]) {
      print label ": " bin " imports " $1 "!" $2 ", first exported by " name[first[key]] ", later than " name[floor]
      bad = 1
      if (rank[first[key]] > need) need = rank[first[key]]
    }
  }
  END {
    if (warn && bad) {
      if (need) print "WARNING: " bin " does not load before " name[order[need]]
      if (lost) print "WARNING: " bin " imports functions that are not on the list: on which releases it loads is not known"
    }
    printf "%s: floor %s (%s), %d system imports checked, %s\n", bin, floor, arch, total, bad ? "not met" : "met"
    exit (bad && !warn) ? 1 : 0
  }' "$list" -
