#!/usr/bin/env bash
# The collection's cost per task on one rehearsed machine (karvo.windows.rehearsal, the
# i686 tree): the first karvo task, which copies the runtime, against the later ones, which
# find it there, and both against a bare "lua.exe -e ''" started on the same machine
# through the same connection (a raw task: Ansible's own cost per task is in both). Medians
# of TASKS tasks each. The bar: a later karvo task costs less than 1.5 times the bare start.
# Then the fleet test's plays (six machines) with --forks 1 and --forks 6.
#   bench/ansible/run.sh [TASKS]     (default 10; both build trees built)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
tasks=${1:-10}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/karvo-ansible-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
"$top/scripts/stage-runtime.sh" "$scratch/runtime" "$top/build"
export ANSIBLE_COLLECTIONS_PATH=$top/collections ANSIBLE_CALLBACK_PLUGINS=$top/tests/ansible/callback
export ANSIBLE_HOME=$scratch/home ANSIBLE_LOCAL_TEMP=$scratch/tmp
printf '%s\n' "windows:" "  hosts:" "    bench1: {}" "  vars:" \
  "    ansible_connection: karvo.windows.rehearsal" "    karvo_home: $top" \
  "    karvo_domain: $top/rehearsal/example-domain.lua" "    karvo_runtime: $scratch/runtime" >"$scratch/inventory.yml"
env_task='karvo.windows.env: {name: BENCH, value: x, level: user, broadcast: false}'
bare_task="ansible.builtin.raw: 'for /d %%d in (C:\\karvo\\*) do \"%%d\\x86\\lua.exe\" -e \"\"'"
{
  printf '%s\n' "- hosts: windows" "  gather_facts: false" "  tasks:"
  printf '%s\n' "    - {name: start, ansible.builtin.raw: ver, changed_when: false}"
  printf '%s\n' "    - {name: first, $env_task}"
  for i in $(seq 1 "$tasks"); do
    printf '%s\n' "    - {name: later$i, $env_task}" "    - {name: bare$i, $bare_task, changed_when: false}"
  done
} >"$scratch/bench.yml"
ANSIBLE_STDOUT_CALLBACK=record ansible-playbook -i "$scratch/inventory.yml" "$scratch/bench.yml" >"$scratch/bench.json"
/usr/bin/python3 - "$scratch/bench.json" <<'PY'
import json, statistics, sys
d = json.load(open(sys.argv[1]))
t = dict((x["task"]["name"], list(x["hosts"].values())[0]) for x in d["plays"][0]["tasks"])
assert t["first"].get("karvo_runtime_copied"), "the first task did not copy the runtime"
later = [v for k, v in t.items() if k.startswith("later")]
assert not any(v.get("karvo_runtime_copied") for v in later), "a later task copied the runtime"
bare = [v for k, v in t.items() if k.startswith("bare")]
assert all(v.get("rc") == 0 for v in bare), "the bare start failed"
first = t["first"]["_elapsed"]
ml = statistics.median(v["_elapsed"] for v in later)
mb = statistics.median(v["_elapsed"] for v in bare)
print("first karvo task (copies the runtime): %.3f s" % first)
print("later karvo tasks, median of %d: %.3f s" % (len(later), ml))
print("bare lua.exe -e '' through the connection, median of %d: %.3f s" % (len(bare), mb))
print("later / bare: %.2f (bar: below 1.5)" % (ml / mb))
print("first / later: %.2f" % (first / ml))
PY
# The fleet test's plays, with one fork and with six.
for forks in 1 6; do
  sed "s/--forks 6/--forks $forks/g" "$top/tests/ansible/fleet.sh" >"$top/tests/ansible/.fleet-bench.sh"
  echo "fleet, --forks $forks:"
  bash "$top/tests/ansible/.fleet-bench.sh" "$scratch/fleet" | grep -E '^fleet: (seed|check|first|second):' || true
  rm -f "$top/tests/ansible/.fleet-bench.sh"
done
