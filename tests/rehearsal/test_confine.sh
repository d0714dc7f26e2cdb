#!/usr/bin/env bash
# tests/support/confine.sh: the listed directories writable, everything else read-only
# (the host's temporary directory, the home, the kernel's settings under /proc/sys), no way
# back to writable from inside, the command's status passed on, a clear refusal.
set -u
build=$1
here=$(cd "$(dirname "$0")" && pwd)
confine=$(cd "$here/../support" && pwd)/confine.sh
failed=0
check() { # name, expected status, command...
  local name=$1 want=$2 got
  shift 2
  "$@" >"$build/rehearsal/confine.$name.out" 2>&1
  got=$?
  if [ "$got" -ne "$want" ]; then
    echo "FAIL $name: status $got, expected $want"; cat "$build/rehearsal/confine.$name.out"; failed=1
  else
    echo "ok   $name"
  fi
}
# The command's write is refused by the read-only file system (not by confine.sh refusing).
denied() { # name, command...
  local name=$1
  shift
  if "$@" >"$build/rehearsal/confine.$name.out" 2>&1 ||
     ! grep -q "Read-only file system" "$build/rehearsal/confine.$name.out"; then
    echo "FAIL $name: not refused as read-only"; cat "$build/rehearsal/confine.$name.out"; failed=1
  else
    echo "ok   $name"
  fi
}
mkdir -p "$build/rehearsal"
open=$(mktemp -d "$build/rehearsal/confine-open.XXXXXX")
closed=$(mktemp -d "$build/rehearsal/confine-closed.XXXXXX")
check writable 0 "$confine" "$open" -- sh -c "echo x >'$open/made'"
[ -f "$open/made" ] || { echo "FAIL writable: nothing made"; failed=1; }
for target in "$closed/made" "${TMPDIR:-/tmp}/karvo-confine-made" "$HOME/karvo-confine-made"; do
  denied "read-only-$(basename "$(dirname "$target")")" "$confine" "$open" -- sh -c "echo x >'$target'"
  [ ! -e "$target" ] || { echo "FAIL read-only: $target made"; rm -f "$target"; failed=1; }
done
# The kernel's settings: the same value written back, so nothing changes even if it went through.
denied sysctl "$confine" "$open" -- sh -c 'v=$(cat /proc/sys/vm/swappiness) && echo "$v" >/proc/sys/vm/swappiness'
# Root inside cannot make the file system writable again.
denied remount "$confine" "$open" -- sh -c "mount -o remount,bind,rw / 2>/dev/null; mount -o remount,rw / 2>/dev/null
  echo x >'$closed/made'"
check status 7 "$confine" "$open" -- sh -c 'exit 7'
check missing 2 "$confine" "$closed/none" -- true
grep -q "confine: no directory" "$build/rehearsal/confine.missing.out" || { echo "FAIL missing: no reason given"; failed=1; }
check usage 2 "$confine" "$open" true
rm -rf "$open" "$closed"
exit $failed
