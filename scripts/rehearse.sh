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
#   KARVO_WHATIF=1          a rehearsal of a dry run: the script's step alone gets the
#                           variable (its karvo starts in what-if mode); the set-up runs as is
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
sandbox=$top/tests/support/sandbox.sh
kit=$top/rehearsal
# KARVO_REHEARSAL_TIMES=FILE: each step's end as "<step> <seconds since the epoch>" (the
# benchmark's account of where the time goes).
mark() { [ -z "${KARVO_REHEARSAL_TIMES:-}" ] || echo "$1 $(date +%s.%N)" >>"$KARVO_REHEARSAL_TIMES"; }
[ -n "${KARVO_REHEARSAL_STAGE:-}" ] || mark start

# ---- inside the kit's own mount namespace (see the end of the file) -------------------------
if [ "${KARVO_REHEARSAL_STAGE:-}" = kit ]; then
  work=$KARVO_REHEARSAL_WORK bin=$KARVO_REHEARSAL_BIN template=$KARVO_REHEARSAL_TEMPLATE
  limit=$KARVO_REHEARSAL_TIMEOUT space=$KARVO_REHEARSAL_SPACE pids=$KARVO_REHEARSAL_PIDS
  whatif=${KARVO_REHEARSAL_WHATIF:-}
  script=$1 domain=$2 setup=$3
  shift 3
  # The prefix's changes (the overlay's upper layer) lie on a tmpfs of --space MiB: past it
  # a write fails with disk full, and the host's disks never fill.
  mkdir -p "$work/space" "$work/prefix" "$work/before" "$work/after"
  mount -t tmpfs -o "size=${space}m,mode=0755" karvo-rehearsal "$work/space" ||
    { echo "rehearse: cannot make the prefix's space (a tmpfs of $space MiB)" >&2; exit 2; }
  upper=$work/space/upper ovwork=$work/space/work
  mkdir -p "$upper" "$work/space/work" "$upper/drive_c/rehearsal" "$upper/drive_c/rehearsal-kit/bin" \
    "$upper/drive_c/rehearsal-kit/kit"
  # Each step mounts the overlay afresh, with a new device number: a volume serial of the
  # drive's own keeps files the same files to Wine (and to the DACLs the service keeps) from
  # one step to the next.
  [ -e "$template/drive_c/.windows-serial" ] || printf '4b41524f\n' >"$upper/drive_c/.windows-serial"
  P=$work/prefix
  mark prefix

  unixpath() { printf '\\\\?\\unix%s' "$(printf '%s' "$1" | tr / '\\')"; }
  # The recorder's channel: a FIFO the kit reads outside; inside it is /run/karvo-channel,
  # opened by the recorder's process only (no program it starts inherits it). It carries
  # report lines and nothing the report's changes or status are taken from.
  fifo=$work/channel.fifo
  mkfifo "$fifo"
  # A step tells the kit it is done (the Windows side has ended, its server has saved the
  # registry) on one FIFO, and waits on another until the kit has seen what it left running:
  # a pair of its own for each step (see step).
  # Each step: its own sandbox over the prefix, its own Wine server, waited for before the
  # sandbox ends. Wine's and the server's own messages go nowhere.
  # shellcheck disable=SC2016
  inner='exec 7>&- 8>&-
wineserver -p0 </dev/null >/dev/null 2>&1
wine "C:\\rehearsal-kit\\bin\\lua.exe" "C:\\rehearsal-kit\\kit\\rehearse.lua" "$@" 3>&- 4>&- 2>/dev/null
s=$?
ended=$(date +%s.%N)
# After the script: the DACLs it changed, listed by the kit on the same server (the service
# knows a file by its identity on this mount).
# Bounded: with the prefix'"'"'s space used up the server may never finish saving.
[ "$1" != run ] || timeout -k 5 30 env -u KARVO_WHATIF wine "C:\\rehearsal-kit\\bin\\lua.exe" "C:\\rehearsal-kit\\kit\\rehearse.lua" acls 3>&- 4>&- </dev/null >/dev/null 2>&1
# Every Wine process is ended at once (left to themselves, Wine'"'"'s services take half a
# second to shut down before the server saves the registry); Unix programs the script
# left stay for the kit to list.
for q in /proc/[0-9]*; do
  case $(readlink "$q/exe" 2>/dev/null) in */wine | */wine64 | */wine-preloader | */wine64-preloader) kill -KILL "${q#/proc/}" 2>/dev/null ;; esac
