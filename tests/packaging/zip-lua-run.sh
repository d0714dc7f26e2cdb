#!/usr/bin/env bash
# The zip that carries its own interpreter, as an administrator without Lua gets it:
# unpacked on C: of a fresh prefix with Wine's own DLLs, its README's first step is all the
# set-up; every binary it ships meets the floor; the tour runs from it, finishes, and
# changes nothing outside its scratch directory, with and without --net-local (which acts
# on this machine's accounts and shares: here the simulated network's local workstation, as
# Wine's own netapi32 lacks NetUserSetInfo).
# usage: zip-lua-run.sh <build tree> <zip file> <work directory> <directory of the simulated
#   network's DLLs>   (KARVO_WINE_ENV, OBJDUMP)
# shellcheck disable=SC2154  # name and top come from unpack_zip (common.sh)
set -u
# shellcheck source=/dev/null  # the build tree's wine-env.sh
. "$KARVO_WINE_ENV"
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
build=$1 zip=$2 work=$3 netsim=$4
unpack_zip "$build" "$zip" "$work"
for f in lua.exe lua51.dll karvo.dll LICENSE-Lua.txt LICENSE README.md docs/reference.md examples/tour.lua \
         examples/recipes/README.md examples/recipes/cleanup.lua karvo-apply.lua karvo/apply.lua karvo/dkjson.lua \
         LICENSE-dkjson.txt; do
  [ -f "$top/$f" ] || fail "$f is not in the zip"
done
grep -q 'Lua' "$top/LICENSE-Lua.txt" || fail "LICENSE-Lua.txt is not Lua's licence"
for f in lua.exe lua51.dll karvo.dll; do
  "$here/../support/check-floor.sh" "$top/$f" || fail "$f of the zip does not meet the floor"
  if "$OBJDUMP" -h "$top/$f" | grep -q '\.debug_'; then fail "$f carries debug sections"; fi
done
# The debug information beside the zip: line tables for Lua's own code as for karvo.dll's,
# and no path of the trees it was built from (they are mapped to fixed roots).
source=$(cd "$here/../.." && pwd)
for f in lua.exe lua51.dll karvo.dll; do
  debug=$(dirname "$zip")/${name%-lua}-debug/$f.debug
  "$OBJDUMP" -h "$debug" 2>/dev/null | grep -q '\.debug_line' || fail "$debug has no line information"
  for tree in "$source" "$(realpath "$source")" "$build" "$(realpath "$build")"; do
    if grep -qaF "$tree/" "$debug"; then fail "$debug names the build machine's $tree"; fi
  done
done
"$OBJDUMP" --dwarf=info "$(dirname "$zip")/${name%-lua}-debug/lua51.dll.debug" 2>/dev/null | grep -q 'DW_AT_name.*lvm\.c' ||
  fail "lua51.dll.debug does not describe Lua's own lvm.c"
echo "lua.exe, lua51.dll, karvo.dll: line information beside the zip, under fixed source roots"
# os.difftime by subtraction (the shipped Lua does not call the C runtime's difftime).
out=$(in_prefix "$name" lua.exe -e "print(os.difftime(1700000060, 1700000000), os.difftime(7), os.difftime(-5, 5))")
[ "$out" = "$(printf '60\t7\t-10')" ] || fail "os.difftime answered: $out"
echo "os.difftime: $out"
# The desired-state runner from the unpacked folder, as the README names it (a variable of
# the runner's own process: nothing outside it changes).
printf '%s\n' 'return { { kind = "env", name = "KARVO_ZIP_RUNNER", value = "1" } }' >"$top/zipdoc.lua"
out=$(in_prefix "$name" lua.exe karvo-apply.lua zipdoc.lua --json) || { printf '%s\n' "$out"; fail "karvo-apply.lua failed"; }
printf '%s\n' "$out" | grep -q '"changes":\["+ env process KARVO_ZIP_RUNNER = \\"1\\""\]' ||
  { printf '%s\n' "$out"; fail "karvo-apply.lua answered otherwise"; }
grep -q 'karvo-apply.lua' "$top/README.md" || fail "README.md does not name the runner"
echo "karvo-apply.lua: runs from the unpacked folder"

