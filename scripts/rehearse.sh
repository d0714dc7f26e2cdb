#!/usr/bin/env bash
# Rehearses an admin script before it touches a machine: runs it under Wine in a throwaway
# prefix with karvo.dll and the simulated network, confined so that it can change nothing
# but that prefix, then prints what it changed (accounts, groups and members, shares,
# connections, messages, directories and files under the prefix's drive, registry and INI
# values, environment variables), the programs it left running, and every report line it
# produced.
#   scripts/rehearse.sh SCRIPT.lua [DOMAIN.lua|-] [ARGUMENTS...]
# DOMAIN describes the network to start from (rehearsal/README.md); "-" or none: the seeded
# network. ARGUMENTS reach the script as lua.exe gives them: arg[1], arg[2], ... and "...".
#   KARVO_ARCH              i686 (default) or x86_64: which build rehearses
#   KARVO_BUILD_DIR         build tree (default build/, or build-x86_64/ for x86_64)
#   KARVO_NO_BOOTSTRAP=1    use the build as it is (no set-up and build first)
#   KARVO_REHEARSAL_KEEP=1  keep the throwaway prefix's changes and the snapshots; their
#                           place is printed
#   KARVO_REHEARSAL_SETUP=SETUP.lua  run SETUP.lua first, before the "before" snapshot, to put
#                           in place the files and settings the script expects (not reported)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
confine=$top/tests/support/confine.sh
kit=$top/rehearsal
# KARVO_REHEARSAL_TIMES=FILE: each step's end as "<step> <seconds since the epoch>" (the
# benchmark's account of where the time goes).
mark() { [ -z "${KARVO_REHEARSAL_TIMES:-}" ] || echo "$1 $(date +%s.%N)" >>"$KARVO_REHEARSAL_TIMES"; }
[ -n "${KARVO_REHEARSAL_STAGE:-}" ] || mark start

# ---- inside the kit's own mount namespace (see the end of the file) -------------------------
if [ "${KARVO_REHEARSAL_STAGE:-}" = kit ]; then
  work=$KARVO_REHEARSAL_WORK bin=$KARVO_REHEARSAL_BIN template=$KARVO_REHEARSAL_TEMPLATE
  script=$1 domain=$2 setup=$3
  shift 3
  # The prefix: the template below, this rehearsal's changes above (a copy where the
  # kernel offers no overlay).
  mkdir -p "$work/upper" "$work/overlay" "$work/prefix" "$work/server" "$work/before" "$work/after"
  # (volatile: a throwaway layer needs no flushing to disk.)
  if ! mount -t overlay overlay -o "lowerdir=$template,upperdir=$work/upper,workdir=$work/overlay,volatile" \
      "$work/prefix" 2>/dev/null; then
    rmdir "$work/prefix"
    cp -a "$template" "$work/prefix"
  fi
  export WINEPREFIX=$work/prefix TMPDIR=$work/server
  rm -f "$WINEPREFIX/wineserver"   # Wine makes its server directory afresh, under TMPDIR
  mkdir -p "$WINEPREFIX/drive_c/rehearsal"
  mark prefix

  # The kit's programs and files are mounted read-only inside the prefix (C:\rehearsal-kit,
  # left out of the snapshots): the script can read them, not change them. Its own files are
  # read where they lie, through Wine's path to the host's file system, read-only as well.
  unixpath() { printf '\\\\?\\unix%s' "$(printf '%s' "$1" | tr / '\\')"; }
  mkdir -p "$WINEPREFIX/drive_c/rehearsal-kit/bin" "$WINEPREFIX/drive_c/rehearsal-kit/kit"
  mount --bind "$bin" "$WINEPREFIX/drive_c/rehearsal-kit/bin"
  mount --bind "$kit" "$WINEPREFIX/drive_c/rehearsal-kit/kit"
  mount -o remount,bind,ro "$WINEPREFIX/drive_c/rehearsal-kit/bin"
  mount -o remount,bind,ro "$WINEPREFIX/drive_c/rehearsal-kit/kit"
  driver='C:\rehearsal-kit\kit\rehearse.lua'
  lua_exe=$WINEPREFIX/drive_c/rehearsal-kit/bin/lua.exe
  # Every Wine program runs confined: only the prefix and the server's directory can change.
  wine_lua() {
    (cd "$WINEPREFIX/drive_c/rehearsal" &&
      "$confine" "$WINEPREFIX" "$work/server" -- wine "$lua_exe" "$driver" "$@")
  }
  # Wine's services start with the first program and keep its standard handles: that first
  # program writes to files, so no pipe of the script's run is held open by them.
  w_domain=-
  [ "$domain" = - ] || w_domain=$(unixpath "$domain")
  w_setup=
  [ -z "$setup" ] || w_setup=$(unixpath "$setup")
  seeded=0
  wine_lua seed "$w_domain" "$w_setup" </dev/null >"$work/seed.out" 2>"$work/seed.err" || seeded=$?
  if [ $seeded -ne 0 ]; then
    sed 's/\r$//' "$work/seed.out" >&2
    [ -s "$work/seed.out" ] || { echo "rehearse: the simulated network could not be set up:"; cat "$work/seed.err"; } >&2
    exit 2
  fi
  mark seed
  # The registry as the server held it after the set-up, saved by the recorder's process
  # (not waited for from the server's files), and the same after the run.
  take_registry() { # before|after
    local hive
    for hive in system user; do
      mv "$WINEPREFIX/drive_c/windows/temp/karvo-rehearsal-$1-$hive.reg" "$work/$1/$hive.reg" 2>/dev/null || :
    done
  }
  take_registry before

  # Directories and files of the prefix's drive, sorted by path, and a copy of every INI
  # file (regular files only: a link the script made is no file of its).
  snapshot() { # before|after
    local into=$work/$1
    (cd "$WINEPREFIX/drive_c" && find . -mindepth 1 \( -name 'karvo-netsim-*.lock' -o -path ./rehearsal-kit \) -prune -o \
      -printf "%y\t%s\t%T@\tC\t%P\n") | LC_ALL=C sort -t "$(printf '\t')" -k5 >"$into/files"
    mkdir -p "$into/ini/C"
    (cd "$WINEPREFIX/drive_c" && find . -path ./rehearsal-kit -prune -o -type f -iname '*.ini' \
      -exec cp --parents {} "$into/ini/C/" \;)
  }
  snapshot before
  mark snapshot-before

  status=0
  wine_lua run "$(unixpath "$script")" "$@" 2>"$work/channel" | sed -u 's/\r$//' || status=${PIPESTATUS[0]}
  mark run
  # The DACLs the script changed, listed under Wine from the simulated service's store: only
  # when its key changed since the set-up (a Wine start after the run costs more than a second).
  dacl_blocks() { [ -f "$1" ] && awk '/^\[/ { keep = index($0, "\\\\Dacls") > 0 } keep' "$1"; }
  after_user=$WINEPREFIX/drive_c/windows/temp/karvo-rehearsal-after-user.reg
  : >"$work/acls"
  if [ ! -f "$after_user" ] || [ "$(dacl_blocks "$work/before/user.reg")" != "$(dacl_blocks "$after_user")" ]; then
    wine_lua acls </dev/null >"$work/acls" 2>/dev/null || :
  fi
  mark acls
  # The programs the script left are ended already; the server and Wine's services go now.
  wineserver -k9 2>/dev/null || true
  mark server-end
  take_registry after
  snapshot after
  echo
  mark snapshot-after
  report=0
  lua5.1 "$kit/rehearse.lua" report "$work" "$status" || report=$?
  mark report
  exit $report
