#!/usr/bin/env bash
# tests/support/sandbox.sh, the sandbox of the kit and the fuzz runs: the listed directories
# writable, everything else read-only (the home, the kernel's settings under /proc/sys) or a
# throwaway tmpfs (/tmp: a write there does not reach the host's), no way back to writable
# from inside, no block device, a PID namespace and a network of its own, the command's
# status passed on, a clear refusal.
set -u
build=$1
here=$(cd "$(dirname "$0")" && pwd)
sandbox=$(cd "$here/../support" && pwd)/sandbox.sh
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
# The command's write is refused by the read-only file system (not by sandbox.sh refusing).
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
# The command prints what it sees; the line must be as given.
sees() { # name, expected output, command...
  local name=$1 want=$2 got
  shift 2
  got=$("$@" 2>&1)
  if [ "$got" != "$want" ]; then echo "FAIL $name: saw '$got', expected '$want'"; failed=1; else echo "ok   $name"; fi
}
mkdir -p "$build/rehearsal"
open=$(mktemp -d "$build/rehearsal/confine-open.XXXXXX")
closed=$(mktemp -d "$build/rehearsal/confine-closed.XXXXXX")
check writable 0 "$sandbox" --bind "$open" -- sh -c "echo x >'$open/made'"
[ -f "$open/made" ] || { echo "FAIL writable: nothing made"; failed=1; }
for target in "$closed/made" "$HOME/karvo-confine-made"; do
  denied "read-only-$(basename "$(dirname "$target")")" "$sandbox" --bind "$open" -- sh -c "echo x >'$target'"
  [ ! -e "$target" ] || { echo "FAIL read-only: $target made"; rm -f "$target"; failed=1; }
done
# /tmp inside is a tmpfs of the sandbox's own: written there, nothing reaches the host's.
tmpmark=/tmp/karvo-confine-made-$$
check tmp 0 "$sandbox" --bind "$open" -- sh -c "echo x >'$tmpmark'"
[ ! -e "$tmpmark" ] || { echo "FAIL tmp: the host's $tmpmark made"; rm -f "$tmpmark"; failed=1; }
# The kernel's settings: the same value written back, so nothing changes even if it went through.
denied sysctl "$sandbox" --bind "$open" -- sh -c 'v=$(cat /proc/sys/vm/swappiness) && echo "$v" >/proc/sys/vm/swappiness'
# Root inside cannot make the file system writable again (as root, bwrap would keep the
# capabilities to do so unless they are dropped).
denied remount "$sandbox" --bind "$open" -- sh -c "mount -o remount,bind,rw / 2>/dev/null; mount -o remount,rw / 2>/dev/null
  echo x >'$closed/made'"
[ ! -e "$closed/made" ] || { echo "FAIL remount: $closed/made made"; rm -f "$closed/made"; failed=1; }
sees no-capabilities "CapEff:	0000000000000000" "$sandbox" -- grep CapEff /proc/self/status
# No block device node; the command is the second process of a PID namespace of its own;
# no network but a loopback of its own.
sees no-block-devices "" "$sandbox" -- find /dev -type b
sees pid-namespace 2 "$sandbox" -- sh -c 'echo $$'
sees network lo "$sandbox" -- sh -c "sed -n 's/^ *\\([a-z0-9]*\\):.*/\\1/p' /proc/net/dev"
check status 7 "$sandbox" --bind "$open" -- sh -c 'exit 7'
check missing 2 "$sandbox" --bind "$closed/none" -- true
grep -q "sandbox: no directory" "$build/rehearsal/confine.missing.out" || { echo "FAIL missing: no reason given"; failed=1; }
check usage 2 "$sandbox" --bind "$open" true
rm -rf "$open" "$closed"
exit $failed
