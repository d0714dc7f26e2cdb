#!/usr/bin/env bash
# Runs a command with a private X display of its own (Xvfb on a free display number, with
# an access cookie), so that real windows can appear. When no display can be had, the
# command still runs, with KARVO_NO_DISPLAY telling why, and its tests skip.
set -u
work=$(mktemp -d "${TMPDIR:-/tmp}/karvo-display.XXXXXX")
xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

start_display() {
  command -v Xvfb >/dev/null || { echo "Xvfb is not installed"; return 1; }
  command -v xauth >/dev/null || { echo "xauth is not installed"; return 1; }
  local cookie n
  cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  for n in $(seq 91 140); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    : >"$work/auth"
    xauth -q -f "$work/auth" add ":$n" . "$cookie" || { echo "xauth failed"; return 1; }
    Xvfb ":$n" -nolisten tcp -auth "$work/auth" -screen 0 1024x768x24 >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 1 100); do
      [ -S "/tmp/.X11-unix/X$n" ] && { display=":$n"; return 0; }
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
    # Taken meanwhile by someone else, or too slow: try the next number.
    kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; xvfb_pid=
  done
  echo "no X display could be started (last log: $(tail -n 1 "$work/xvfb.log" 2>/dev/null))"
  return 1
}

# Wine's desktop process serves every program of the server's session, and one started
# without a display can show no window. So the session is restarted around this command
# (its test entry runs alone), and the harness's persistent server comes back afterwards.
restart_wine() {
  [ -n "${WINEPREFIX:-}" ] || return 0
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
}
restore_wine() {
  [ -n "${WINEPREFIX:-}" ] || return 0
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  # The harness's own start step: server, services and the display-less desktop.
  (unset DISPLAY XAUTHORITY KARVO_KEEP_DISPLAY
   rm -f "$KARVO_TMP_UNIX/desktop.up"
   "$tests_bin/wine-setup.sh" start </dev/null >/dev/null 2>&1) || true
}

display=
if start_display >"$work/reason"; then
  export DISPLAY=$display XAUTHORITY="$work/auth" KARVO_KEEP_DISPLAY=1
  unset KARVO_NO_DISPLAY
else
  unset DISPLAY
  KARVO_NO_DISPLAY=$(cat "$work/reason")
  export KARVO_NO_DISPLAY
fi
tests_bin=$(dirname "$1")
. "$tests_bin/wine-env.sh"
# The display's cookie is read by the Wine programs, which may run as the test user.
[ -z "$KARVO_TEST_USER" ] || chown -R "$KARVO_TEST_USER:$KARVO_TEST_GROUP" "$work"
[ -n "$display" ] && restart_wine
"$@"
status=$?
[ -n "$display" ] && restore_wine
exit $status
