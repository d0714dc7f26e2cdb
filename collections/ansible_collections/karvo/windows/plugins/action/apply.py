# -*- coding: utf-8 -*-
# karvo.windows.apply: a whole desired-state document, from a file on the controller (Lua
# or JSON, sent as it is) or given inline.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os

from ansible.errors import AnsibleError
from ansible.module_utils.common.text.converters import to_bytes
from ansible_collections.karvo.windows.plugins.plugin_utils.runner import KarvoAction

ARGSPEC = dict(
    src=dict(type="path"),
    resources=dict(type="list", elements="dict"),
    stop_on_failure=dict(type="bool", default=False),
)


class ActionModule(KarvoAction):
    ARGSPEC = ARGSPEC
    REQUIRED_ONE_OF = [("src", "resources")]
    MUTUALLY_EXCLUSIVE = [("src", "resources")]

    def document_bytes(self, args):
        if args.get("resources") is not None:
            return to_bytes(json.dumps({"resources": args["resources"]}, ensure_ascii=False)), ".json", \
                args["stop_on_failure"]
        src = self._find_needle("files", args["src"])
        ext = ".json" if src.lower().endswith(".json") else ".lua"
        try:
            with open(src, "rb") as fh:
                return fh.read(), ext, args["stop_on_failure"]
        except (IOError, OSError) as e:
            raise AnsibleError("karvo.windows.apply: cannot read %s: %s" % (src, e))

    def outcome(self, answer):
        out = super(ActionModule, self).outcome(answer)
        if "resources" in answer:
            out["resources"] = answer["resources"]
            out["summary"] = dict((k, answer.get(k, 0)) for k in ("changed", "unchanged", "failed", "skipped"))
        return out
