#!/usr/bin/python
# -*- coding: utf-8 -*-
# The documentation of karvo.windows.share; the work is done by its action plugin.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: share
short_description: One share, as kx.ensureshare makes it
description:
  - Makes the host hold what the task describes through karvo's C(kx.ensureshare), changing only what
    differs; a second run with the same arguments changes nothing.
version_added: "3.0.0"
author: karvo
options:
  name:
    description: The share name.
    type: str
    required: true
  server:
    description: The server; this machine when left out.
    type: str
  path:
    description: The shared folder (required unless C(state=absent)). A share on another
      path is made again on this one.
    type: str
  description:
    description: The share's remark.
    type: str
    aliases: [remark]
  maxuses:
    description: The most users at once; unlimited when left out.
    type: int
  state:
    description: C(absent) deletes the share.
    type: str
    choices: [present, absent]
    default: present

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
- name: Share the home directories
  karvo.windows.share:
    name: home
    path: D:\home
    description: Home directories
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
"""

if __name__ == "__main__":
    import json
    print(json.dumps({"failed": True, "msg": "karvo.windows.share runs through its action plugin"}))
