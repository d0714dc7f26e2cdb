#!/usr/bin/env bash
# One rehearsed machine for a whole Ansible play (the karvo.windows.rehearsal connection
# starts it): a Wine prefix laid over the kit's sealed template, its changes kept in
# MACHINE/upper, its simulated network seeded once from DOMAIN, and one sandbox with one
# Wine server inside (the rehearsal's confinement: tests/support/sandbox.sh) that runs
# the play's commands one after another until WATCH (the controller's process) ends.
#   rehearsal/host.sh MACHINE ARCH DOMAIN|- WATCH keep|drop
# With "drop" MACHINE is removed when the machine ends (a throwaway for one play).
# Requests come through MACHINE/spool: the connection writes <id>.req (one line: "exec",
# "put C:\path" or "fetch C:\path", with <id>.bat or <id>.data beside it), makes the FIFO
# <id>.done, writes <id> to the FIFO "in", and reads the status from <id>.done; output is in
# <id>.out and <id>.err. Paths reach only C: of the prefix.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
machine=$1 arch=$2 domain=$3 watch=$4 keep=$5
case $arch in
  i686) build=$top/build WINEARCH=win32 ;;
  x86_64) build=$top/build-x86_64 WINEARCH=win64 ;;
  *) echo "host: arch must be i686 or x86_64" >&2; exit 2 ;;
esac
export WINEARCH WINEDEBUG=-all TZ=UTC
export WINEDLLOVERRIDES="netapi32,mpr=n,b;winemenubuilder.exe=d;mshtml=d;mscoree=d"
export KARVO_NETSIM_STATE=rehearsal
unset DISPLAY
bin=$build/bin
[ -f "$bin/karvo.dll" ] || { echo "host: $bin/karvo.dll is missing: build the $arch tree first" >&2; exit 2; }
template=$build/rehearsal/prefix
"$top/tests/support/seal-prefix.sh" "$template"

spool=$machine/spool
rm -rf "${machine:?}/work" "$spool"
mkdir -p "$machine/upper" "$machine/work" "$spool"
mkfifo "$spool/in"
: >"$machine/channel"
P=$machine/prefix
mkdir -p "$P"
given=()
w_domain=-
if [ "$domain" != - ]; then
  given+=(--ro-bind "$domain" "$domain")
  w_domain="\\\\?\\unix$(printf '%s' "$domain" | tr / '\\')"
fi

# Inside the sandbox: the server, the network seeded on the machine's first start, then
# the requests in order. A request's path is C:\... of the prefix, nothing else.
inner='
# The simulated network stands in for the system'"'"'s: its DLLs in the system directory,
# where every program of the machine (the runtime a play copies in, too) finds them.
for d in netapi32.dll mpr.dll netmsg.dll; do
  [ -f "$WINEPREFIX/drive_c/rehearsal-kit/bin/$d" ] && cp "$WINEPREFIX/drive_c/rehearsal-kit/bin/$d" "$WINEPREFIX/drive_c/windows/system32/$d"
done
# One server for the machine'"'"'s life, kept between the play'"'"'s commands.
wineserver -p </dev/null >/dev/null 2>&1
if [ ! -f "$WINEPREFIX/drive_c/.karvo-seeded" ]; then
  wine "C:\\rehearsal-kit\\bin\\lua.exe" "C:\\rehearsal-kit\\kit\\rehearse.lua" seed "$1" </dev/null >"$2/seed.out" 2>&1 &&
    : >"$WINEPREFIX/drive_c/.karvo-seeded"
fi
unix_of() { # C:\a\b -> the prefix path, or nothing for another drive or a step up
  case $1 in [cC]:\\*) ;; *) return 1 ;; esac
  local rest=${1:3}
  rest=${rest//\\//}
  case /$rest/ in */../*|*/./*) return 1 ;; esac
  printf "%s/drive_c/%s" "$WINEPREFIX" "$rest"
}
exec 3<>"$2/in"
while read -r id <&3; do
  [ "$id" = quit ] && break
  case $id in *[!A-Za-z0-9]*|"") continue ;; esac
  read -r verb path <"$2/$id.req" || verb=
  rc=0
  case $verb in
    exec) wine cmd.exe /d /c "C:\\karvo-spool\\$id.bat" </dev/null >"$2/$id.out" 2>"$2/$id.err" || rc=$? ;;
    put) if u=$(unix_of "$path") && [ -d "$(dirname "$u")" ]; then cp "$2/$id.data" "$u" || rc=1; else rc=3; fi ;;
    fetch) if u=$(unix_of "$path") && [ -f "$u" ]; then cp "$u" "$2/$id.data" || rc=1; else rc=2; fi ;;
    *) rc=2 ;;
  esac
  echo "$rc" >"$2/$id.done"
done
wineserver -k </dev/null >/dev/null 2>&1 || true
timeout 30 wineserver -w </dev/null >/dev/null 2>&1 || true
'
status=0
"$top/tests/support/sandbox.sh" --hide "$machine" \
  --overlay "$template" "$machine/upper" "$machine/work" "$P" \
  --ro-bind "$bin" "$P/drive_c/rehearsal-kit/bin" --ro-bind "$top/rehearsal" "$P/drive_c/rehearsal-kit/kit" \
  --file "$spool" "$P/drive_c/karvo-spool" --file "$machine/channel" /run/karvo-channel "${given[@]}" \
  --setenv WINEPREFIX "$P" --chdir "$P/drive_c" \
  -- bash -c "$inner" host "$w_domain" "$P/drive_c/karvo-spool" &
box=$!
# The controller gone, the machine ends: asked to, or (its spool gone) at once.
while kill -0 "$watch" 2>/dev/null && kill -0 "$box" 2>/dev/null; do sleep 0.5; done
if kill -0 "$box" 2>/dev/null; then
  if [ -p "$spool/in" ]; then timeout 5 sh -c 'echo quit >"$1"' quit "$spool/in" || kill -TERM "$box"
  else kill -TERM "$box"; fi
fi
wait "$box" || status=$?
if [ "$keep" != keep ]; then
  rm -rf "$machine"
  # The play's directory of throwaway machines goes with its last one.
  rmdir "$(dirname "$machine")" 2>/dev/null || true
fi
exit $status
