# -*- coding: utf-8 -*-
# karvo.windows.env: one environment variable through kx.ensureenv.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

from ansible_collections.karvo.windows.plugins.plugin_utils.runner import KarvoAction, fields

ARGSPEC = dict(
    name=dict(type="str", required=True),
    value=dict(type="str"),
    level=dict(type="str", aliases=["scope"], choices=["machine", "system", "user", "process"]),
    type=dict(type="str", choices=["REG_SZ", "REG_EXPAND_SZ"]),
    broadcast=dict(type="bool"),
    timeout=dict(type="int"),
    state=dict(type="str", choices=["present", "absent"]),
)


class ActionModule(KarvoAction):
    ARGSPEC = ARGSPEC

    def document(self, args):
        return [fields("env", args, dict(level="scope"))], False
