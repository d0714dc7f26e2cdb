# -*- coding: utf-8 -*-
# karvo.windows.reg: one registry value through kx.ensurereg.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

from ansible.errors import AnsibleError
from ansible_collections.karvo.windows.plugins.plugin_utils.runner import KarvoAction

ARGSPEC = dict(
    path=dict(type="str", required=True, aliases=["key"]),
    root=dict(type="str"),
    name=dict(type="str", default=""),
    data=dict(type="raw", aliases=["value"]),
    type=dict(type="str", default="string"),
    view=dict(type="str", choices=["32", "64"]),
    state=dict(type="str", choices=["present", "absent"]),
)
# win_regedit's type names, and the system's.
TYPES = dict(string="REG_SZ", expandstring="REG_EXPAND_SZ", multistring="REG_MULTI_SZ", dword="REG_DWORD",
             qword="REG_QWORD")


class ActionModule(KarvoAction):
    ARGSPEC = ARGSPEC

    def document(self, args):
        path, root = args["path"], args.get("root")
        if root is None:
            # "HKLM:\Software\x" (as win_regedit writes it) or "HKLM\Software\x".
            root, _, path = path.partition("\\")
            root = root.rstrip(":")
        vtype = TYPES.get(args["type"].lower(), args["type"].upper())
        if vtype not in TYPES.values():
            raise AnsibleError("karvo.windows.reg: type must be one of %s" % ", ".join(sorted(TYPES)))
        r = {"kind": "reg", "root": root, "key": path, "name": args["name"]}
        if args.get("state") == "absent":
            r["state"] = "absent"
        else:
            value = args.get("data")
            if vtype in ("REG_DWORD", "REG_QWORD"):
                value = int(value, 0) if isinstance(value, str) else int(value)
            elif vtype == "REG_MULTI_SZ":
                value = [str(v) for v in (value if isinstance(value, list) else [value])]
            elif value is not None:
                value = str(value)
            r["value"], r["type"] = value, vtype
            if args.get("state"):
                r["state"] = args["state"]
        if args.get("view"):
            r["view"] = args["view"]
        return [r], False
