#!/usr/bin/env bash
# The floor check bites: each control DLL imports one function, and the check must fail on
# each later one, naming it, while the control of an old function passes.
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
while read -r fn dll at2000 atfloor; do
  for floor in 2000 arch; do
    if [ $floor = 2000 ]; then want=$at2000; out=$("$check" "$dir/control_$fn.dll" 2000 2>&1)
    else want=$atfloor; out=$("$check" "$dir/control_$fn.dll" 2>&1); fi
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
TABLE
exit $status
