#!/usr/bin/env bash
# Runs a command where it can change only the directories it is given: in a mount namespace
# of its own, every mount read-only except bind mounts of those directories, entered through
# a nested user namespace so that nothing inside (root included) can remount them writable.
#   confine.sh WRITABLE_DIR... -- COMMAND [ARGS...]
#   confine.sh --check              whether a confined run can be had here (0, or 2 and why)
# Exits with COMMAND's status; with 2, saying why, when no such namespace can be had.
# The process tree stays the host's: a server the command starts outlives it, in the
# namespace, and clients confined the same way later reach it through its socket.
set -u
me=$(realpath "$0")
refuse() {
  echo "confine: $*" >&2
  exit 2
}

# Inside the new mount namespace (as its root): lay out the mounts, then lock them.
if [ "${1:-}" = --inside ]; then
  shift
  writable=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do writable+=("$1"); shift; done
  shift
  mount --make-rprivate / 2>/dev/null || refuse "cannot make the mounts private"
  # Mounts below a writable directory come along, and are made read-only like the rest.
  for d in "${writable[@]}"; do
    mount --rbind "$d" "$d" 2>/dev/null || refuse "cannot bind $d"
  done
  # /proc itself stays writable (the nested user namespace is set up through it), but the
  # kernel's settings in it are made read-only as well: root in the nested namespace is
  # still root to them (core_pattern, sysrq-trigger, ...).
  for p in /proc/sys /proc/sysrq-trigger /proc/bus /proc/fs /proc/irq; do
    [ -e "$p" ] && { mount --bind "$p" "$p" 2>/dev/null || refuse "cannot bind $p"; }
  done
  # mountinfo: field 5 the mount point (octal escapes), field 6 its per-mount options.
  # Only bash builtins in the loop: it runs per mount.
  while read -r _ _ _ _ point options _; do
    printf -v point '%b' "${point//\\/\\0}"
    case ",$options," in *,ro,*) continue ;; esac
    [ "$point" = /proc ] && continue
    keep=0
    for d in "${writable[@]}"; do [ "$point" = "$d" ] && keep=1; done
    [ $keep = 1 ] && continue
    # The other flags stay as they are (a user namespace may not clear them).
    flags=",$options,"
    flags=${flags/,rw,/,}
    flags=${flags#,}
    flags=${flags%,}
    mount -o "remount,bind,ro${flags:+,$flags}" "$point" 2>/dev/null ||
      refuse "cannot make $point read-only"
  done </proc/self/mountinfo
  exec unshare --user --map-root-user -- "$@"
fi

# As root a mount namespace is enough; otherwise a user namespace brings the right to mount.
if [ "$(id -u)" -eq 0 ]; then ns=(--mount); else ns=(--user --map-root-user --mount); fi
probe() {
  why=$(unshare "${ns[@]}" -- unshare --user --map-root-user -- true 2>&1) ||
    refuse "no private mount namespace can be had here (${why:-unshare failed}); a confined run needs" \
      "root or unprivileged user namespaces (kernel.unprivileged_userns_clone=1)"
}
# confine.sh --check: only whether a confined run can be had here.
if [ "${1:-}" = --check ]; then
  probe
  exit 0
fi

writable=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  [ -d "$1" ] || refuse "no directory $1"
  writable+=("$(realpath "$1")")
  shift
done
if [ $# -lt 2 ] || [ "$1" != -- ]; then
  echo "usage: confine.sh WRITABLE_DIR... -- COMMAND [ARGS...]" >&2
  exit 2
fi
shift
probe
exec unshare "${ns[@]}" -- "$me" --inside "${writable[@]}" -- "$@"
