#!/usr/bin/env bash
# The rehearsal's speed: an empty script rehearsed (scripts/rehearse.sh, after the template
# exists) against a bare "wine lua.exe -e ''" started with no Wine server running in a fresh
# copy of the template, measured side by side in one run; the medians of RUNS runs each,
# their ratio, and where a rehearsal's time goes (the median of each step).
# Bars: at most 2.5 s, and at most 2 times the bare start.
#   bench/rehearsal/run.sh [RUNS]      (default 5; KARVO_ARCH and KARVO_BUILD_DIR as usual)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
runs=${1:-5}
. "$top/scripts/build-dir.sh"
export KARVO_NO_BOOTSTRAP=1
"$top/scripts/bootstrap.sh" >/dev/null
scratch=$(mktemp -d "${TMPDIR:-/tmp}/karvo-rehearsal-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
: >"$scratch/empty.lua"
now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Once, so that the template exists and is sealed before anything is timed.
"$top/scripts/rehearse.sh" "$scratch/empty.lua" >/dev/null 2>&1

WINEARCH=win32
[ "$arch" = x86_64 ] && WINEARCH=win64
for i in $(seq 1 "$runs"); do
  # The reference: a fresh copy of the template, its own server directory, no server running.
  ref=$scratch/ref$i
  mkdir -p "$ref/server"
  cp -a "$build/rehearsal/prefix" "$ref/prefix"
  start=$(now)
  WINEARCH=$WINEARCH WINEDEBUG=-all WINEPREFIX=$ref/prefix TMPDIR=$ref/server \
    wine "$build/bin/lua.exe" -e "" </dev/null >/dev/null 2>&1
  echo "$(now) - $start" | bc >>"$scratch/bare"
  WINEPREFIX=$ref/prefix TMPDIR=$ref/server wineserver -k 2>/dev/null || true
  rm -rf "$ref"
  # The rehearsal, with its steps.
  : >"$scratch/steps"
  start=$(now)
  KARVO_REHEARSAL_TIMES=$scratch/steps "$top/scripts/rehearse.sh" "$scratch/empty.lua" >/dev/null 2>&1
  echo "$(now) - $start" | bc >>"$scratch/rehearsal"
  awk 'NR == 1 { p = $2; next } { printf "%s %.3f\n", $1, $2 - p; p = $2 }' "$scratch/steps" >>"$scratch/step-times"
done

bare=$(median <"$scratch/bare")
rehearsal=$(median <"$scratch/rehearsal")
printf 'bare wine lua.exe -e "" (cold, fresh copy)  median %.3f s of %d\n' "$bare" "$runs"
printf 'rehearsal of an empty script              median %.3f s of %d\n' "$rehearsal" "$runs"
printf 'ratio %.2f (bar 2.00); rehearsal %.3f s (bar 2.50)\n' "$(echo "$rehearsal / $bare" | bc -l)" "$rehearsal"
echo "where a rehearsal's time goes (median of each step):"
for step in $(awk '{ print $1 }' "$scratch/step-times" | awk '!seen[$0]++'); do
  printf '  %-16s %.3f s\n' "$step" "$(awk -v s="$step" '$1 == s { print $2 }' "$scratch/step-times" | median)"
done
