#!/usr/bin/env bash
# exports: the DLL exports exactly its two loaders, luaopen_karvo and luaopen_karvo_ext. imports: only system DLLs and lua51.dll.
set -eu
mode=$1
dll=$2
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
dump=$("$objdump" -p "$dll")
case "$mode" in
  exports)
    names=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p')
    echo "exports: ${names:-<none>}"
    [ "$(printf "%s\n" $names | sort | tr "\n" " ")" = "luaopen_karvo luaopen_karvo_ext " ]
    ;;
  imports)
    dlls=$(printf '%s\n' "$dump" | awk '/DLL Name:/{print tolower($3)}' | sort -u)
    echo "imports:" $dlls
    allowed='^(lua51|kernel32|advapi32|user32|shell32|netapi32|mpr|wsock32|ws2_32|msvcrt|api-ms-win-crt-[a-z0-9-]+|ucrtbase)\.dll$'
    bad=$(printf '%s\n' "$dlls" | grep -Ev "$allowed" || true)
    if [ -n "$bad" ]; then echo "not allowed: $bad"; exit 1; fi
    printf '%s\n' "$dlls" | grep -qx 'lua51.dll'
    ;;
  *) echo "usage: $0 exports|imports dll" >&2; exit 2 ;;
esac
