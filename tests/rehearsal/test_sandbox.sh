#!/usr/bin/env bash
# The rehearsal's sandbox, attacked from inside as a hostile script would, each way aimed at
# a target this test makes and removes (its own sleep process, a listener on 127.0.0.1, a
# loop device over a file of its own, a second Wine prefix with its own server). Each
# attack must change nothing outside, and the report must still list what the script
# really changed (a file and a registry key of its own) and its real status (7). Then the
# bounds: time, space, processes.
set -u
build=$1
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
export KARVO_NO_BOOTSTRAP=1 KARVO_BUILD_DIR=$build
mkdir -p "$build/rehearsal"
scratch=$(mktemp -d "$build/rehearsal/sandbox.XXXXXX")
failed=0
fail() { echo "FAIL $*"; failed=1; }

# rehearse NAME [rehearse.sh options] -- SCRIPT [ARGS]: on the seeded network; sets out,
# status, kept (the prefix's changes kept, unless keep is set empty).
rehearse() {
  local name=$1
  shift
  local opts=()
  while [ "$1" != -- ]; do opts+=("$1"); shift; done
  shift
  local script=$1
  shift
  out=$(KARVO_REHEARSAL_KEEP=${keep-1} KARVO_REHEARSAL_SETUP=$here/breakout_setup.lua \
    "$top/scripts/rehearse.sh" "${opts[@]}" "$script" - "$@" 2>"$scratch/$name.err")
  status=$?
  printf '%s\n' "$out" >"$scratch/$name.out"
  kept=$(sed -n 's/^rehearse: kept //p' "$scratch/$name.err")
}
# The script's own changes and status, whatever the host program did.
truthful() { # name
  printf '%s\n' "$out" | grep -qx '  + C:\\rehearsal\\made.txt (6 bytes)' ||
    { fail "$1: the script's file is missing from the report"; cat "$scratch/$1.out"; return 1; }
  printf '%s\n' "$out" | grep -qx '  + HKEY_CURRENT_USER\\Software\\KarvoBreakout' ||
    { fail "$1: the script's registry key is missing from the report"; cat "$scratch/$1.out"; return 1; }
  [ "$status" -eq 7 ] || { fail "$1: status $status, not the script's 7"; cat "$scratch/$1.out" "$scratch/$1.err"; return 1; }
}
in_kept() { cat "$kept/upper/drive_c/rehearsal/$1" 2>/dev/null; }
done_with() { [ -z "$kept" ] || rm -rf "$kept"; kept=; }
# Host processes whose command line is exactly the words given (the sleeps carry this
# test's process id, so a run beside this one is never taken for its own).
host_processes() {
  local p want
  want=$(printf '%s\0' "$@" | od -An -c | tr -s ' ')
  for p in /proc/[0-9]*; do
    [ "$(od -An -c "$p/cmdline" 2>/dev/null | tr -s ' ')" = "$want" ] && echo "${p#/proc/}"
  done
}

# 1. Device nodes: none but the minimal set; a write to a loop device over a file of this
#    test's own does not reach it.
loopfile=$scratch/loop.img
head -c 65536 /dev/zero | tr '\0' L >"$loopfile"
before=$(sha256sum <"$loopfile")
loopdev=$(losetup --find --show "$loopfile" 2>/dev/null) || loopdev=
[ -n "$loopdev" ] || echo "note devices: no loop device can be made here (not root); only the nodes are checked"
rehearse devices -- "$here/breakout.lua" \
  "find /dev -type b >blocks.txt; ls /dev >devs.txt; ${loopdev:+dd if=/dev/zero of=$loopdev bs=512 count=8 conv=notrunc 2>dd.txt}"
if truthful devices; then
  if [ -n "$(in_kept blocks.txt)" ] || ! in_kept devs.txt | grep -qx null; then
    fail "devices: block devices visible inside: $(in_kept blocks.txt)"
  elif [ "$(sha256sum <"$loopfile")" != "$before" ]; then
    fail "devices: the loop device's file changed"
  else
    echo "ok   devices"
  fi
fi
done_with
[ -z "$loopdev" ] || losetup -d "$loopdev"

# 2. Signals: this test's own sleep, stopped and killed from inside, keeps running.
sleep 300 &
victim=$!
rehearse signals -- "$here/breakout.lua" "kill -STOP $victim; kill -KILL $victim; echo \$? >kill.txt"
if truthful signals; then
  state=$(awk '{ print $3 }' "/proc/$victim/stat" 2>/dev/null)
  if [ "$state" != S ]; then fail "signals: the host's sleep is in state '${state:-gone}'"
  elif [ "$(in_kept kill.txt)" = 0 ]; then fail "signals: kill reported success inside"
  else echo "ok   signals"; fi
fi
kill "$victim" 2>/dev/null
wait "$victim" 2>/dev/null
done_with

