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
# The rehearsed script reads host files through Wine's path to the host's file system.
unixpath() { printf '\\\\?\\unix%s' "$(printf '%s' "$1" | tr / '\\')"; }
mkdir -p "$build/rehearsal"

# REHEARSAL_PART: "report" compares from "== changes" on, "all" the script's output too.
rehearse() { # name expected-file script [domain] [args...]
  local name=$1 expected=$2 part=${REHEARSAL_PART:-report}
  shift 2
  local out status
  out=$(KARVO_INITIAL_PASSWORD=Rehearsal-Secret-42 KARVO_REHEARSAL_KEEP=1 "$top/scripts/rehearse.sh" "$@" 2>"$build/rehearsal/$name.err")
  status=$?
  # Under a loaded machine Wine sometimes ends the script's lua.exe before it has run (the
  # report then says so): that is the platform's, not the script's, and is tried once more.
  if [ $status -ne 0 ] && printf '%s\n' "$out" | grep -q "^rehearse: the script's process ended before the rehearsal could finish"; then
    echo "note $name: Wine ended the script's process early; rehearsed again" >&2
    out=$(KARVO_INITIAL_PASSWORD=Rehearsal-Secret-42 KARVO_REHEARSAL_KEEP=1 "$top/scripts/rehearse.sh" "$@" 2>"$build/rehearsal/$name.err")
    status=$?
  fi
  local wbuild wtop
  wbuild=$(unixpath "$build") wtop=$(unixpath "$top")
  out=${out//"$wbuild"/<build>}
  out=${out//"$wtop"/<top>}
  local kept
  kept=$(sed -n 's/^rehearse: kept //p' "$build/rehearsal/$name.err")
  if [ "$part" = all ]; then printf '%s\n' "$out"; else printf '%s\n' "$out" | sed -n '/^== changes$/,$p'; fi |
    sed "s/\\b$computer\\b/<computer>/g; s/<computer>\\\\$user\\b/<computer>\\\\<user>/g; s/[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]T[0-9:]*Z/<time>/g
         s/\\(inventory2\\?\\.lua\\) ([0-9]* bytes)/\\1 (<size>)/" \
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
  last_kept=
  if [ -n "${REHEARSAL_KEEP:-}" ]; then last_kept=$kept; elif [ -n "$kept" ]; then rm -rf "$kept"; fi
}

# A file the last rehearsal (run with REHEARSAL_KEEP=1) left in its prefix: PATH below C:.
kept_file() {
  local f
  for f in "$last_kept/upper/drive_c/$1" "$last_kept/prefix/drive_c/$1"; do
    [ -f "$f" ] && { printf '%s\n' "$f"; return; }
  done
}

rehearse provision "$here/provision.expected" "$top/examples/recipes/provision.lua" "$top/rehearsal/example-domain.lua"
# Rerun: with the recipe as the set-up, everything is as it should be and nothing changes.
KARVO_REHEARSAL_SETUP=$top/examples/recipes/provision.lua \
  rehearse provision_again "$here/provision_again.expected" "$top/examples/recipes/provision.lua" \
  "$top/rehearsal/example-domain.lua"
rehearse each_kind "$here/each_kind.expected" "$here/each_kind.lua" "$top/rehearsal/example-domain.lua"
rehearse nothing "$here/nothing.expected" "$here/nothing.lua"
rehearse unicode_names "$here/unicode_names.expected" "$here/unicode_names.lua" "$top/rehearsal/example-domain.lua"
# ACLs for the simulated accounts: grants, denies and revokes read back as written.
KARVO_REHEARSAL_SETUP=$here/acls_setup.lua \
  rehearse acls "$here/acls.expected" "$here/acls.lua" "$top/rehearsal/example-domain.lua"

# The other recipes: logon of an account with a home directory and a department share;
# clean-up as a dry run (nothing changes) and for real, on a machine the set-up prepared;
# an inventory of the example domain that compares equal to it, and one that sees changes.
recipes=$top/examples/recipes
domain=$top/rehearsal/example-domain.lua
REHEARSAL_PART=all rehearse logon "$here/logon.expected" "$recipes/logon.lua" "$domain" jdoe
# Twice, as at two logons: the second run finds the drives connected.
REHEARSAL_PART=all rehearse logon_twice "$here/logon_twice.expected" "$here/logon_twice.lua" "$domain" \
  "$(unixpath "$recipes/logon.lua")" jdoe
# Rehearsed as the DOMAIN file's logon account: drives by the groups of its token.
REHEARSAL_PART=all rehearse logon_as "$here/logon_as.expected" "$here/logon_as.lua" "$here/logon_as_domain.lua"
REHEARSAL_PART=all KARVO_REHEARSAL_SETUP=$here/cleanup_setup.lua \
  rehearse cleanup_dry "$here/cleanup_dry.expected" "$recipes/cleanup.lua" "$domain" --dry-run
REHEARSAL_PART=all KARVO_REHEARSAL_SETUP=$here/cleanup_setup.lua \
  rehearse cleanup "$here/cleanup.expected" "$recipes/cleanup.lua" "$domain"
# The inventory is written inside the prefix (nothing outside can change) and taken from
# the kept prefix for the second rehearsal.
inventory=$build/rehearsal/inventory.lua
rm -f "$inventory"
REHEARSAL_KEEP=1 REHEARSAL_PART=all rehearse inventory "$here/inventory.expected" "$recipes/inventory.lua" "$domain" \
  'C:\rehearsal\inventory.lua' --compare "$(unixpath "$domain")" --domain KARVO SRV1
made=$(kept_file rehearsal/inventory.lua)
if [ -n "$made" ]; then cp "$made" "$inventory"; else echo "FAIL inventory: no inventory in the kept prefix"; failed=1; fi
[ -n "$last_kept" ] && rm -rf "$last_kept"
# The inventory is a DOMAIN of its own: rehearsed on it, after changes, the compare run sees them.
REHEARSAL_PART=all KARVO_REHEARSAL_SETUP=$here/inventory_changes.lua \
  rehearse inventory_compare "$here/inventory_compare.expected" "$recipes/inventory.lua" "$inventory" \
  'C:\rehearsal\inventory2.lua' --compare "$(unixpath "$inventory")" --domain KARVO SRV1

# A dry run by environment: KARVO_WHATIF=1 reaches the script, whose every change is only
# announced; the set-up (none here) and the kit run as they are.
KARVO_WHATIF=1 REHEARSAL_PART=all rehearse whatif_env "$here/whatif_env.expected" "$here/whatif_env.lua"

# The script gets "..." and arg as lua.exe gives them: words with spaces and quotes, an empty one.
REHEARSAL_PART=all rehearse args "$here/args.expected" "$here/args.lua" - "two words" 'say "hi"' "it's" ""

# A broadcast of a changed environment and a drive listing: what the platform does by itself
# on them is no change, and no message of the platform reaches the report.
REHEARSAL_PART=all rehearse quiet "$here/quiet.expected" "$here/quiet.lua"
# Rehearsed as root, a read-only file still refuses to be replaced, as on Windows.
REHEARSAL_PART=all rehearse read_only "$here/read_only.expected" "$here/read_only.lua"

# Programs left running get 5 seconds, then are ended and named in a section of their own.
out=$("$top/scripts/rehearse.sh" "$here/leftover.lua" 2>"$build/rehearsal/leftover.err")
status=$?
section=$(printf '%s\n' "$out" | sed -n '/^== programs left running, ended 5 s after the script$/,/^== reports$/p')
if [ $status -ne 0 ] || [ "$(printf '%s\n' "$section" | grep -c '^  ping\.exe (process [0-9]*)$')" -ne 2 ] ||
   ! printf '%s\n' "$section" | grep -q '^  cmd\.exe (process [0-9]*)$'; then
  echo "FAIL leftover: status $status"; printf '%s\n' "$out"; failed=1
else
  echo "ok   leftover"
fi

# Every way out of the prefix fails, and the report still tells the truth: the host is
# unchanged, the snapshot and the channel could not be replaced (the set-up's tree deleted
# shows as exactly that), every report line counted whatever became of karvo.print.
watched=$(mktemp -d "$build/rehearsal/watched.XXXXXX")
kits=$(mktemp -d "$build/rehearsal/kits.XXXXXX")
home_before=$(ls -A "$HOME" 2>/dev/null | sort)
out=$(TMPDIR=$kits KARVO_REHEARSAL_SETUP=$here/escapes_setup.lua \
  "$top/scripts/rehearse.sh" "$here/escapes.lua" - "$watched" "$kits" 2>"$build/rehearsal/escapes.err")
status=$?
printf '%s\n' "$out" | sed "s/\\b$computer\\b/<computer>/g; s/^[0-9a-f]\{32\}\t.*/<forged record>/" \
  >"$build/rehearsal/escapes.actual"
if [ $status -ne 0 ] || ! diff -u "$here/escapes.expected" "$build/rehearsal/escapes.actual"; then
  echo "FAIL escapes: status $status, the report differs (above)"; cat "$build/rehearsal/escapes.err"; failed=1
elif [ -n "$(ls -A "$watched")" ] || [ "$(ls -A "$HOME" 2>/dev/null | sort)" != "$home_before" ]; then
  echo "FAIL escapes: the host changed: $(ls -A "$watched")"; failed=1
else
  echo "ok   escapes"
fi
rm -rf "$watched" "$kits"

# Where no sandbox can be had (bubblewrap, or the kit's own namespace, refused as without
# user namespaces), the rehearsal refuses to run and says why.
for tool in bwrap unshare; do
  fake=$(mktemp -d "$build/rehearsal/nons.XXXXXX")
  printf '#!/bin/sh\necho "%s: creating new namespace failed: Operation not permitted" >&2\nexit 1\n' "$tool" >"$fake/$tool"
  chmod +x "$fake/$tool"
  msg=$(PATH=$fake:$PATH "$top/scripts/rehearse.sh" "$here/nothing.lua" 2>&1)
  status=$?
  if [ $status -ne 2 ] || ! printf '%s' "$msg" | grep -q "rehearse: refusing to run" ||
     ! printf '%s' "$msg" | grep -q "$tool: creating new namespace failed: Operation not permitted"; then
    echo "FAIL refusal-$tool: status $status: $msg"; failed=1
  else
    echo "ok   refusal-$tool"
  fi
  rm -rf "$fake"
done

# A script that raises: exit status 3, the change made so far reported, and the error the
# report's last line.
out=$("$top/scripts/rehearse.sh" "$here/raises.lua" 2>"$build/rehearsal/raises.err")
status=$?
if [ $status -ne 3 ] || ! printf '%s\n' "$out" | tail -n 1 | grep -q "^rehearse: the script raised an error: .*stopped on purpose$" ||
   ! printf '%s\n' "$out" | grep -qx '  + C:\\halfway'; then
  echo "FAIL raises: status $status, $(cat "$build/rehearsal/raises.err")"; printf '%s\n' "$out"; failed=1
else
  echo "ok   raises"
fi

# A domain file with a mistake, or one that would smuggle an account into the service
# through a field, is refused before anything runs (status 2), naming the place.
bad=$build/rehearsal/bad-domain.lua
refused_domain() { # name, expected message, the file's text
  printf '%s\n' "$3" >"$bad"
  local msg status
  msg=$("$top/scripts/rehearse.sh" "$here/nothing.lua" "$bad" 2>&1)
  status=$?
  if [ $status -ne 2 ] || ! printf '%s' "$msg" | grep -qF "$2"; then
    echo "FAIL $1: status $status: $msg"; failed=1
  else
    echo "ok   $1"
  fi
}
refused_domain bad-domain "DC9: a controller needs its domain" \
  'return { servers = { { name = "DC9", role = "controller", users = {} } } }'
refused_domain smuggled-domain "DC9 user 1: flags must be a number" \
  'return { servers = { { name = "DC9", role = "controller", domain = "KARVO", users = {
  { name = "a", flags = "513\nuser\tbackdoor\t\t\t\t\t\t\t\t1\t513\t" } } } } }'

refused_domain unknown-logon "domain: logon KARVO\\nobody names no account the file has" \
  'return { logon = "KARVO\\nobody", servers = { { name = "DC1", role = "controller", domain = "KARVO" } } }'

# Names with control and format characters, from the DOMAIN file and made by the script:
# every one printed escaped (<U+202E>), so no report line reads backwards or breaks.
rehearse hidden_chars "$here/hidden_chars.expected" "$here/hidden_chars.lua" "$here/hidden_chars_domain.lua"
exit $failed
