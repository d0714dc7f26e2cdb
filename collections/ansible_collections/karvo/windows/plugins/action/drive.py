# -*- coding: utf-8 -*-
# karvo.windows.drive: one network drive (or connection without a letter) through
# kx.ensuredrive.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

from ansible_collections.karvo.windows.plugins.plugin_utils.runner import KarvoAction, fields

ARGSPEC = dict(
    letter=dict(type="str", aliases=["drive"]),
    path=dict(type="str", aliases=["remote"]),
    username=dict(type="str", aliases=["user"]),
    password=dict(type="str", no_log=True),
    persistent=dict(type="bool"),
    state=dict(type="str", choices=["present", "absent"]),
)


class ActionModule(KarvoAction):
    ARGSPEC = ARGSPEC
    REQUIRED_ONE_OF = [("letter", "path")]

    def document(self, args):
        r = fields("drive", args, dict(letter="drive", path="remote", username="user"))
        # win_mapped_drive takes a letter alone ("H"); the runner a drive ("H:").
        if r.get("drive") and len(r["drive"]) == 1:
            r["drive"] += ":"
        return [r], False
