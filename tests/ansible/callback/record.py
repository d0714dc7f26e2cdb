# The fleet test's stdout callback: every task's result per host and the play's stats as one
# JSON object at the end ({"plays": [{"tasks": [{"task": {"name"}, "hosts": {h: result}}]}],
# "stats": {h: {...}}}), in the form the test's results.py reads; each result also carries
# "_elapsed", the seconds from its task's start (the benchmark reads it).
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
name: record
type: stdout
short_description: every result and the stats as one JSON object (karvo's fleet test)
description: Every result and the stats as one JSON object, for the fleet test.
"""

import json
import time

from ansible.plugins.callback import CallbackBase


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "stdout"
    CALLBACK_NAME = "record"

    def __init__(self):
        super(CallbackModule, self).__init__()
        self.plays = []

    def v2_playbook_on_play_start(self, play):
        self.plays.append({"play": {"name": play.get_name()}, "tasks": []})

    def v2_playbook_on_task_start(self, task, is_conditional):
        self.plays[-1]["tasks"].append({"task": {"name": task.get_name()}, "hosts": {}, "start": time.time()})

    def _record(self, result, **extra):
        r = dict(result._result)
        r.update(extra)
        for t in reversed(self.plays[-1]["tasks"]):
            if t["task"]["name"] == result._task.get_name():
                # From the task's start to this host's result (with one host: the task's time).
                r["_elapsed"] = time.time() - t["start"]
                t["hosts"][result._host.get_name()] = r
                break

    def v2_runner_on_ok(self, result):
        self._record(result)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._record(result, failed=True)

    def v2_runner_on_unreachable(self, result):
        self._record(result, unreachable=True, failed=True)

    def v2_runner_on_skipped(self, result):
        self._record(result, skipped=True)

    def v2_playbook_on_stats(self, stats):
        hosts = sorted(stats.processed.keys())
        out = {"plays": self.plays, "stats": dict((h, stats.summarize(h)) for h in hosts)}
        self._display.display(json.dumps(out, ensure_ascii=False, default=str))
