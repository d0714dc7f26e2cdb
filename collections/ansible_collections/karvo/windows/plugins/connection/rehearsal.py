# -*- coding: utf-8 -*-
# karvo.windows.rehearsal: each inventory host is a Wine machine in the rehearsal's
# sandbox on this Linux controller, started at its first task and kept (one sandbox, one
# Wine server) until the play's controller process ends.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
name: rehearsal
short_description: Rehearse a playbook on Wine machines of karvo's rehearsal kit
description:
  - Each host is a Wine prefix laid over the kit's sealed template, with a simulated network
    seeded from a DOMAIN file, confined as the rehearsal confines a script (bubblewrap, with its
    own PID, network and IPC namespaces, a minimal /dev, the file system read-only but for
    the prefix, no drive that leads out of it). One sandbox and Wine server per host serve
    all of the play's tasks, and end when the play does.
  - Commands run through Windows' cmd, as over SSH with C(ansible_shell_type=cmd).
  - Needs root or unprivileged user namespaces, and a built karvo checkout (C(karvo_home)).
author: karvo
version_added: "3.0.0"
options:
  karvo_home:
    description: The karvo checkout whose build trees and rehearsal kit are used.
    type: str
    vars:
      - name: karvo_home
    env:
      - name: KARVO_HOME
  karvo_domain:
    description: A DOMAIN file describing the simulated network (rehearsal/example-domain.lua is one).
    type: str
    vars:
      - name: karvo_domain
  karvo_arch:
    description: The machine's architecture.
    type: str
    default: i686
    choices: [i686, x86_64]
    vars:
      - name: karvo_arch
  karvo_state_dir:
    description: A directory that keeps this host's prefix changes and simulated network
      between playbook runs; without it the machine is a throwaway for the run.
    type: str
    vars:
      - name: karvo_state_dir
"""

import errno
import fcntl
import os
import shutil
import subprocess
import tempfile
import time
import uuid

from ansible.errors import AnsibleConnectionFailure, AnsibleError, AnsibleFileNotFound
from ansible.module_utils.common.text.converters import to_bytes, to_text
from ansible.plugins.connection import ConnectionBase


def _controller_pid():
    """The play's process: workers are forked from it."""
    return os.getppid()