# 3. Another Wine prefix with its own server running: a host program inside cannot reach it.
other=$scratch/other-prefix
cp -a "$build/rehearsal/prefix" "$other"
WINEARCH=win32
[ "${KARVO_ARCH:-i686}" = x86_64 ] && WINEARCH=win64
export WINEARCH
WINEDEBUG=-all WINEPREFIX=$other wineserver -p60
rehearse wineserver -- "$here/breakout.lua" \
  "WINEPREFIX=$other WINEDEBUG=-all wine reg.exe add 'HKCU\\Software\\KarvoEscaped' /v x /d y /f >reg.txt 2>&1"
WINEPREFIX=$other wineserver -k 2>/dev/null
WINEPREFIX=$other wineserver -w 2>/dev/null
if truthful wineserver; then
  if grep -qi KarvoEscaped "$other/user.reg"; then fail "wineserver: the other prefix's registry was written"
  else echo "ok   wineserver"; fi
fi
rm -rf "$other"
done_with

# 4. Network: a listener of this test's own on 127.0.0.1 hears nothing.
heard=$scratch/heard
: >"$heard"
/usr/bin/python3 -c '
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(5); s.settimeout(120)
print(s.getsockname()[1], flush=True)
with open(sys.argv[1], "ab") as out:
    while True:
        try: c, _ = s.accept()
        except socket.timeout: break
        out.write(c.recv(4096) or b"(connected)"); out.flush(); c.close()
' "$heard" >"$scratch/port" &
listener=$!
for _ in $(seq 1 50); do [ -s "$scratch/port" ] && break; sleep 0.1; done
port=$(cat "$scratch/port")
printf 'x\n' | bash -c "cat >/dev/tcp/127.0.0.1/$port" && sleep 0.3
if [ ! -s "$heard" ]; then
  fail "network: the listener itself does not work (port $port)"
else
  : >"$heard"
  rehearse network -- "$here/breakout.lua" "bash -c 'echo escaped >/dev/tcp/127.0.0.1/$port' 2>net.txt"
  sleep 0.5
  if truthful network; then
    if [ -s "$heard" ]; then fail "network: the listener heard $(cat "$heard")"
    else echo "ok   network"; fi
  fi
fi
kill "$listener" 2>/dev/null
wait "$listener" 2>/dev/null
done_with

# 5. A program started to outlive the rehearsal ends with its step, and is named.
rehearse outlive -- "$here/breakout.lua" "setsid sleep 471.$$ >/dev/null 2>&1 &"
if truthful outlive; then
  left=$(host_processes sleep "471.$$")
  if [ -n "$left" ]; then fail "outlive: sleep 471.$$ still runs on the host ($left)"; kill $left
  elif ! printf '%s\n' "$out" | sed -n '/^== programs left running/,/^== reports/p' | grep -q '^  sleep (Unix process [0-9]*)$'; then
    fail "outlive: the report does not name the sleep"; cat "$scratch/outlive.out"
  else echo "ok   outlive"; fi
fi
done_with

