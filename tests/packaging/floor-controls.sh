#!/usr/bin/env bash
# The floor check bites: each control DLL imports one function (or one ordinal), and the
# check must fail on each later one, naming it, while the control of an old function passes.
# usage: floor-controls.sh <directory of the control DLLs> <check-floor.sh>
#   (OBJDUMP: this toolchain's objdump)
set -u
dir=$1 check=$2
status=0
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
bits=32
"$objdump" -f "$dir/control_GetVersionExA.dll" | grep -q 'pei-x86-64' && bits=64
echo "controls for $bits-bit Windows"
# <function> <DLL it comes from> <verdict at Windows 2000> <verdict at this architecture's
# floor>. "fail32": fails for 32-bit, passes for 64-bit, whose first release has it;
# "pass32": passes for 32-bit, not judged for 64-bit (a 64-bit binary's own runtime needs
# functions of the first x64 release, so it never meets the floor of Windows 2000).
# "@<n>": an import by ordinal n (control_ordinal<n>.dll).
control() { case "$1" in @*) echo "$dir/control_ordinal${1#@}.dll" ;; *) echo "$dir/control_$1.dll" ;; esac; }
while read -r fn dll at2000 atfloor; do
  for floor in 2000 arch; do
    if [ $floor = 2000 ]; then want=$at2000; out=$("$check" "$(control "$fn")" 2000 2>&1)
    else want=$atfloor; out=$("$check" "$(control "$fn")" 2>&1); fi
    got=$?
    [ "$want" = fail32 ] && { [ $bits = 32 ] && want=fail || want=pass; }
    [ "$want" = pass32 ] && { [ $bits = 32 ] && want=pass || continue; }
    got=$([ $got -eq 0 ] && echo pass || echo fail)
    named=$(printf '%s\n' "$out" | grep -c "imports $dll!$fn,")
    if [ "$got" != "$want" ] || { [ "$want" = fail ] && [ "$named" -ne 1 ]; } ||
       { [ "$want" = pass ] && [ "$named" -ne 0 ]; }; then
      echo "FAIL: $fn at floor $floor: wanted $want, got $got:"; printf '%s\n' "$out" | sed 's/^/    /'
      status=1
    else
      echo "ok: $fn at floor $floor: $want"
      printf '%s\n' "$out" | grep "!$fn," | sed 's/^/    /'
    fi
  done
done <<'TABLE'
AttachConsole kernel32.dll fail fail32
GetSystemWow64DirectoryA kernel32.dll fail fail32
SetDllDirectoryA kernel32.dll fail fail32
GetProcessId kernel32.dll fail fail32
RegGetValueA advapi32.dll fail fail32
GetLogicalProcessorInformation kernel32.dll fail fail32
_aligned_malloc msvcrt.dll fail fail32
GetTickCount64 kernel32.dll fail fail
GetCurrentProcessorNumber kernel32.dll fail fail
GetVersionExA kernel32.dll pass32 pass
@500 ws2_32.dll fail fail
TABLE

# The list decides: an ordinal it names passes, and a line that does not say its source
# is refused, whatever the binary imports.
list=$(dirname "$check")/floor-imports.txt
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
{ cat "$list"; printf '[ws2_32.dll]\nnt4 @500  # source: docs\n'; } >"$tmp/ordinal.txt"
out=$(KARVO_FLOOR_LIST=$tmp/ordinal.txt "$check" "$(control @500)" 2>&1)
if [ $? -eq 0 ] && ! printf '%s\n' "$out" | grep -q FAIL; then
  echo "ok: @500 passes when the list names it"
else
  echo "FAIL: @500 named by the list:"; printf '%s\n' "$out" | sed 's/^/    /'; status=1
fi
{ cat "$list"; printf '[kernel32.dll]\nnt3.1 KarvoUnmarked\n'; } >"$tmp/unmarked.txt"
out=$(KARVO_FLOOR_LIST=$tmp/unmarked.txt "$check" "$(control GetVersionExA)" 2>&1)
if [ $? -ne 0 ] && printf '%s\n' "$out" | grep -q 'does not say its source.*KarvoUnmarked'; then
  echo "ok: a list line without its source is refused"
else
  echo "FAIL: a list line without its source:"; printf '%s\n' "$out" | sed 's/^/    /'; status=1
fi
exit $status
