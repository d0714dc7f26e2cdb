#!/usr/bin/env bash
# Makes a Wine prefix for code that must not reach the host, once (later calls cost nothing):
# no drive but C:, which lies inside it (Z: is the host's /); the user folders directories of
# its own, not links into the host's home; never updated by Wine (an update makes those links
# again); crashing programs end without a dialog. Copies of it are the throwaway prefixes of
# the rehearsal kit and the fuzz runs, which run confined (confine.sh) as well.
#   seal-prefix.sh PREFIX
# WINEARCH, WINEDEBUG and WINEDLLOVERRIDES come from the caller.
set -eu
prefix=$1
mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9
export WINEPREFIX=$prefix
if [ ! -f "$prefix/system.reg" ]; then
  echo "seal-prefix: making $prefix (once)" >&2
  rm -rf "$prefix"
  wine wineboot.exe -i >/dev/null 2>&1 || true
  wineserver -w
  wine reg.exe add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1 || true
  wineserver -w
fi
[ -f "$prefix/.karvo-sealed" ] && exit 0
drives() { find "$prefix/dosdevices" -mindepth 1 -maxdepth 1 ! -name c: -exec rm -f {} +; }
drives
find "$prefix/drive_c/users" -type l | while read -r link; do rm -f "$link" && mkdir -p "$link"; done
echo disable >"$prefix/.update-timestamp"
# Two runs in the sealed prefix, so that what Wine changes by itself on its first starts
# without Z: (the host's fonts, dropped as found through Z: and found again through Wine's
# own path) is in the prefix, not in a report. Wine maps the host's serial ports anew at
# every start; they are dropped again here.
for _ in 1 2; do
  wine cmd.exe /c exit >/dev/null 2>&1 || true
  wineserver -w
done
drives
# Each copy gets a server directory of its own (Wine keeps its name in this file).
rm -f "$prefix/wineserver"
: >"$prefix/.karvo-sealed"
