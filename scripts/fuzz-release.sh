#!/usr/bin/env bash
# The release run of the fuzz driver: CALLS calls in all (default 1,000,000), shared out
# among SEEDS seeds (default 2) that run side by side, at most KARVO_JOBS at a time (default
# 2, never more than the machine's cores). Each seed runs as the ctest entry runs the
# driver (the build's tests/fuzz-run.sh): in a copy of the sealed prefix with a Wine server
# of its own, a sandbox and a simulated network partition of its own, every Wine program
# inside a sandbox of tests/support/sandbox.sh (bubblewrap). A server of its own per seed
# is what lets seeds scale with the cores: one server shared by many seeds is busy all the
# time and each seed waits for it. At the end it sums what the seeds saw: calls, crashes,
# the functions that only ever raised in every seed, and the handle checks.
#   scripts/fuzz-release.sh [CALLS] [SEEDS]
# KARVO_FUZZ_SEED is the first seed (default 1; the others follow it). KARVO_FUZZ_UBSAN=1
# runs against the build with undefined-behaviour traps (build-ubsan/, as ubsan-fuzz.sh
# makes it) instead of the plain one. Each seed's log stays in <build>/tmp/fuzz-release/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
calls=${1:-1000000}
seeds=${2:-2}
first=${KARVO_FUZZ_SEED:-1}
case "$calls$seeds$first" in *[!0-9]*) echo "usage: fuzz-release.sh [CALLS] [SEEDS] (whole numbers)" >&2; exit 2 ;; esac
[ "$seeds" -ge 1 ] && [ "$calls" -ge "$seeds" ] || { echo "fuzz-release: CALLS must be at least SEEDS, SEEDS at least 1" >&2; exit 2; }

if [ "${KARVO_FUZZ_UBSAN:-}" = 1 ]; then
  export KARVO_ARCH=i686 KARVO_BUILD_DIR=${KARVO_UBSAN_BUILD_DIR:-$top/build-ubsan}
  export KARVO_CMAKE_ARGS="-DKARVO_UBSAN=ON -DLUAJIT_SOURCE_DIR=" KARVO_TARGETS="karvo_test_runtime netsim"
fi
"$top/scripts/bootstrap.sh"
. "$top/scripts/build-dir.sh"
# The driver changes files, registry values and simulated accounts; the namespace keeps a
# fault of the module or of a generator away from the host. Without it no seed runs.
"$top/tests/support/sandbox.sh" --check || {
  echo "fuzz-release: no sandbox can be had here (see above): a release run only runs inside one" >&2
  exit 1
}
jobs=${KARVO_JOBS:-2}
cores=$(nproc)
[ "$jobs" -le "$cores" ] || jobs=$cores
[ "$jobs" -le "$seeds" ] || jobs=$seeds
logs=$build/tmp/fuzz-release
# One release run per tree: a second would delete the first one's logs and share its
# seeds' sandboxes.
mkdir -p "$build/tmp"
exec 8>"$logs.lock"
flock -n 8 || { echo "fuzz-release: another release run uses $build; wait for it to end" >&2; exit 1; }
rm -rf "$logs"
mkdir -p "$logs"

export KARVO_DLLOVERRIDES="netapi32,mpr=n,b"   # the simulated network service, as the tests load it

# One seed: the fuzz driver as its ctest entry runs it, with its share of the calls.
run_seed() {
  local index=$1 seed=$(($first + $1)) share=$(($calls / $seeds))
  [ "$index" -lt $(($calls % $seeds)) ] && share=$((share + 1))
  KARVO_FUZZ_SEED=$seed KARVO_FUZZ_CALLS=$share \
    "$build/tests/fuzz-run.sh" "fuzz_release_$seed" "$top/tests/fuzz/fuzz.lua" "$top"/tests/fuzz/gen_*.lua \
    >"$logs/seed-$seed.log" 2>&1 </dev/null
  echo $? >"$logs/seed-$seed.status"
}
export -f run_seed
export first calls seeds build logs top
echo "fuzz-release: $calls calls as $seeds seeds from $first, $jobs at a time; logs in $logs"
start=$(date +%s)
seq 0 $((seeds - 1)) | xargs -P "$jobs" -I{} bash -c 'run_seed {}' 8>&-
elapsed=$(( $(date +%s) - start ))

# The sums. A seed that printed no summary line died in a call: a crash.
total=0 raised=0 whatifs=0 crashes=0 failed=0 handles_ok=0 only=""
for ((i = 0; i < seeds; i++)); do
  seed=$((first + i))
  log=$logs/seed-$seed.log
  status=$(cat "$logs/seed-$seed.status" 2>/dev/null || echo 1)
  summary=$(grep -a -m 1 '^fuzz: seed ' "$log" || true)
  if [ -z "$summary" ]; then
    crashes=$((crashes + 1))
    echo "fuzz-release: seed $seed crashed (status $status); its last lines:"
    tail -n 5 "$log" | cut -c1-300
    continue
  fi
  read -r n r w < <(echo "$summary" | sed -E 's/.*, ([0-9]+) calls over .*\(([0-9]+) in what-if mode\), ([0-9]+) raised.*/\1 \3 \2/')
  total=$((total + n)) raised=$((raised + r)) whatifs=$((whatifs + w))
  list=$(grep -a -m 1 'only ever raised:' "$log" | sed 's/.*only ever raised: *//' | tr -d ' ' | tr ',' '\n' | sort)
  if [ "$i" -eq 0 ]; then only=$list; else only=$(comm -12 <(echo "$only") <(echo "$list")); fi
  if grep -aq '^fuzz: open handles' "$log" && ! grep -aq 'handles opened during the fuzz run' "$log"; then
    handles_ok=$((handles_ok + 1))
  fi
  if [ "$status" != 0 ]; then
    failed=$((failed + 1))
    echo "fuzz-release: seed $seed failed:"
    grep -a -E '^(FAIL|ERROR|invariant broken|.*fuzz.lua:[0-9]+:)' "$log" | head -n 5 | cut -c1-300
  fi
done
echo "fuzz-release: $total calls in $seeds seeds ($elapsed s), $whatifs in what-if mode, $raised raised a Lua error"
echo "fuzz-release: $crashes crashes; $failed seeds failed a check; handle checks passed in $handles_ok of $seeds seeds"
echo "fuzz-release: only ever raised in every seed: $(echo $only | tr ' ' ',' | sed 's/,/, /g')"
[ "$crashes" -eq 0 ] && [ "$failed" -eq 0 ] && [ "$total" -eq "$calls" ]
