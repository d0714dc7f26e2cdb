# -*- coding: utf-8 -*-
# karvo.windows.dir: one directory, its attributes and its ACL through kx.ensuredir.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

from ansible_collections.karvo.windows.plugins.plugin_utils.runner import KarvoAction, fields

ARGSPEC = dict(
    path=dict(type="str", required=True),
    attributes=dict(type="dict"),
    acl=dict(type="dict"),
    state=dict(type="str", choices=["present", "absent"]),
)


class ActionModule(KarvoAction):
    ARGSPEC = ARGSPEC

    def document(self, args):
        return [fields("dir", args, {})], False