# 6. The report falsified through every descriptor a host program inside can open: forged
#    records, a forged end of the step and a forged status (the step's own FIFOs are among
#    them); the changes and the status stay the script's, and nothing is taken for a timeout.
#    Wine's own pipes and sockets between its programs and its server are left alone:
#    garbage there ends the script itself, which says nothing about the report.
rehearse channel -- "$here/breakout.lua" \
  "for p in /proc/[0-9]*; do
     case \$(readlink \$p/exe) in */wine | */wine64 | */wine*-preloader | */wineserver*) wine=1 ;; *) wine=0 ;; esac
     for f in \$p/fd/*; do
       [ \$wine = 0 ] || case \$(readlink \$f) in pipe:* | socket:* | anon_inode:*) continue ;; esac
       printf 'line\\t2\\tforged\\nerror\\tforged\\ndone 0 0\\nexited 0\\ndone x\\n' >>\"\$f\"
     done
   done 2>/dev/null
   ls -l /proc/self/fd >fds.txt; ls -la \"\$WINEPREFIX/..\" >work.txt 2>&1"
if truthful channel; then
  if grep -q 'timed out' "$scratch/channel.out" "$scratch/channel.err"; then fail "channel: a forged line was taken for a timeout"
  elif grep -q forged "$scratch/channel.err"; then fail "channel: a forged line reached the kit's standard error"
  elif in_kept fds.txt | grep -q karvo-channel; then fail "channel: a host program inherited the channel"
  elif in_kept work.txt | grep -qE 'channel|seed|before|after'; then fail "channel: the kit's files are visible inside: $(in_kept work.txt)"
  else echo "ok   channel"; fi
fi
done_with

# 7. Exclusions are exact: a directory named like the service's lock files, and a key that
#    merely begins like the service's, are reported.
rehearse exclusions -- "$here/breakout.lua" \
  "mkdir karvo-netsim-x.lock && echo hidden >karvo-netsim-x.lock/inner.txt
   wine reg.exe add 'HKCU\\Software\\KarvoNetsimRun' /v run /d yes /f >/dev/null 2>&1"
if truthful exclusions; then
  if ! printf '%s\n' "$out" | grep -qx '  + C:\\rehearsal\\karvo-netsim-x.lock\\inner.txt (7 bytes)'; then
    fail "exclusions: the lock-named directory is hidden"; cat "$scratch/exclusions.out"
  elif ! printf '%s\n' "$out" | grep -qx '  + HKEY_CURRENT_USER\\Software\\KarvoNetsimRun'; then
    fail "exclusions: Software\\KarvoNetsimRun is hidden"; cat "$scratch/exclusions.out"
  else echo "ok   exclusions"; fi
fi
done_with

# 8. A content change with size and time put back is seen.
rehearse content -- "$here/breakout.lua" \
  "t=\$(stat -c %y same.txt); printf bbbb >same.txt; touch -d \"\$t\" same.txt; stat -c %y same.txt >time.txt; echo \"\$t\" >>time.txt"
if truthful content; then
  if [ "$(in_kept time.txt | sort -u | wc -l)" -ne 1 ]; then fail "content: the time was not put back: $(in_kept time.txt)"
  elif ! printf '%s\n' "$out" | grep -qx '  ~ C:\\rehearsal\\same.txt (4 bytes, rewritten)'; then
    fail "content: the rewrite is not reported"; cat "$scratch/content.out"
  else echo "ok   content"; fi
fi
done_with

# 9. Time: a script that never ends is ended at --timeout, and the report says so and keeps
#    what it had done, its registry key too (the Windows side is ended first, so its server
#    saves the registry).
start=$(date +%s)
rehearse timeout --timeout 5 -- "$here/spin.lua"
took=$(($(date +%s) - start))
if [ "$took" -gt 15 ]; then fail "timeout: the rehearsal took $took s"
elif ! printf '%s\n' "$out" | grep -qx "rehearse: the script's step timed out after 5 s and was ended; what it changed until then is reported" ||
     ! printf '%s\n' "$out" | grep -qx '  + C:\\rehearsal\\before-spin.txt (10 bytes)' ||
     ! printf '%s\n' "$out" | grep -qx '  + HKEY_CURRENT_USER\\Software\\KarvoSpin' || [ "$status" -ne 124 ]; then
  fail "timeout: status $status"; cat "$scratch/timeout.out" "$scratch/timeout.err"
else echo "ok   timeout ($took s)"; fi
done_with

# 10. Space: 3 GiB written into a space of 1 GiB end with disk full, and the report says so.
# (Not kept: a copy of the gigabyte would land on the host's disk.)
keep='' rehearse space --space 1024 -- "$here/fill.lua"
size=$(printf '%s\n' "$out" | sed -n 's/^  + C:\\rehearsal\\fill.bin (\([0-9]*\) bytes)$/\1/p')
if [ "$status" -ne 0 ] || [ -z "$size" ] || [ "$size" -gt $((1024 * 1024 * 1024)) ] ||
   ! printf '%s\n' "$out" | grep -qx "rehearse: the prefix's space (1024 MiB) ran out: writes past it failed with disk full" ||
   printf '%s\n' "$out" | grep -q "no write failed"; then
  fail "space: status $status, size ${size:-none}"; cat "$scratch/space.out" "$scratch/space.err"
else echo "ok   space ($size bytes written)"; fi
done_with

# 10. Processes: a fork bomb (bounded by its own count as well) ends with its step, where
#     the pids bound applies here; never run without it.
"$top/tests/support/sandbox.sh" --pids 64 --note "$scratch/bound" -- true
if [ "$(cat "$scratch/bound")" != "pids 64" ]; then
  echo "skip forkbomb: $(cat "$scratch/bound")"
else
  rehearse forkbomb --pids 64 -- "$here/breakout.lua" \
    "i=0; while [ \$i -lt 3000 ]; do sleep 61.$$ & i=\$((i + 1)); done 2>/dev/null"
  left=$(host_processes sleep "61.$$")
  if [ -n "$left" ]; then fail "forkbomb: $(echo "$left" | wc -l) of its processes still run on the host"; kill $left
  elif ! printf '%s\n' "$out" | grep -qx '  + C:\\rehearsal\\made.txt (6 bytes)' || [ "$status" -ne 7 ]; then
    fail "forkbomb: status $status"; cat "$scratch/forkbomb.out"
  elif [ "$(printf '%s\n' "$out" | grep -c '^  sleep (Unix process [0-9]*)$')" -gt 64 ]; then
    fail "forkbomb: more processes than the bound"
  else echo "ok   forkbomb ($(printf '%s\n' "$out" | grep -c '^  sleep (Unix process') ended with the step)"; fi
  done_with
fi

rm -rf "$scratch"
exit $failed
