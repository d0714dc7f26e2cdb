#!/usr/bin/env bash
# Rehearses the fixtures and the provisioning recipe against the example domain and checks
# each change report line by line against its .expected file (this computer's name written
# as <computer>), and that no password reaches the report, the log or the snapshots.
set -u
build=$1
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
export KARVO_NO_BOOTSTRAP=1 KARVO_BUILD_DIR=$build
# Wine names the computer after the host, upper case, at most 15 characters.
computer=$(hostname | cut -d. -f1 | tr a-z A-Z | cut -c1-15)
# The owner of the files Wine makes: the Unix user running the rehearsal.
user=$(id -un)
failed=0
winpath() { printf 'Z:%s' "$(printf '%s' "$1" | tr / '\\')"; }
mkdir -p "$build/rehearsal"

# REHEARSAL_PART: "report" compares from "== changes" on, "all" the script's output too.
rehearse() { # name expected-file script [domain] [args...]
  local name=$1 expected=$2 part=${REHEARSAL_PART:-report}
  shift 2
  local out status
  out=$(KARVO_INITIAL_PASSWORD=Rehearsal-Secret-42 KARVO_REHEARSAL_KEEP=1 "$top/scripts/rehearse.sh" "$@" 2>"$build/rehearsal/$name.err")
  status=$?
  local wbuild wtop
  wbuild=$(winpath "$build") wtop=$(winpath "$top")
  out=${out//"$wbuild"/<build>}
  out=${out//"$wtop"/<top>}
  local kept
  kept=$(sed -n 's/^rehearse: kept //p' "$build/rehearsal/$name.err")
  if [ "$part" = all ]; then printf '%s\n' "$out"; else printf '%s\n' "$out" | sed -n '/^== changes$/,$p'; fi |
    sed "s/\\b$computer\\b/<computer>/g; s/<computer>\\\\$user\\b/<computer>\\\\<user>/g; s/[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]T[0-9:]*Z/<time>/g" \
    >"$build/rehearsal/$name.actual"
  if [ $status -ne 0 ]; then
    echo "FAIL $name: rehearse.sh exited $status"; cat "$build/rehearsal/$name.err"; failed=1
  elif ! diff -u "$expected" "$build/rehearsal/$name.actual"; then
    echo "FAIL $name: the change report differs (above)"; failed=1
  else
    echo "ok   $name"
  fi
  for secret in Rehearsal-Secret-42 Long-enough-1 Changed-pw-2 First-pw-3; do
    if printf '%s' "$out" | grep -q -- "$secret" || grep -q -- "$secret" "$build/rehearsal/$name.err" ||
       { [ -n "$kept" ] && grep -rqa --exclude-dir=drive_c -- "$secret" "$kept"; }; then
      echo "FAIL $name: a password appears in the report, the log or the snapshots"; failed=1
    fi
  done
  [ -n "$kept" ] && rm -rf "$kept"
}

rehearse provision "$here/provision.expected" "$top/examples/recipes/provision.lua" "$top/rehearsal/example-domain.lua"
rehearse each_kind "$here/each_kind.expected" "$here/each_kind.lua" "$top/rehearsal/example-domain.lua"
rehearse nothing "$here/nothing.expected" "$here/nothing.lua"
# ACLs for the simulated accounts: grants, denies and revokes read back as written.
KARVO_REHEARSAL_SETUP=$here/acls_setup.lua \
  rehearse acls "$here/acls.expected" "$here/acls.lua" "$top/rehearsal/example-domain.lua"

# The other recipes: logon of an account with a home directory and a department share;
# clean-up as a dry run (nothing changes) and for real, on a machine the set-up prepared;
# an inventory of the example domain that compares equal to it, and one that sees changes.
recipes=$top/examples/recipes
domain=$top/rehearsal/example-domain.lua
REHEARSAL_PART=all rehearse logon "$here/logon.expected" "$recipes/logon.lua" "$domain" jdoe
REHEARSAL_PART=all KARVO_REHEARSAL_SETUP=$here/cleanup_setup.lua \
  rehearse cleanup_dry "$here/cleanup_dry.expected" "$recipes/cleanup.lua" "$domain" --dry-run
REHEARSAL_PART=all KARVO_REHEARSAL_SETUP=$here/cleanup_setup.lua \
  rehearse cleanup "$here/cleanup.expected" "$recipes/cleanup.lua" "$domain"
inventory=$build/rehearsal/inventory.lua
rm -f "$inventory"
REHEARSAL_PART=all rehearse inventory "$here/inventory.expected" "$recipes/inventory.lua" "$domain" \
  "$(winpath "$inventory")" --compare "$(winpath "$domain")" --domain KARVO SRV1
# The inventory is a DOMAIN of its own: rehearsed on it, after changes, the compare run sees them.
REHEARSAL_PART=all KARVO_REHEARSAL_SETUP=$here/inventory_changes.lua \
  rehearse inventory_compare "$here/inventory_compare.expected" "$recipes/inventory.lua" "$inventory" \
  "$(winpath "$build/rehearsal/inventory2.lua")" --compare "$(winpath "$inventory")" --domain KARVO SRV1

# A script that raises: exit status 3, the error on stderr, the change made so far reported.
out=$("$top/scripts/rehearse.sh" "$here/raises.lua" 2>"$build/rehearsal/raises.err")
status=$?
if [ $status -ne 3 ] || ! grep -q "stopped on purpose" "$build/rehearsal/raises.err" ||
   ! printf '%s\n' "$out" | grep -qx '  + C:\\halfway'; then
  echo "FAIL raises: status $status, $(cat "$build/rehearsal/raises.err")"; printf '%s\n' "$out"; failed=1
else
  echo "ok   raises"
fi

# A domain file with a mistake is refused before anything runs, naming the mistake.
bad=$build/rehearsal/bad-domain.lua
printf 'return { servers = { { name = "DC9", role = "controller", users = {} } } }\n' >"$bad"
msg=$("$top/scripts/rehearse.sh" "$here/nothing.lua" "$bad" 2>&1)
if [ $? -eq 0 ] || ! printf '%s' "$msg" | grep -q "DC9: a controller needs its domain"; then
  echo "FAIL bad-domain: $msg"; failed=1
else
  echo "ok   bad-domain"
fi
exit $failed
