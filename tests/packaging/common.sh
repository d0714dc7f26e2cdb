# shellcheck shell=bash
# Sourced by the packaging tests, after wine-env.sh.
fail() { echo "FAIL: $*"; exit 1; }

# fresh_prefix <directory> makes a throwaway Wine prefix
# there, as a user's machine would be: nothing of the harness in it, Wine's own DLLs, and
# no drive that leads out of it (the Z: drive to the host's / is removed), so everything
# runs on C:. A template is made once per build tree and copied. Sets WINEPREFIX and
# exports cleanup_prefix for the EXIT trap. Needs KARVO_TMP_UNIX and WINEARCH (wine-env.sh).
fresh_prefix() {
  local dir=$1 template=$KARVO_TMP_UNIX/../packaging-prefix-$WINEARCH
  mkdir -p "$(dirname "$template")"
  (
    flock 9
    if [ ! -f "$template/system.reg" ]; then
      rm -rf "$template"
      WINEPREFIX=$template wine wineboot.exe -i >/dev/null 2>&1 || true
      WINEPREFIX=$template wineserver -w
      WINEPREFIX=$template wine reg.exe add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
        >/dev/null 2>&1 || true
      WINEPREFIX=$template wineserver -w
      rm -f "$template/dosdevices/z:"
    fi
  ) 9>"$template.lock"
  rm -rf "$dir"
  cp -a "$template" "$dir"
  export WINEPREFIX=$dir
  unset KARVO_SANDBOX KARVO_NETSIM_STATE
  export WINEDLLOVERRIDES="winemenubuilder.exe=d;mshtml=d;mscoree=d"
}
# A copy of a prefix is the size of Wine's system (0.6 GB for 32-bit, 1.3 GB for 64-bit): it
# goes when the test ends, only the template stays.
cleanup_prefix() {
  [ -n "${WINEPREFIX:-}" ] || return 0
  wineserver -k >/dev/null 2>&1
  wineserver -w >/dev/null 2>&1
  rm -rf "$WINEPREFIX"
}

# in_prefix <directory under drive_c> <command...>: runs a Windows command with that
# directory (a C: path) as its current one; output without Wine's carriage returns. What
# the test put on C: from here becomes the user's that Wine runs as, who may change it.
in_prefix() {
  local cwd=$1
  shift
  karvo_hand_over "$WINEPREFIX/drive_c"
  (cd "$WINEPREFIX/drive_c/$cwd" && wine "$@" </dev/null 2>&1 | sed 's/\r$//'; exit "${PIPESTATUS[0]}")
}

# readme_blocks <README> <language>: the fenced blocks of that language, each followed by
# a line "----".
readme_blocks() {
  awk -v lang="$2" '$0 == "```" lang { on = 1; next } on && /^```/ { on = 0; print "----"; next } on { print }' "$1"
}
# readme_block <README> <language> <n>: the n-th such block (from 1).
readme_block() {
  readme_blocks "$1" "$2" | awk -v n="$3" '$0 == "----" { i++; next } i == n - 1 { print }'
}

# unpack_zip <build tree> <zip> <work directory>: makes the tree's zips with their one
# command, then unpacks this one on C: of a fresh prefix in the work directory; sets name
# (the zip's top directory) and top (its Unix path), and the EXIT trap that ends the prefix.
unpack_zip() {
  local build=$1 zip=$2 work=$3
  cmake --build "$build" --target karvo_zip >"$work.log" 2>&1 || { cat "$work.log"; fail "the zip target"; }
  [ -f "$zip" ] || fail "no $zip"
  name=$(basename "$zip" .zip)
  trap cleanup_prefix EXIT
  fresh_prefix "$work"
  (cd "$WINEPREFIX/drive_c" && cmake -E tar xf "$zip") || fail "cannot unpack $zip"
  # shellcheck disable=SC2034  # for the sourcing test
  top=$WINEPREFIX/drive_c/$name
  # Everything in one top folder named as the zip, and the README says where that puts it.
  local stray
  stray=$(cmake -E tar tf "$zip" | grep -v "^$name/") && fail "entries outside the top folder $name: $stray"
  grep -qF "C:\\$name" "$top/README.md" || fail "README.md does not name the folder the zip unpacks to (C:\\$name)"
}
