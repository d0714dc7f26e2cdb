#!/usr/bin/env bash
# The DLL loads on the oldest Windows release it supports: every function in its import
# table must be declared by the MinGW-w64 headers at that release's _WIN32_WINNT/WINVER
# (they hide later functions behind those guards), and none of a list of functions known
# to be later may be imported at all. Fails naming each offending function.
# usage: check-floor.sh <dll> <C compiler> <floor, e.g. 0x0500>   (OBJDUMP: the objdump to use)
set -u
dll=$1
cc=$2
floor=$3
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "<dll> <function>" for each import by name.
"$objdump" -p "$dll" | awk '
  /DLL Name:/ { dll = tolower($3); next }
  /^[[:space:]]*$/ { next }
  dll != "" && /^[[:space:]]+[0-9a-f]+[[:space:]]+[0-9]+[[:space:]]+[A-Za-z_]/ { print dll, $3 }
  /^The Export Tables|^PE File Base Relocations/ { dll = "" }' | sort -u >"$work/imports"
count=$(wc -l <"$work/imports")
[ "$count" -gt 0 ] || { echo "FAIL: no imports read from $dll"; exit 1; }

status=0
# Functions of later releases, whatever the headers say.
later='GetTickCount64 InitializeSRWLock AcquireSRWLockExclusive AcquireSRWLockShared
  ReleaseSRWLockExclusive ReleaseSRWLockShared TryAcquireSRWLockExclusive TryAcquireSRWLockShared
  InitializeConditionVariable SleepConditionVariableCS SleepConditionVariableSRW
  WakeConditionVariable WakeAllConditionVariable InitOnceInitialize InitOnceExecuteOnce
  InitOnceBeginInitialize InitOnceComplete FlsAlloc FlsFree FlsGetValue FlsSetValue
  GetFileInformationByHandleEx AddVectoredExceptionHandler RemoveVectoredExceptionHandler
  AddVectoredContinueHandler GetNativeSystemInfo IsWow64Process'
for f in $later; do
  if awk -v f="$f" '$2 == f { found = 1 } END { exit !found }' "$work/imports"; then
    echo "FAIL: imports $f, which is later than the floor $floor"
    status=1
  fi
done

# The probe: each imported system function taken by address. Lua's own functions come from
# the host, and the C runtime's start-up entries (called by the MinGW-w64 start-up code,
# present in every msvcrt.dll, declared by no public header) are not the headers' to judge.
startup='_amsg_exit _initterm _lock _unlock'
{
  echo "#define _WIN32_WINNT $floor"
  echo "#define WINVER $floor"
  echo "#define __MSVCRT_VERSION__ 0x0600"
  for h in winsock.h windows.h lm.h winnetwk.h shellapi.h stdio.h stdlib.h string.h wchar.h time.h \
           locale.h io.h errno.h signal.h process.h math.h ctype.h setjmp.h; do
    echo "#include <$h>"
  done
  # Named as expressions: the CRT's data imports are macros of the headers.
  echo "void karvo_floor_probe(void) {"
  while read -r lib fn; do
    case "$lib" in lua51.dll) continue ;; esac
    case " $(echo $startup) " in *" $fn "*) continue ;; esac
    echo "  (void)($fn);"
  done <"$work/imports"
  echo "}"
} >"$work/probe.c"
if ! "$cc" -c -o "$work/probe.o" -Werror=implicit-function-declaration "$work/probe.c" 2>"$work/errors"; then
  missing=$(sed -n "s/.*error: .\([A-Za-z_0-9]*\). undeclared.*/\1/p" "$work/errors" | sort -u)
  if [ -z "$missing" ]; then
    echo "FAIL: the probe did not compile:"; cat "$work/errors"; exit 1
  fi
  for fn in $missing; do
    echo "FAIL: imports $fn from $(awk -v f="$fn" '$2 == f { print $1 }' "$work/imports"), not declared at _WIN32_WINNT=$floor"
  done
  status=1
fi
echo "floor $floor: $count imports checked, status $status"
exit $status
