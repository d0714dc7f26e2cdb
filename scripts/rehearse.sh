#!/usr/bin/env bash
# Rehearses an admin script before it touches a machine: runs it under Wine in a throwaway
# prefix with karvo.dll and the simulated network, then prints what it changed (accounts,
# groups and members, shares, connections, messages, directories and files under the
# prefix's drives, registry and INI values, environment variables) and every report line it
# produced.
#   scripts/rehearse.sh SCRIPT.lua [DOMAIN.lua|-] [ARGUMENTS...]
# DOMAIN describes the network to start from (rehearsal/README.md); "-" or none: the seeded
# network. ARGUMENTS reach the script as arg[1], arg[2], ...
#   KARVO_ARCH              i686 (default) or x86_64: which build rehearses
#   KARVO_BUILD_DIR         build tree (default build/, or build-x86_64/ for x86_64)
#   KARVO_NO_BOOTSTRAP=1    use the build as it is (no set-up and build first)
#   KARVO_REHEARSAL_KEEP=1  keep the throwaway prefix and the snapshots; their place is printed
#   KARVO_REHEARSAL_SETUP=SETUP.lua  run SETUP.lua first, before the "before" snapshot, to put
#                           in place the files and settings the script expects (not reported)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 1 ]; then
  echo "usage: $0 SCRIPT.lua [DOMAIN.lua|-] [ARGUMENTS...]" >&2
  exit 2
fi
script=$(realpath "$1")
domain=${2:--}
[ "$domain" = - ] || domain=$(realpath "$domain")
shift $(($# >= 2 ? 2 : 1))
[ -f "$script" ] || { echo "rehearse: no script $script" >&2; exit 2; }
[ "$domain" = - ] || [ -f "$domain" ] || { echo "rehearse: no domain file $domain" >&2; exit 2; }
setup=${KARVO_REHEARSAL_SETUP:-}
if [ -n "$setup" ]; then
  setup=$(realpath "$setup")
  [ -f "$setup" ] || { echo "rehearse: no setup script $setup" >&2; exit 2; }
fi

[ -n "${KARVO_NO_BOOTSTRAP:-}" ] || "$top/scripts/bootstrap.sh" >/dev/null
. "$top/scripts/build-dir.sh"
bin=$build/bin
kit=$top/rehearsal
winpath() { printf 'Z:%s' "$(printf '%s' "$1" | tr / '\\')"; }

WINEARCH=win32
[ "$arch" = x86_64 ] && WINEARCH=win64
export WINEARCH WINEDEBUG=-all TZ=UTC
export WINEDLLOVERRIDES="netapi32,mpr=n,b;winemenubuilder.exe=d;mshtml=d;mscoree=d"
export KARVO_NETSIM_STATE=rehearsal
unset DISPLAY KARVO_SANDBOX

# A prefix made once per build tree; each rehearsal works on a copy of it.
template=$build/rehearsal/prefix
mkdir -p "$build/rehearsal"
(
  flock 9
  if [ ! -f "$template/system.reg" ]; then
    echo "rehearse: making the template prefix (once)" >&2
    rm -rf "$template"
    WINEPREFIX=$template wine wineboot.exe -i >/dev/null 2>&1 || true
    WINEPREFIX=$template wineserver -w
    WINEPREFIX=$template wine reg.exe add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
      >/dev/null 2>&1 || true
    WINEPREFIX=$template wineserver -w
  fi
) 9>"$build/rehearsal/.lock"

work=$(mktemp -d "${TMPDIR:-/tmp}/karvo-rehearsal.XXXXXX")
export WINEPREFIX=$work/prefix
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  if [ -n "${KARVO_REHEARSAL_KEEP:-}" ]; then echo "rehearse: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
cp -a "$template" "$WINEPREFIX"
mkdir -p "$WINEPREFIX/drive_c/rehearsal"

# Wine's console writes carriage returns before line feeds: this is a Linux command.
lua() {
  wine "$bin/lua.exe" -e "package.cpath=[[$(winpath "$bin")\\?.dll;]]..package.cpath" "$@" | sed 's/\r$//'
  return "${PIPESTATUS[0]}"
}
driver=$(winpath "$kit/rehearse.lua")
w_work=$(winpath "$work")

# Directories and files of every drive that lies inside the prefix (C: and any other),
# sorted by path; INI files are copied as well, for their values.
snapshot() { # tag
  wineserver -w
  local list=$work/files.$1 dev target letter
  : >"$list.unsorted"
  for dev in "$WINEPREFIX"/dosdevices/?:; do
    target=$(readlink -f "$dev") || continue
    case "$target" in "$WINEPREFIX"/*) ;; *) continue ;; esac
    letter=$(basename "$dev" | cut -c1 | tr a-z A-Z)
    (cd "$target" && find . -mindepth 1 -name 'karvo-netsim-*.lock' -prune -o \
      -printf "%y\t%s\t%T@\t$letter\t%P\n") >>"$list.unsorted"
    if [ "$1" = before ]; then
      mkdir -p "$work/ini/$letter"
      (cd "$target" && find . -type f -iname '*.ini' -exec cp --parents {} "$work/ini/$letter/" \;)
    fi
  done
  LC_ALL=C sort -t "$(printf '\t')" -k5 "$list.unsorted" >"$list"
  rm -f "$list.unsorted"
  cp "$WINEPREFIX/system.reg" "$work/system.$1"
  cp "$WINEPREFIX/user.reg" "$work/user.$1"
}

if [ "$domain" = - ]; then
  lua "$driver" seed
else
  lua "$driver" seed "$(winpath "$domain")"
fi
if [ -n "$setup" ]; then
  (cd "$WINEPREFIX/drive_c/rehearsal" && lua "$driver" setup "$(winpath "$setup")")
fi
lua "$driver" dump "$w_work\\net.before"
snapshot before

status=0
(cd "$WINEPREFIX/drive_c/rehearsal" && lua "$driver" run "$(winpath "$script")" "$w_work\\lines.txt" "$@") || status=$?
lua "$driver" dump "$w_work\\net.after"
snapshot after

echo
lua "$driver" report "$w_work"
wineserver -w
exit $status
