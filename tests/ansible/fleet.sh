#!/usr/bin/env bash
# The collection on a rehearsed fleet, through the real ansible-playbook: six Wine machines
# (two of them x86_64, one whose DOMAIN lacks the share a task connects to) run the
# collection README's example playbook as written. --check --diff shows the diffs and
# changes nothing; the first real run changes what the check predicted, the failing host
# failing only its own task; a second run changes nothing; the same resources through one
# karvo.windows.apply document give the same change lines as through the modules.
#   tests/ansible/fleet.sh WORKDIR
# Exits 77 (skipped) when the i686 or x86_64 tree is not built or no sandbox can be had.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
work=$(realpath -m "$1")
fail() { echo "fleet: $*" >&2; exit 1; }
for t in build build-x86_64; do
  [ -f "$top/$t/bin/karvo.dll" ] && [ -f "$top/$t/release/lua-bundle/lua.exe" ] ||
    { echo "fleet: $t is not built: skipped"; exit 77; }
done
"$top/tests/support/sandbox.sh" --check >/dev/null 2>&1 || { echo "fleet: no sandbox can be had here: skipped"; exit 77; }
command -v ansible-playbook >/dev/null || fail "ansible-playbook is missing (the bootstrap installs ansible-core)"
py=/usr/bin/python3

rm -rf "$work"
mkdir -p "$work/state"
"$top/scripts/stage-runtime.sh" "$work/runtime" "$top/build" "$top/build-x86_64"
# The README's playbook, as written.
sed -n '/^<!-- playbook -->$/,/^<!-- \/playbook -->$/p' "$top/collections/ansible_collections/karvo/windows/README.md" |
  sed '1,2d;$d' | sed '$d' >"$work/site.yml"
grep -q 'karvo.windows.apply' "$work/site.yml" || fail "no playbook in the collection's README"
# The example domain without SRV1's sales share: the drive task fails there.
sed '/name = "sales", path = /d' "$top/rehearsal/example-domain.lua" >"$work/no-sales-domain.lua"
cat >"$work/inventory.yml" <<EOF
windows:
  hosts:
    ws1: {}
    ws2: {}
    ws3: {}
    ws4: {karvo_domain: $work/no-sales-domain.lua}
    ws5: {karvo_arch: x86_64}
    ws6: {karvo_arch: x86_64}
  vars:
    ansible_connection: karvo.windows.rehearsal
    karvo_home: $top
    karvo_domain: $top/rehearsal/example-domain.lua
    karvo_runtime: $work/runtime
    karvo_state_dir: "$work/state/{{ inventory_hostname }}"
EOF
export ANSIBLE_COLLECTIONS_PATH=$top/collections ANSIBLE_HOST_KEY_CHECKING=False ANSIBLE_NOCOLOR=1
export ANSIBLE_LOCAL_TEMP=$work/ansible-tmp ANSIBLE_HOME=$work/ansible-home ANSIBLE_CALLBACK_PLUGINS=$here/callback

# The machines end with their play: wait for them, so that their registry is written.
ended() {
  for _ in $(seq 1 600); do
    pgrep -f "rehearsal/host.sh $work/state/" >/dev/null || return 0
    sleep 0.1
  done
  fail "the machines did not end with their play"
}
# play NAME ARGS...: ansible-playbook with the JSON callback into NAME.json, its time noted.
play() {
  local name=$1 start status=0
  shift
  start=$(date +%s.%N)
  ANSIBLE_STDOUT_CALLBACK=record ansible-playbook -i "$work/inventory.yml" "$@" >"$work/$name.json" 2>"$work/$name.err" ||
    status=$?
  ended
  echo "fleet: $name: $(echo "$(date +%s.%N) - $start" | bc | cut -c1-6) s, status $status"
}
# The state a host's play changes: its files on C: but the runtime's directory, and the
# registry keys and the simulated network's state the playbook writes (not the service's
# own counters of calls and buffers, nor the keys' times).
snapshot() { # name: the state, into WORK/snapshot.<name>; answers its hash
  local h s
  for h in ws1 ws2 ws3 ws4 ws5 ws6; do
    s=$work/state/$h/upper
    [ -d "$s" ] || continue
    (cd "$s" && find drive_c -path drive_c/karvo -prune -o -path drive_c/karvo-spool -prune -o -path drive_c/rehearsal-kit -prune \
      -o -path drive_c/windows -prune -o -print | sort)
    for r in "$s/system.reg" "$s/user.reg"; do
      [ -f "$r" ] && awk '/^\[/ { keep = (tolower($0) ~ /^\[(software\\\\karvonetsim|software\\\\engineering|system\\\\currentcontrolset\\\\control\\\\session manager\\\\environment)/) } keep && !/^#time/ && !/^"(Calls\.|Allocated|Freed|Record|Overflow|Bad)/ { sub(/\] [0-9]+$/, "]"); print }' "$r"
    done
  done >"$work/snapshot.$1"
  sha256sum <"$work/snapshot.$1"
}
# recap NAME: "host changed failed" per host, from the JSON callback's stats.
recap() {
  "$py" -c 'import json,sys
d=json.load(open(sys.argv[1]))
for h in sorted(d["stats"]): s=d["stats"][h]; print(h, s["changed"], s["failures"])' "$work/$1.json"
}
expect_recap() { # name, expected lines
  local got
  got=$(recap "$1")
  [ "$got" = "$2" ] || fail "$1: recap
$got
expected
$2"
}

