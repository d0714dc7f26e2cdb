#!/usr/bin/env bash
# The collection as its users get it: ansible-galaxy builds it (with a runtime laid out as
# package.sh lays it) and installs it into a fresh directory, and ansible-doc shows every
# module and the rehearsal connection from there.
#   tests/ansible/collection.sh WORKDIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
work=$(realpath -m "$1")
fail() { echo "collection: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
trees=()
for t in build build-x86_64; do [ -f "$top/$t/release/lua-bundle/lua.exe" ] && trees+=("$top/$t"); done
[ ${#trees[@]} -gt 0 ] || fail "no built tree"
"$top/scripts/collection.sh" "$work/dist" "${trees[@]}" >"$work/build.out"
tarball=$(ls "$work"/dist/karvo-windows-*.tar.gz)
tar -tzf "$tarball" >"$work/list"
for f in MANIFEST.json README.md meta/runtime.yml plugins/connection/rehearsal.py plugins/plugin_utils/runner.py \
         files/runtime/x86/karvo.dll files/runtime/x86/karvo/apply.lua files/runtime/x86/karvo/dkjson.lua; do
  grep -qx "$f" "$work/list" || fail "$f is not in $(basename "$tarball")"
done
ANSIBLE_HOME=$work/home ansible-galaxy collection install -p "$work/installed" "$tarball" >"$work/install.out" ||
  fail "ansible-galaxy could not install it: $(cat "$work/install.out")"
export ANSIBLE_COLLECTIONS_PATH=$work/installed ANSIBLE_HOME=$work/home
for m in user group share drive dir reg env apply; do
  out=$(ansible-doc "karvo.windows.$m" 2>&1) || fail "ansible-doc karvo.windows.$m: $out"
  case $out in *"OPTIONS"*"EXAMPLES"*"RETURN VALUES"*) ;; *) fail "ansible-doc karvo.windows.$m shows no options, examples or return values" ;; esac
done
ansible-doc -t connection karvo.windows.rehearsal | grep -q karvo_state_dir || fail "ansible-doc of the rehearsal connection"
# Every option the action plugins take is documented, and nothing more.
/usr/bin/python3 "$here/results.py" documented "$work/installed" || fail "the modules' documentation and their plugins differ"
# What the runner writes for a name with a lone surrogate, Python's json (the action
# plugins' reader) reads back as that name.
json=$(lua5.1 -e '
package.path = "'"$top"'/src/apply/?.lua;/usr/share/lua/5.1/?.lua;" .. package.path
package.preload["karvo"] = function() return {} end
package.preload["karvo.ext"] = function() return {} end
package.preload["karvo.dkjson"] = function() return require "dkjson" end
io.write(require("karvo.apply").encode({ name = "x\237\160\128y", text = "J\195\188rgen" }))')
/usr/bin/python3 -c 'import json, sys
d = json.loads(sys.argv[1])
assert d == {"name": "x\ud800y", "text": "J\u00fcrgen"}, d' "$json" || fail "Python reads $json otherwise"
echo "collection: built, installed, and documented for ansible-doc"
