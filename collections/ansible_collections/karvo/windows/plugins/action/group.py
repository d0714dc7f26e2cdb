# -*- coding: utf-8 -*-
# karvo.windows.group: one group and its members through kx.ensuregroup.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

from ansible_collections.karvo.windows.plugins.plugin_utils.runner import KarvoAction, fields

ARGSPEC = dict(
    name=dict(type="str", required=True),
    server=dict(type="str"),
    scope=dict(type="str", choices=["local", "global"]),
    description=dict(type="str", aliases=["comment"]),
    members=dict(type="list", elements="str"),
    members_action=dict(type="str", choices=["add", "replace", "remove"]),
    state=dict(type="str", choices=["present", "absent"]),
)


class ActionModule(KarvoAction):
    ARGSPEC = ARGSPEC

    def document(self, args):
        return [fields("group", args, dict(description="comment"))], False
