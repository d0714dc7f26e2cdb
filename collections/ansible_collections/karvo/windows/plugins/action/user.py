# -*- coding: utf-8 -*-
# karvo.windows.user: one account through kx.ensureuser.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

from ansible_collections.karvo.windows.plugins.plugin_utils.runner import KarvoAction, fields

ARGSPEC = dict(
    name=dict(type="str", required=True),
    server=dict(type="str"),
    fullname=dict(type="str"),
    description=dict(type="str", aliases=["comment"]),
    password=dict(type="str", no_log=True),
    update_password=dict(type="str", choices=["always", "on_create"]),
    groups=dict(type="list", elements="str"),
    groups_action=dict(type="str", choices=["add", "replace", "remove"]),
    groups_scope=dict(type="str", choices=["local", "global"]),
    account_disabled=dict(type="bool", aliases=["disabled"]),
    home_directory=dict(type="str", aliases=["homepath", "homedir"]),
    home_drive=dict(type="str", aliases=["homedrive"]),
    login_script=dict(type="str", aliases=["scriptpath", "script"]),
    profile=dict(type="str", aliases=["profilepath"]),
    flags=dict(type="int"),
    state=dict(type="str", choices=["present", "absent"]),
)
# Ansible's names -> the runner's fields.
NAMES = dict(description="comment", account_disabled="disabled", home_directory="homepath", home_drive="homedrive",
             login_script="scriptpath", profile="profilepath")


class ActionModule(KarvoAction):
    ARGSPEC = ARGSPEC

    def document(self, args):
        return [fields("user", args, NAMES)], False
