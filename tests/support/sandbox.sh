#!/usr/bin/env bash
# Runs one step of untrusted work (a rehearsed script, a fuzz seed) under bubblewrap: new
# PID, network, IPC, UTS and user namespaces, a session of its own, a minimal /dev (no block
# device), a fresh /proc, empty tmpfs at /tmp, /var/tmp, /run and /dev/shm, the whole file
# system read-only but for the directories given, and no process left once the step ends.
#   sandbox.sh [OPTIONS] -- COMMAND [ARGS...]
#     --bind DIR                 DIR writable, at the same place
#     --ro-bind SRC DEST         SRC read-only at DEST
#     --file SRC DEST            SRC (a FIFO or file) bound writable at DEST
#     --overlay LOWER UPPER WORK DEST   DEST: LOWER read-only below, changes into UPPER
#     --hide DIR                 an empty tmpfs over DIR, read-only once what the other
#                                options mount in it is in place
#     --chdir DIR                the command's working directory
#     --setenv NAME VALUE        an environment variable for the command
#     --pids N                   at most N processes, through a pids cgroup where one can be
#                                had here; what applied is written to --note
#     --note FILE                "pids N" or "pids none: <why>", one line
#     --info-fd FD               bubblewrap's info (JSON with "child-pid") on FD
#   sandbox.sh --check           whether such a sandbox can be had here (0, or 2 and why)
# Exits with COMMAND's status; 2, saying why, when no sandbox can be had. A TERM or INT ends
# the whole sandbox at once.
set -u
refuse() {
  echo "sandbox: $*" >&2
  exit 2
}
command -v bwrap >/dev/null 2>&1 || refuse "bubblewrap (bwrap) is missing: apt-get install bubblewrap"

# As root bwrap keeps every capability inside unless told otherwise, and with them the mounts
# could be made writable again: none is kept. The kernel's settings under the fresh /proc
# are bound read-only (root inside is still root to them).
base=(--unshare-all --die-with-parent --new-session --cap-drop ALL --ro-bind / / --dev /dev --proc /proc
  --tmpfs /tmp --tmpfs /var/tmp --tmpfs /run --tmpfs /dev/shm)
for p in /proc/sys /proc/sysrq-trigger /proc/bus /proc/fs /proc/irq; do
  [ -e "$p" ] && base+=(--ro-bind "$p" "$p")
done

if [ "${1:-}" = --check ]; then
  why=$(bwrap "${base[@]}" -- true 2>&1) ||
    refuse "bubblewrap cannot make its namespaces here (${why:-bwrap failed}); a sandbox needs" \
      "root or unprivileged user namespaces (kernel.unprivileged_userns_clone=1, user.max_user_namespaces > 0)"
  exit 0
fi

args=() pids='' note='' setenv=(--setenv TMPDIR /tmp) last=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  case $1 in
    --bind) [ -d "${2:-}" ] || refuse "no directory ${2:-}"; args+=(--bind "$2" "$2"); shift 2 ;;
    --ro-bind) [ -e "${2:-}" ] || refuse "no ${2:-}"; args+=(--ro-bind "$2" "$3"); shift 3 ;;
    --file) [ -e "${2:-}" ] || refuse "no ${2:-}"; args+=(--bind "$2" "$3"); shift 3 ;;
    --overlay) args+=(--overlay-src "$2" --overlay "$3" "$4" "$5"); shift 5 ;;
    --hide) args+=(--tmpfs "$2"); last+=(--remount-ro "$2"); shift 2 ;;
    --chdir) args+=(--chdir "$2"); shift 2 ;;
    --setenv) setenv+=(--setenv "$2" "$3"); shift 3 ;;
    --pids) pids=$2; shift 2 ;;
    --note) note=$2; shift 2 ;;
    --info-fd) args+=(--info-fd "$2"); shift 2 ;;
    *) refuse "unknown option $1" ;;
  esac
done
if [ $# -lt 2 ] || [ "$1" != -- ]; then
  echo "usage: sandbox.sh [--bind DIR] [--overlay LOWER UPPER WORK DEST] [--pids N] ... -- COMMAND [ARGS...]" >&2
  exit 2
fi
shift

# The process bound: a pids cgroup of the sandbox's own, v1 or v2, where this user may make
# one (as root). RLIMIT_NPROC is no substitute: it does not bind root and counts the user's
# processes host-wide.
cgroup='' bound="pids none: no bound was asked for"
if [ -n "$pids" ]; then
  bound="pids none: no pids cgroup can be made here"
  for root in /sys/fs/cgroup/pids /sys/fs/cgroup/unified /sys/fs/cgroup; do
    [ -w "$root" ] && [ -e "$root/cgroup.procs" ] || continue
    if [ "$root" != /sys/fs/cgroup/pids ]; then
      grep -qw pids "$root/cgroup.controllers" 2>/dev/null || continue
    fi
    dir=$root/karvo-sandbox-$$-$RANDOM
    mkdir "$dir" 2>/dev/null || continue
    if [ -e "$dir/pids.max" ] && echo "$pids" >"$dir/pids.max" 2>/dev/null; then
      cgroup=$dir bound="pids $pids"
      break
    fi
    rmdir "$dir" 2>/dev/null
  done
fi
[ -z "$note" ] || echo "$bound" >"$note"

# bwrap runs as a child (not exec'ed) so that its cgroup can be removed after it, and a
# signal to this script ends the sandbox: bwrap is the PID namespace's first process, and
# the namespace ends with it.
child=
stop() {
  [ -n "$child" ] && kill -KILL "$child" 2>/dev/null
}
trap 'stop; exit 143' TERM
trap 'stop; exit 130' INT
(
  if [ -n "$cgroup" ]; then echo "$BASHPID" >"$cgroup/cgroup.procs" || exit 125; fi
  exec bwrap "${base[@]}" "${args[@]}" "${last[@]}" "${setenv[@]}" -- "$@"
) &
child=$!
status=0
wait "$child" || status=$?
# A signal interrupts wait: go on waiting for the sandbox's end.
while kill -0 "$child" 2>/dev/null; do wait "$child" || status=$?; done
if [ -n "$cgroup" ]; then
  # The namespace is gone with bwrap; its cgroup empties a moment later.
  for _ in $(seq 1 50); do rmdir "$cgroup" 2>/dev/null && break; sleep 0.1; done
fi
exit $status