# Its README starts with running a script: the first block, as it stands.
readme=$top/README.md
first_step=$(awk '/^```/ { print NR; exit }' "$readme")
setup_line=$(grep -n '^## ' "$readme" | head -n 1 | cut -d: -f1)
[ "$first_step" -gt "$setup_line" ] && sed -n "${setup_line}p" "$readme" | grep -q 'Running scripts' ||
  fail "README.md does not start with running scripts"
steps=$(readme_block "$readme" bat 1)
printf '%s\n' "$steps" | grep -q '^lua.exe examples\\first.lua' || fail "README: no first step: $steps"
printf '%s\r\n' "@echo off" "$steps" >"$top/steps.bat"
out=$(in_prefix "$name" cmd.exe /c steps.bat) || { printf '%s\n' "$out"; fail "the README's first step failed"; }
for want in "^karvo 3\\.[0-9]* on " "^filesize: cannot find file\\.$" "^product name: " "^a missing key: nil, "; do
  printf '%s\n' "$out" | grep -Eq "$want" || { printf '%s\n' "$out"; fail "the first scripts did not print /$want/"; }
done
echo "the README's first step ran the first scripts"

# A recipe's --help, and a dry run, on a machine outside any domain (Wine's own netapi32):
# the usage, then the accounts skipped with the system's reason, not an assert.
out=$(in_prefix "$name" lua.exe examples\\recipes\\cleanup.lua --help) ||
  { printf '%s\n' "$out"; fail "cleanup.lua --help failed"; }
printf '%s\n' "$out" | grep -q '^usage: lua cleanup.lua \[--dry-run\]' || { printf '%s\n' "$out"; fail "cleanup.lua --help: no usage"; }
mkdir -p "$WINEPREFIX/drive_c/nologs"
out=$(in_prefix "$name" lua.exe examples\\recipes\\cleanup.lua --dry-run 'C:\nologs') ||
  { printf '%s\n' "$out"; fail "cleanup.lua --dry-run outside a domain failed"; }
printf '%s\n' "$out" | grep -q '^accounts skipped: no domain controller: ' && printf '%s\n' "$out" | tail -n 1 |
  grep -qx '0 changes, 0 failed (dry run: nothing changed)' || { printf '%s\n' "$out"; fail "cleanup.lua outside a domain"; }
rmdir "$WINEPREFIX/drive_c/nologs"
echo "cleanup.lua: --help and a dry run outside a domain"

# The tour from the zip, on Wine's own DLLs. What it leaves: only its scratch directory.
# (The simulated network's own state beside its lock, karvo-netsim-*.lock, is not the tour's.)
snapshot() { (cd "$WINEPREFIX/drive_c" && find . \( -path './users/*/Temp/karvo-tour' -o -name 'karvo-netsim-*.lock' \) -prune -o -print | LC_ALL=C sort); }
for args in "" "--net-local"; do
  if [ -n "$args" ]; then
    # The simulated network without its query module: the tour cannot tell it from a real
    # machine, so only the argument lets it act.
    cp "$netsim/netapi32.dll" "$netsim/mpr.dll" "$netsim/netmsg.dll" "$top/"
    export WINEDLLOVERRIDES="netapi32,mpr=n,b;$WINEDLLOVERRIDES" KARVO_NETSIM_STATE=tour
  fi
  before=$(snapshot)
  out=$(in_prefix "$name" lua.exe examples\\tour.lua $args)
  status=$?
  printf '%s\n' "$out" | tail -n 3
  [ $status -eq 0 ] && printf '%s\n' "$out" | grep -q '^tour finished, [0-9]* error line' ||
    { printf '%s\n' "$out"; fail "the tour ${args:-without arguments} did not finish (status $status)"; }
  if [ -z "$args" ]; then
    printf '%s\n' "$out" | grep -q '^skipped: not on the simulated network' || fail "the tour ran its network part unasked"
  else
    printf '%s\n' "$out" | grep -q '^tourist is Tour Guest (made by the tour)$' ||
      fail "--net-local did not add the account"
    printf '%s\n' "$out" | grep -q 'primary controller of KARVO' && fail "--net-local asked the simulated domain"
  fi
  after=$(snapshot)
  [ "$before" = "$after" ] || { diff <(printf '%s\n' "$before") <(printf '%s\n' "$after"); fail "the tour ${args} changed files outside its scratch directory"; }
  echo "tour ${args:-without arguments}: finished, nothing changed outside its scratch directory"
done
echo PASS