done
wineserver -k </dev/null >/dev/null 2>&1
timeout 30 wineserver -w </dev/null >/dev/null 2>&1 || wineserver -k9 </dev/null >/dev/null 2>&1
echo "done $s $ended" >&3
exec 3>&-
read -r _ <&4
exit $s'
  # The sandbox options of the next step alone (the script's gets KARVO_WHATIF).
  step_env=()
  # step NAME TIMEOUT [driver arguments]: runs the step; sets step_status (its process's
  # exit), step_timed_out (1 when the time ran out) and writes $work/NAME.left (the Unix
  # programs it left, ended with it).
  step() {
    local name=$1 seconds=$2 word='' st='' ended='' child deadline rest seen=0
    shift 2
    step_status=0 step_timed_out=0
    : >"$work/$name.left"
    # Fresh FIFOs per step: what a step's programs wrote into them never reaches the next.
    # They are reachable from inside (a program the script starts can open the step shell's
    # descriptors through /proc), so a line on them is only ever a hint of when to look:
    # the status is the file the wrapper writes outside once the sandbox has ended, and
    # the time bound holds whatever arrives.
    rm -f "$work/$name.done" "$work/$name.go" "$work/$name.rc"
    mkfifo "$work/$name.done" "$work/$name.go"
    exec 7<>"$work/$name.done" 8<>"$work/$name.go"
    # The kit holds a writer itself while the step runs: every writer inside may come and
    # go, and the reader sees the channel's end only once the step has ended.
    exec 6<>"$fifo"
    cat "$fifo" 6>&- 7>&- 8>&- >>"$work/channel" &
    local reader=$!
    { rc=0
      "$sandbox" --hide "$work" \
        --overlay "$template" "$upper" "$ovwork" "$P" \
        --ro-bind "$bin" "$P/drive_c/rehearsal-kit/bin" --ro-bind "$kit" "$P/drive_c/rehearsal-kit/kit" \
        "${given[@]}" "${step_env[@]}" --file "$fifo" /run/karvo-channel --setenv WINEPREFIX "$P" --chdir "$P/drive_c/rehearsal" \
        --pids "$pids" --note "$work/$name.note" --info-fd 9 \
        -- sh -c "$inner" step "$@" 3>&7 4<&8 6>&- 7>&- 8>&- 9>"$work/$name.info" 2>"$work/$name.said" || rc=$?
      echo "$rc" >"$work/$name.rc"
      echo exited >&7; } &
    local box=$!
    deadline=$((SECONDS + seconds))
    while :; do
      rest=$((deadline - SECONDS))
      if [ "$rest" -le 0 ] || ! read -r -t "$rest" -u 7 word st ended; then
        if [ "$step_timed_out" = 0 ]; then
          # At the limit the Windows side is ended first: its server then saves the
          # registry and the step's shell finishes as after any end (the DACL listing, the
          # server waited for), so what the script changed until then is on disk. A step
          # that does not finish within the grace is ended whole.
          step_timed_out=1
          end_windows_side "$(jq -r '."child-pid"' "$work/$name.info" 2>/dev/null)"
          deadline=$((SECONDS + 40))
          continue
        fi
        end_box "$box"
        break
      fi
      # Only the wrapper writes the status file, after the sandbox has ended.
      [ "$word" = exited ] && [ -s "$work/$name.rc" ] && break
      # A well-formed "done": programs the script left get 5 s from its end, then the
      # namespace ends them. Each one is answered (a forged one first does not keep the
      # real one waiting); the last listing stands.
      if [ "$word" = "done" ] && well_formed_done "$st" "$ended"; then
        [ -n "$ended" ] || ended=$(date +%s.%N)
        child=$(jq -r '."child-pid"' "$work/$name.info" 2>/dev/null || :)
        left_programs "$child" "$ended" >"$work/$name.left"
        echo go >&8
        seen=1
      fi
    done
    wait "$box" 2>/dev/null || :
    # The sandbox's own standard error is the first process's inside, open to the script's
    # programs: it is shown only when the step never got going, and marked as the sandbox's.
    if [ "$seen" = 0 ] && [ -s "$work/$name.said" ]; then
      head -c 4096 "$work/$name.said" | sed 's/^/rehearse: the sandbox said: /' >&2
    fi
    step_status=$(cat "$work/$name.rc" 2>/dev/null || :)
    case $step_status in '' | *[!0-9]*) step_status=125 ;; esac
    exec 6>&- 7>&- 8>&-
    wait "$reader" 2>/dev/null || :
  }
  # Kills every process of the step but its shell and the Wine server, the whole tree
  # listed before any is killed (an orphan leaves it). One pass: the shell goes on to its
  # own programs at once, and whatever escapes the pass is ended with the sandbox.
  end_windows_side() { # child-pid
    local rest entry name inns host
    case $1 in '' | *[!0-9]*) return 0 ;; esac
    rest=()
    descendants "$1"
    for entry in "${rest[@]}"; do
      IFS=$'\t' read -r name inns host <<<"$entry"
      case $name in wineserver*) continue ;; esac
      [ "$inns" = 2 ] && continue
      # One that has ended since it was listed is no failure of the kit's (errexit).
      kill -KILL "$host" 2>/dev/null || :
    done
  }
  # The end time may be missing: a step out of processes cannot start `date`.
  well_formed_done() { # status [end-time]
    case $1 in '' | *[!0-9]*) return 1 ;; esac
    case ${2:-0} in *[!0-9.]* | *.*.* | .*) return 1 ;; esac
  }
  # Ends a step's sandbox: TERM to sandbox.sh (the wrapper's child), which ends bwrap and
  # with it the PID namespace.
  end_box() { # wrapper pid
    local p
    for p in $(cat "/proc/$1/task/$1/children" 2>/dev/null); do kill -TERM "$p" 2>/dev/null || :; done
  }
  # The processes still in a step's PID namespace (but its first two: bwrap and the step's
  # shell), seen from outside: every one descends from the namespace's first process (an
  # orphan is adopted by it). Waits up to 5 s from END for them to go, then names the rest.
  left_programs() { # child-pid end
    local deadline rest left entry name inns
    [ -n "$1" ] && [ -d "/proc/$1" ] || return 0
    deadline=$(echo "$2 + 5" | bc)
    while :; do
      rest=()
      descendants "$1"
      left=()
      for entry in "${rest[@]}"; do
        IFS=$'\t' read -r name inns _ <<<"$entry"
        case $inns in - | 1 | 2) ;; *) left+=("$name	$inns") ;; esac
      done
      [ ${#left[@]} -gt 0 ] || return 0
      [ "$(echo "$(date +%s.%N) < $deadline" | bc)" = 1 ] || break
      sleep 0.1
    done
    printf '%s\n' "${left[@]}"
  }
  # pid: appends "name<TAB>pid in the namespace<TAB>pid outside" of each process below it
  # to rest.
  descendants() {
    local kids k line inns name
    kids=$(cat /proc/"$1"/task/*/children 2>/dev/null) || return 0
    for k in $kids; do
      inns='' name=''
      # A process may end between the listing and this read: it is then no longer left.
      { while IFS= read -r line; do
          case $line in Name:*) name=${line#Name:	} ;; NSpid:*) inns=${line##*[[:space:]]} ;; esac
        done <"/proc/$k/status"; } 2>/dev/null || continue
      rest+=("${name:--}	${inns:--}	$k")
      descendants "$k"
    done
  }
  take_registry() { # before|after
    local hive
    for hive in system user; do
      if [ -f "$upper/$hive.reg" ]; then cp "$upper/$hive.reg" "$work/$1/$hive.reg"; else cp "$template/$hive.reg" "$work/$1/$hive.reg"; fi
    done
  }
  # What the script wrote is what the upper layer holds: each entry's kind (f, d, l, w for a
  # whiteout, o for an opaque directory), size, time and, for a file, its content's hash.
  snapshot() { # before|after
    local into=$work/$1 d
    : >"$into/upper"
    [ -d "$upper/drive_c" ] || return 0
    (cd "$upper/drive_c" && find . -mindepth 1 -printf '%y\t%s\t%T@\t%P\n') >"$into/list"
    (cd "$upper/drive_c" && find . -mindepth 1 -type f -print0 | xargs -0r sha256sum) >"$into/hashes"
    : >"$into/opaque"
    while IFS= read -r -d '' d; do
      if [ "$(getfattr --only-values -n trusted.overlay.opaque "$d" 2>/dev/null)" = y ] ||
         [ "$(getfattr --only-values -n user.overlay.opaque "$d" 2>/dev/null)" = y ]; then
        printf '%s\n' "${d#./}" >>"$into/opaque"
      fi
    done < <(cd "$upper/drive_c" && find . -mindepth 1 -type d -print0)
    mkdir -p "$into/ini/C"
    (cd "$upper/drive_c" && find . -type f -iname '*.ini' -exec cp --parents {} "$into/ini/C/" \;)
  }

  # The script, the domain and the set-up are read where they lie (under /tmp as well).
  given=(--ro-bind "$script" "$script")
  [ "$domain" = - ] || given+=(--ro-bind "$domain" "$domain")
  [ -z "$setup" ] || given+=(--ro-bind "$setup" "$setup")
  w_domain=-
  [ "$domain" = - ] || w_domain=$(unixpath "$domain")
  w_setup=
  [ -z "$setup" ] || w_setup=$(unixpath "$setup")
  # Without a set-up script the seeded prefix depends only on the domain's text and the
  # kit's own files: it is made once (a Wine start and a server's end, more than a second)
  # and kept beside the template, keyed by all of them, written only by the kit.
  seeds=$template.seeds key=
  if [ -z "$setup" ]; then
    key=$({ [ "$domain" = - ] || cat "$domain"; hostname; echo "$WINEARCH"
      stat -c '%s %Y' "$template/system.reg" "$template/user.reg"
      cat "$bin/netapi32.dll" "$bin/karvo.dll" "$bin/lua.exe" "$kit/rehearse.lua" "$kit/domain.lua" "$kit/dacls.lua"; } |
      sha256sum | cut -c1-32)
  fi
  if [ -n "$key" ] && [ -f "$seeds/$key/upper.tar" ] && [ -f "$seeds/$key/channel" ]; then
    tar -C "$upper" -xf "$seeds/$key/upper.tar"
    cat "$seeds/$key/channel" >>"$work/channel"
  else
    step seed "$limit" seed "$w_domain" "$w_setup" </dev/null >"$work/seed.out" 2>&1
    if [ "$step_timed_out" = 1 ]; then
      echo "rehearse: the set-up step timed out after $limit s" >&2
      exit 2
    fi
    if [ "$step_status" -ne 0 ]; then
      sed 's/\r$//' "$work/seed.out" >&2
      [ -s "$work/seed.out" ] || echo "rehearse: the simulated network could not be set up (status $step_status)" >&2
      exit 2
    fi
    if [ -n "$key" ] && mkdir -p "$seeds" && made=$(mktemp -d "$seeds/new.XXXXXX"); then
      tar -C "$upper" -cf "$made/upper.tar" . && cp "$work/channel" "$made/channel" &&
        mv -T "$made" "$seeds/$key" 2>/dev/null || rm -rf "$made"
    fi
  fi
  mark seed
  take_registry before
  snapshot before
  mark snapshot-before

  [ -z "$whatif" ] || step_env=(--setenv KARVO_WHATIF "$whatif")
  step run "$limit" run "$(unixpath "$script")" "$@" </dev/null > >(sed -u 's/\r$//')
  step_env=()
  run_status=$step_status run_timed_out=$step_timed_out
  mark run
  take_registry after
  snapshot after
  df_free=$(stat -f -c '%a %S' "$work/space" | awk '{ print $1 * $2 }')
  mark snapshot-after
  net_blocks() { [ -f "$1" ] && awk '/^\[/ { keep = (tolower($0) ~ /^\[software\\\\karvonetsim(\\\\|\])/) } keep' "$1"; }
  # The network after the run, read by the kit from the state the script left in the saved
  # registry: in a fresh prefix of the template (nothing of the script's but that state), only
  # when the state changed.
  if [ "$(net_blocks "$work/before/user.reg")" != "$(net_blocks "$work/after/user.reg")" ]; then
    rm -rf "$work/space/judge" && mkdir -p "$work/space/judge/upper/drive_c/rehearsal" \
      "$work/space/judge/upper/drive_c/rehearsal-kit/bin" "$work/space/judge/upper/drive_c/rehearsal-kit/kit" "$work/space/judge/work"
    { cat "$template/user.reg"; echo; net_blocks "$work/after/user.reg"; } >"$work/space/judge/upper/user.reg"
    upper=$work/space/judge/upper ovwork=$work/space/judge/work
    step judge 60 net-after </dev/null >/dev/null 2>&1
    upper=$work/space/upper ovwork=$work/space/work
  fi
  mark judge
  if [ -n "${KARVO_REHEARSAL_KEEP:-}" ]; then cp -a "$work/space/upper" "$work/upper"; fi
  cat "$work"/run.left >"$work/unix-left"
  {
    [ "$run_timed_out" = 0 ] || echo "timeout run $limit"
    [ "$df_free" -gt 65536 ] || echo "space $space"
    case $(cat "$work/run.note" 2>/dev/null) in "pids none"*) echo "nopids $(sed 's/^pids none: //' "$work/run.note")" ;; esac
  } >"$work/bounds"
  echo
  report=0
  lua5.1 "$kit/rehearse.lua" report "$work" "$run_status" "$template" "$(id -un)" || report=$?
  mark report
  exit $report
fi

# ---- the command ---------------------------------------------------------------------------
usage() {
  echo "usage: $0 [--timeout SECONDS] [--space MiB] [--pids N] SCRIPT.lua [DOMAIN.lua|-] [ARGUMENTS...]" >&2
  exit 2
}
timeout=600 space=2048 pids=512
while [ $# -gt 0 ]; do
  case $1 in
    --timeout | --space | --pids)
      case ${2:-x} in '' | *[!0-9]* | 0) echo "rehearse: $1 needs a whole number above 0" >&2; usage ;; esac
      case $1 in --timeout) timeout=$2 ;; --space) space=$2 ;; --pids) pids=$2 ;; esac
      shift 2 ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || usage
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
# A dry run is the script's alone: the set-up and the kit's own steps run as they are, so
# the variable reaches only the script's step (the kit passes it on).
whatif=${KARVO_WHATIF:-}
unset KARVO_WHATIF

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

# No rehearsal without the sandbox: refuse, saying why.
if [ "$(id -u)" -eq 0 ]; then ns=(--mount); else ns=(--user --map-root-user --mount); fi
if ! why=$("$sandbox" --check 2>&1); then
  why=${why:-sandbox: bubblewrap failed}
elif ! why=$(unshare "${ns[@]}" -- true 2>&1); then
  why="rehearse: the kit's own mount namespace cannot be had: ${why:-unshare failed}"
else
  why=
fi
if [ -n "$why" ]; then
  echo "rehearse: refusing to run: the script cannot be confined to its prefix here" >&2
  printf '%s\n' "$why" >&2
  exit 2
fi
for tool in lua5.1 jq getfattr bc; do
  command -v $tool >/dev/null || { echo "rehearse: $tool is missing (scripts/bootstrap.sh installs it)" >&2; exit 2; }
done
command -v lua5.1 >/dev/null || { echo "rehearse: lua5.1 is missing (scripts/bootstrap.sh installs it)" >&2; exit 2; }

mark checks
# The kit's namespace holds the prefix's space (a tmpfs); it ends with the rehearsal. The
# kit waits and judges there, outside every step's sandbox.
status=0
KARVO_REHEARSAL_STAGE=kit KARVO_REHEARSAL_WORK=$work KARVO_REHEARSAL_BIN=$build/bin \
  KARVO_REHEARSAL_TEMPLATE=$template KARVO_REHEARSAL_TIMEOUT=$timeout KARVO_REHEARSAL_SPACE=$space \
  KARVO_REHEARSAL_PIDS=$pids KARVO_REHEARSAL_WHATIF=$whatif \
  unshare "${ns[@]}" --propagation private -- "$0" "$script" "$domain" "$setup" "$@" || status=$?
exit $status