fi

# ---- the command ---------------------------------------------------------------------------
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

WINEARCH=win32
[ "$arch" = x86_64 ] && WINEARCH=win64
export WINEARCH WINEDEBUG=-all TZ=UTC
export WINEDLLOVERRIDES="netapi32,mpr=n,b;winemenubuilder.exe=d;mshtml=d;mscoree=d"
export KARVO_NETSIM_STATE=rehearsal
unset DISPLAY KARVO_SANDBOX

# A prefix made once per build tree and sealed (tests/support/seal-prefix.sh): no drive but
# C:, the user folders its own, never updated by Wine. Each rehearsal works on a copy.
template=$build/rehearsal/prefix
"$top/tests/support/seal-prefix.sh" "$template"

work=$(mktemp -d "${TMPDIR:-/tmp}/karvo-rehearsal.XXXXXX")
cleanup() {
  if [ -n "${KARVO_REHEARSAL_KEEP:-}" ]; then echo "rehearse: kept $work" >&2; else rm -rf "$work"; fi
  mark cleanup
}
trap cleanup EXIT

# No rehearsal without the confinement: refuse, saying why.
if ! why=$("$confine" --check 2>&1); then
  echo "rehearse: refusing to run: the script cannot be confined to its prefix here" >&2
  printf '%s\n' "$why" >&2
  exit 2
fi
command -v lua5.1 >/dev/null || { echo "rehearse: lua5.1 is missing (scripts/bootstrap.sh installs it)" >&2; exit 2; }

mark checks
# The kit's namespace holds the prefix's overlay; it ends with the rehearsal.
if [ "$(id -u)" -eq 0 ]; then ns=(--mount); else ns=(--user --map-root-user --mount); fi
status=0
KARVO_REHEARSAL_STAGE=kit KARVO_REHEARSAL_WORK=$work KARVO_REHEARSAL_BIN=$build/bin \
  KARVO_REHEARSAL_TEMPLATE=$template \
  unshare "${ns[@]}" --propagation private -- "$0" "$script" "$domain" "$setup" "$@" || status=$?
exit $status
