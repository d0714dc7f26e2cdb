#!/usr/bin/env bash
# winexit ends the whole Wine session, so it runs here in a throwaway prefix of its own:
# a bystander program waits in the session, a rehearsal in what-if mode must leave it
# running, then a second program calls winexit to log off
# with forced closing (EWX_LOGOFF and the force bit 4), and the session must end: the
# bystander is gone before its wait is over, and so is the session's server. (Without
# the force bit Wine only asks the programs that have windows, so a console bystander
# would stay.)
# usage: winexit-session.sh <directory of lua.exe and karvo.dll> <scratch directory> [win32|win64]
#        [<the harness's tests directory>, whose wine-env.sh picks the user Wine runs as]
set -u
bin=$1
scratch=$2/winexit-session
if [ -n "${4:-}" ]; then
  # shellcheck source=/dev/null  # the build tree's wine-env.sh
  . "$4/wine-env.sh"
fi
export WINEPREFIX=$scratch/prefix WINEARCH=${3:-win32} WINEDEBUG=-all TZ=UTC
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mshtml=d;mscoree=d"
unset DISPLAY
bystander_pid=
finish() {
  [ -n "$bystander_pid" ] && kill "$bystander_pid" 2>/dev/null
  wineserver -k 2>/dev/null
  rm -rf "$scratch"
}
trap finish EXIT
rm -rf "$scratch"
# The bystander writes its marker here.
if declare -F karvo_own >/dev/null; then karvo_own "$scratch"; else mkdir -p "$scratch"; fi
winpath() { printf 'Z:%s' "$(printf '%s' "$1" | tr / '\\')"; }
bin_win=$(winpath "$bin")
marker=$scratch/bystander.txt
marker_win=$(winpath "$marker")

echo "creating the throwaway prefix $WINEPREFIX"
wine wineboot.exe -i >/dev/null 2>&1
wineserver -w

lua() { wine "$bin/lua.exe" -e "package.cpath=[[$bin_win\\?.dll;]]..package.cpath karvo=require('karvo')" "$@"; }

# The bystander notes its start, then waits a minute and notes that it survived.
lua -e "local function note(s) local f=io.open([[$marker_win]],'a') f:write(s,'\n') f:close() end
        note('started') karvo.wait(60000) note('survived')" </dev/null >/dev/null 2>&1 &
bystander_pid=$!
for _ in $(seq 1 300); do grep -qs started "$marker" && break; sleep 0.1; done
grep -qs started "$marker" || { echo "FAIL: the bystander did not start"; exit 1; }
echo "bystander running"

# In what-if mode the same call only announces itself: the session goes on.
rehearsal=$(timeout 120 wine "$bin/lua.exe" -e "package.cpath=[[$bin_win\\?.dll;]]..package.cpath karvo=require('karvo')" \
  -e "karvo.print=function(s) io.write(karvo._state, ':', s, '\\n') io.flush() end" \
  -e "require('karvo.ext').whatif(true) karvo.winexit(karvo.EWX_LOGOFF, 4) karvo.echo('rehearsal returned')" 2>&1)
echo "rehearsal output: $(printf '%s' "$rehearsal" | tr '\n' '|')"
printf '%s' "$rehearsal" | grep -q '^0:what if: winexit 0, 4' || { echo "FAIL: the rehearsal did not announce winexit"; exit 1; }
printf '%s' "$rehearsal" | grep -q '^0:rehearsal returned' || { echo "FAIL: the rehearsal did not return"; exit 1; }
sleep 1
kill -0 "$bystander_pid" 2>/dev/null || { echo "FAIL: the rehearsal ended the session"; exit 1; }
echo "bystander still running after the rehearsal"

start=$(date +%s)
out=$(timeout 120 wine "$bin/lua.exe" -e "package.cpath=[[$bin_win\\?.dll;]]..package.cpath karvo=require('karvo')" \
  -e "karvo.print=function(s) io.write(karvo._state, ':', s, '\\n') io.flush() end" \
  -e "karvo.echo('calling winexit') karvo.winexit(karvo.EWX_LOGOFF, 4) karvo.echo('winexit returned')" 2>&1)
rc=$?
echo "caller output: $(printf '%s' "$out" | tr '\n' '|') (exit status $rc)"
[ $rc -eq 124 ] && { echo "FAIL: the caller did not end"; exit 1; }

ended=
for _ in $(seq 1 300); do
  if ! kill -0 "$bystander_pid" 2>/dev/null; then ended=1; break; fi
  sleep 0.1
done
[ -n "$ended" ] || { echo "FAIL: the bystander still runs after winexit"; exit 1; }
wait "$bystander_pid" 2>/dev/null
bystander_pid=
if grep -qs survived "$marker"; then echo "FAIL: the bystander finished its wait"; exit 1; fi
echo "bystander ended after $(( $(date +%s) - start )) s without finishing its wait"

timeout 60 wineserver -w || { echo "FAIL: the session's server is still running"; exit 1; }
echo "the session's server has ended: the session is over"
printf '%s' "$out" | grep -q '^0:calling winexit' || { echo "FAIL: the caller did not run"; exit 1; }
if printf '%s' "$out" | grep -q 'winexit:'; then echo "FAIL: winexit reported a failure"; exit 1; fi
echo "PASS"
