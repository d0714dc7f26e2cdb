#!/usr/bin/env bash
# The bootstrap's check when nothing changed, as every command pays it before its work:
# scripts/bootstrap.sh on a built tree, RUNS times (default 20), its median and slowest
# time against the goal of 0.2 s. The first run brings the tree up to date and is not
# counted.
#   bench/bootstrap/run.sh [RUNS]        (KARVO_ARCH, KARVO_BUILD_DIR as for the bootstrap)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
runs=${1:-20}
goal_ms=200
"$top/scripts/bootstrap.sh" >/dev/null
times=()
for _ in $(seq "$runs"); do
  t0=$(date +%s%N)
  "$top/scripts/bootstrap.sh" >/dev/null
  times+=($(( ($(date +%s%N) - t0) / 1000000 )))
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
median=$(printf '%s\n' "$sorted" | sed -n "$(( (runs + 1) / 2 ))p")
slowest=$(printf '%s\n' "$sorted" | tail -n 1)
echo "bootstrap with nothing to do: median $median ms, slowest $slowest ms over $runs runs (goal: under $goal_ms ms)"
[ "$median" -lt "$goal_ms" ]