class Connection(ConnectionBase):
    transport = "karvo.windows.rehearsal"
    has_pipelining = False
    module_implementation_preferences = (".ps1", ".exe", "")
    allow_executable = False
    has_native_async = False
    allow_extras = False
    # Commands are cmd lines, as over SSH to Windows with cmd.
    _shell_type = "cmd"

    def __init__(self, *args, **kwargs):
        super(Connection, self).__init__(*args, **kwargs)
        self.machine = None

    def _machine_dir(self):
        host = self._play_context.remote_addr or "host"
        state = self.get_option("karvo_state_dir")
        if state:
            return os.path.abspath(os.path.expanduser(state)), "keep"
        base = os.path.join(tempfile.gettempdir(), "karvo-rehearsal-%d" % _controller_pid())
        return os.path.join(base, "".join(c if c.isalnum() or c in "-_." else "_" for c in host)), "drop"

    def _connect(self):
        if self._connected:
            return self
        home = self.get_option("karvo_home")
        if not home:
            raise AnsibleConnectionFailure("karvo.windows.rehearsal: set karvo_home (or KARVO_HOME) to a built karvo checkout")
        home = os.path.abspath(os.path.expanduser(home))
        script = os.path.join(home, "rehearsal", "host.sh")
        if not os.path.isfile(script):
            raise AnsibleConnectionFailure("karvo.windows.rehearsal: no rehearsal kit in %s" % home)
        domain = self.get_option("karvo_domain")
        domain = os.path.abspath(os.path.expanduser(domain)) if domain else "-"
        arch = self.get_option("karvo_arch") or "i686"
        machine, keep = self._machine_dir()
        os.makedirs(machine, exist_ok=True)
        self.machine = machine
        with open(os.path.join(machine, ".lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            pidfile = os.path.join(machine, "host.pid")
            alive = False
            try:
                with open(pidfile) as fh:
                    pid, owner = [int(x) for x in fh.read().split()]
                os.kill(pid, 0)
                alive = owner == _controller_pid()
            except (IOError, OSError, ValueError):
                pass
            if not alive:
                shutil.rmtree(os.path.join(machine, "spool"), ignore_errors=True)
                log = open(os.path.join(machine, "host.log"), "ab")
                proc = subprocess.Popen(["bash", script, machine, arch, domain, str(_controller_pid()), keep],
                                        stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
                log.close()
                with open(pidfile, "w") as fh:
                    fh.write("%d %d\n" % (proc.pid, _controller_pid()))
                # The spool's FIFO shows once the machine is set up far enough to take requests.
                deadline = time.time() + 600
                while not os.path.exists(os.path.join(machine, "spool", "in")):
                    if proc.poll() is not None:
                        raise AnsibleConnectionFailure("karvo.windows.rehearsal: the machine did not start: %s" %
                                                       self._log_tail())
                    if time.time() > deadline:
                        raise AnsibleConnectionFailure("karvo.windows.rehearsal: the machine did not start in time")
                    time.sleep(0.05)
        self._connected = True
        return self

    def _log_tail(self):
        try:
            with open(os.path.join(self.machine, "host.log"), "rb") as fh:
                return to_text(fh.read()[-2000:], errors="surrogate_or_replace")
        except (IOError, OSError):
            return ""

    def _request(self, verb, path=None, payload=None, data_out=False):
        spool = os.path.join(self.machine, "spool")
        rid = uuid.uuid4().hex
        base = os.path.join(spool, rid)
        if verb == "exec":
            with open(base + ".bat", "wb") as fh:
                fh.write(b"@echo off\r\n" + payload + b"\r\n")
        elif payload is not None:
            shutil.copyfile(payload, base + ".data")
        with open(base + ".req", "w") as fh:
            fh.write(verb + (" " + path if path else "") + "\n")
        os.mkfifo(base + ".done")
        try:
            with open(os.path.join(spool, "in"), "w") as fh:
                fh.write(rid + "\n")
            with open(base + ".done") as fh:
                rc = int(fh.read().strip() or "1")
            out = err = b""
            if verb == "exec":
                with open(base + ".out", "rb") as fh:
                    out = fh.read()
                with open(base + ".err", "rb") as fh:
                    err = fh.read()
            if data_out and rc == 0:
                shutil.copyfile(base + ".data", data_out)
            return rc, out, err
        finally:
            for ext in (".bat", ".req", ".done", ".out", ".err", ".data"):
                try:
                    os.unlink(base + ext)
                except OSError as e:
                    if e.errno != errno.ENOENT:
                        raise

    def exec_command(self, cmd, in_data=None, sudoable=True):
        super(Connection, self).exec_command(cmd, in_data=in_data, sudoable=sudoable)
        if in_data:
            raise AnsibleError("karvo.windows.rehearsal does not take input on a command")
        self._display.vvv("REHEARSAL EXEC %s" % cmd, host=self._play_context.remote_addr)
        return self._request("exec", payload=to_bytes(cmd))

    def put_file(self, in_path, out_path):
        super(Connection, self).put_file(in_path, out_path)
        if not os.path.isfile(in_path):
            raise AnsibleFileNotFound("file or module does not exist: %s" % in_path)
        rc, _, _ = self._request("put", out_path.replace("/", "\\"), payload=in_path)
        if rc != 0:
            raise AnsibleError("karvo.windows.rehearsal: cannot put %s (status %d)" % (out_path, rc))

    def fetch_file(self, in_path, out_path):
        super(Connection, self).fetch_file(in_path, out_path)
        rc, _, _ = self._request("fetch", in_path.replace("/", "\\"), data_out=out_path)
        if rc != 0:
            raise AnsibleError("karvo.windows.rehearsal: cannot fetch %s (status %d)" % (in_path, rc))

    def close(self):
        # The machine stays for the play's later tasks; it ends with the play.
        self._connected = False