# A first contact seeds every machine (and each host's network); its state is the baseline.
play seed --forks 6 -e '{"dummy": 1}' "$here/ping.yml"
expect_recap seed "$(printf 'ws%s 0 0\n' 1 2 3 4 5 6)"
before=$(snapshot seed)

play check --forks 6 --check --diff "$work/site.yml"
expect_recap check "ws1 8 0
ws2 8 0
ws3 8 0
ws4 7 1
ws5 8 0
ws6 8 0"
[ "$(snapshot check)" = "$before" ] || { diff "$work/snapshot.seed" "$work/snapshot.check" | head -20 >&2; fail "check: a host changed"; }
"$py" "$here/results.py" diffs "$work/check.json" || fail "check: no diffs shown"
"$py" "$here/results.py" copied-once "$work/check.json" || fail "check: the runtime was not copied once per host"
# Each host got the build of its architecture, and only that one.
for h in ws1 ws2 ws3 ws4 ws5 ws6; do
  want=x86 other=x64
  case $h in ws5 | ws6) want=x64 other=x86 ;; esac
  compgen -G "$work/state/$h/upper/drive_c/karvo/*/$want/karvo.hash" >/dev/null || fail "$h did not get the $want build"
  if compgen -G "$work/state/$h/upper/drive_c/karvo/*/$other" >/dev/null; then fail "$h got the $other build"; fi
done

play first --forks 6 "$work/site.yml"
expect_recap first "ws1 8 0
ws2 8 0
ws3 8 0
ws4 7 1
ws5 8 0
ws6 8 0"
[ "$(snapshot first)" != "$before" ] || fail "first: nothing changed"
"$py" "$here/results.py" same "$work/check.json" "$work/first.json" || fail "first: not what the check predicted"
"$py" "$here/results.py" failed-only "$work/first.json" ws4 "The sales drive" || fail "first: ws4 failed elsewhere"
"$py" "$here/results.py" copied-never "$work/first.json" || fail "first: the runtime was copied again"

play second --forks 6 "$work/site.yml"
expect_recap second "ws1 0 0
ws2 0 0
ws3 0 0
ws4 0 1
ws5 0 0
ws6 0 0"

# The module tasks' resources as one document, on a fresh machine: the same change lines.
"$py" "$here/results.py" as-document "$work/site.yml" >"$work/document.yml"
cat >"$work/inventory-doc.yml" <<EOF
windows:
  hosts:
    ws7: {karvo_state_dir: $work/state/ws7}
  vars:
    ansible_connection: karvo.windows.rehearsal
    karvo_home: $top
    karvo_domain: $top/rehearsal/example-domain.lua
    karvo_runtime: $work/runtime
EOF
ANSIBLE_STDOUT_CALLBACK=record ansible-playbook -i "$work/inventory-doc.yml" "$work/document.yml" >"$work/document.json" \
  2>"$work/document.err" || true
ended
"$py" "$here/results.py" same-lines "$work/first.json" ws1 "$work/document.json" ws7 ||
  fail "the document's change lines differ from the modules'"
echo "fleet: 6 hosts: check, first and second run as expected"
