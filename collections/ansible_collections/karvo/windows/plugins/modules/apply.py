#!/usr/bin/python
# -*- coding: utf-8 -*-
# The documentation of karvo.windows.apply; the work is done by its action plugin.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: apply
short_description: A whole desired-state document through the karvo.apply runner
description:
  - Makes the host hold what the task describes through karvo's C(karvo.apply), changing only what
    differs; a second run with the same arguments changes nothing.
version_added: "3.0.0"
author: karvo
options:
  src:
    description: A document file on the controller (a Lua file returning the array of
      resources, or a JSON file ending in C(.json)), looked up as Ansible looks up files.
    type: path
  resources:
    description: The resources inline, each a dict with C(kind) (C(user), C(group),
      C(share), C(drive), C(dir), C(reg), C(env)) and the fields of its ensure function.
      Mark the task C(no_log) when they hold passwords that Ansible itself should not log
      (the runner never shows them).
    type: list
    elements: dict
  stop_on_failure:
    description: Stop at the first failed resource (the rest are reported as skipped).
    type: bool
    default: false

notes:
    - >-
      Runs through its action plugin: the task copies karvo's runtime (lua.exe, lua51.dll,
      karvo.dll of the host's architecture and the runner) once into a versioned directory
      below C(karvo_remote_dir) (default C(C:\\karvo)), then runs the runner there with the
      task's document in a file. No PowerShell is needed on the host when it is reached over
      SSH with Windows' cmd (C(ansible_shell_type=cmd)); over WinRM Ansible wraps every
      command in PowerShell itself (PowerShell 2 or later and pywinrm needed; untested).
    - >-
      In check mode the ensure function runs in what-if mode: nothing changes, C(changed)
      says what would, and a failure that a read foresees fails the task as the real run
      would. Each task sees the host as it is, so a task that needs what an earlier task
      would make (an account joining a group the play creates) fails in check mode as
      predicted; within one M(karvo.windows.apply) document the what-if run knows what the
      document's earlier resources would make.
    - >-
      Supports C(--diff) (before and after as text, from karvo's change lines).

seealso:
  - module: karvo.windows.apply
"""

EXAMPLES = r"""
- name: The department's accounts and folders
  karvo.windows.apply:
    src: files/sales.json
"""

RETURN = r"""
changed:
  description: Whether anything changed (in check mode, would change).
  returned: always
  type: bool
changes:
  description: >-
    karvo's change lines, one for each change made, in order (C(+ account jdoe),
    C(~ jdoe fullname: "J" -> "John Doe")). Passwords never appear in them.
  returned: always
  type: list
  elements: str
  sample: ["+ account jdoe", "+ jdoe in Users"]
code:
  description: The system's status code of a failure.
  returned: on failure
  type: int
msg:
  description: The failure's message, naming its object, then the system's text.
  returned: on failure
  type: str
karvo_runtime_copied:
  description: Whether this task copied karvo's runtime to the host.
  returned: always
  type: bool

resources:
  description: Per resource its C(kind), C(name), C(changed), C(changes) and, on failure,
    C(message) and C(code).
  returned: always
  type: list
  elements: dict
summary:
  description: The counts C(changed), C(unchanged), C(failed), C(skipped).
  returned: always
  type: dict
"""

if __name__ == "__main__":
    import json
    print(json.dumps({"failed": True, "msg": "karvo.windows.apply runs through its action plugin"}))
