# -*- coding: utf-8 -*-
# karvo.windows.share: one share through kx.ensureshare.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

from ansible_collections.karvo.windows.plugins.plugin_utils.runner import KarvoAction, fields

ARGSPEC = dict(
    name=dict(type="str", required=True),
    server=dict(type="str"),
    path=dict(type="str"),
    description=dict(type="str", aliases=["remark"]),
    maxuses=dict(type="int"),
    state=dict(type="str", choices=["present", "absent"]),
)


class ActionModule(KarvoAction):
    ARGSPEC = ARGSPEC

    def document(self, args):
        return [fields("share", args, dict(description="remark"))], False
