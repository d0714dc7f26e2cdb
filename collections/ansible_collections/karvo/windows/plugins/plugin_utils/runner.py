# -*- coding: utf-8 -*-
# The action side of every karvo.windows module: turns the task's arguments into a
# desired-state document, makes sure karvo's runtime is on the host (copied once into a
# versioned directory), runs the runner there with the document in a file, and reads its
# JSON. Only the connection's own command execution and file transfer are used, with cmd
# commands of our own: no helper that emits PowerShell (remote temporary directories,
# checksums, module execution), so a host reached over SSH with Windows' cmd needs no
# PowerShell.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import hashlib
import json
import os
import re
import tempfile
import uuid

from ansible import constants as C
from ansible.errors import AnsibleError
from ansible.module_utils.common.text.converters import to_bytes, to_text
from ansible.plugins.action import ActionBase

VERSION = "3.0"
# The files of one architecture's runtime, as the runner expects them beside each other.
RUNTIME_FILES = ("lua.exe", "lua51.dll", "karvo.dll", "karvo-apply.lua", "karvo/apply.lua", "karvo/dkjson.lua")
ARCHES = ("x86", "x64")
DEFAULT_REMOTE_DIR = "C:\\karvo"
MISSING = "KARVO-RUNTIME-MISSING"


def runtime_root(task_vars, collection_dir):
    """The controller's runtime directory: karvo_runtime, else the collection's own."""
    root = task_vars.get("karvo_runtime")
    if root:
        return os.path.expanduser(str(root))
    return os.path.join(collection_dir, "files", "runtime")


def runtime_digest(root):
    """The arches present under root and one hash over all their files (names and bytes).
    The hash is kept in the run's local temporary directory under the files' sizes and
    times, so that only the play's first task reads the runtime's megabytes."""
    present = [a for a in ARCHES if all(os.path.isfile(os.path.join(root, a, f)) for f in RUNTIME_FILES)]
    if not present:
        raise AnsibleError("karvo: no runtime in %s (expected x86/ or x64/ with %s); build the collection with "
                           "package.sh or set karvo_runtime" % (root, ", ".join(RUNTIME_FILES)))
    stamp = hashlib.sha256()
    for a in present:
        for f in RUNTIME_FILES:
            st = os.stat(os.path.join(root, a, f))
            stamp.update(to_bytes("%s/%s %d %d %d\0" % (a, f, st.st_size, st.st_mtime_ns, st.st_ino)))
    local = C.DEFAULT_LOCAL_TMP
    cache = os.path.join(local, "karvo-runtime-%s" % stamp.hexdigest()[:32])
    try:
        with open(cache) as fh:
            digest = fh.read().strip()
        if re.match(r"^[0-9a-f]{16}$", digest):
            return present, digest
    except (IOError, OSError):
        pass
    digest = _content_digest(root, present)
    try:
        fd, tmp = tempfile.mkstemp(dir=local, prefix="karvo-runtime-new-")
        with os.fdopen(fd, "w") as fh:
            fh.write(digest)
        os.rename(tmp, cache)
    except (IOError, OSError):
        pass
    return present, digest


def _content_digest(root, present):
    h = hashlib.sha256()
    for a in present:
        for f in RUNTIME_FILES:
            h.update(to_bytes("%s/%s\0" % (a, f)))
            with open(os.path.join(root, a, f), "rb") as fh:
                h.update(fh.read())
            h.update(b"\0")
    return h.hexdigest()[:16]


def diff_of(name, changes):
    """A change's before/after text: '+ x' only after, '- x' only before, '~ a: b -> c' both."""
    before, after = [], []
    for line in changes:
        sign, rest = line[:1], line[2:]
        if sign == "+":
            after.append(rest)
        elif sign == "-":
            before.append(rest)
        else:
            m = re.match(r"^(.*?): (.*) -> (.*)$", rest)
            if m:
                before.append("%s: %s" % (m.group(1), m.group(2)))
                after.append("%s: %s" % (m.group(1), m.group(3)))
            else:
                before.append(rest + " (as it is)")
                after.append(rest + " (changed)")
    text = lambda lines: "".join(l + "\n" for l in lines)
    return {"before_header": name, "after_header": name, "before": text(before), "after": text(after)}


def scrub(value, secrets):
    """Every string of value with the secrets replaced by ***."""
    if not secrets:
        return value
    if isinstance(value, str):
        for s in secrets:
            value = value.replace(s, "***")
        return value
    if isinstance(value, list):
        return [scrub(v, secrets) for v in value]
    if isinstance(value, dict):
        return dict((k, scrub(v, secrets)) for k, v in value.items())
    return value


class KarvoAction(ActionBase):
    """Subclasses give ARGSPEC (Ansible's argument spec) and document(args) -> (resources,
    stop_on_failure), or set SOURCE to send a document file as it is."""

    TRANSFERS_FILES = False  # no remote temporary directory of Ansible's: we make our own
    _supports_check_mode = True
    _supports_async = False
    ARGSPEC = {}
    REQUIRED_ONE_OF = None
    MUTUALLY_EXCLUSIVE = None
    REQUIRED_IF = None

    def cleanup(self, force=False):
        # Nothing of Ansible's was made on the host; ours is removed by the run itself.
        pass

    # -- the host ------------------------------------------------------------------------

    def _uses_powershell(self):
        shell = getattr(self._connection, "_shell", None)
        return getattr(shell, "SHELL_FAMILY", "") == "powershell" or self._connection.transport in (
            "winrm", "psrp", "ansible.builtin.winrm", "ansible.builtin.psrp")

    def _cmd(self, line):
        """Runs one cmd line on the host; answers rc, stdout, stderr as text."""
        if self._uses_powershell():
            # WinRM and PSRP wrap every command in PowerShell: cmd gets the line as it is.
            line = "& cmd.exe /d /c '%s'" % line.replace("'", "''")
        rc, out, err = self._connection.exec_command(line, sudoable=False)
        return rc, to_text(out, errors="surrogate_or_replace"), to_text(err, errors="surrogate_or_replace")

    def _put(self, local, remote):
        self._connection.put_file(local, remote)

    def _upload_runtime(self, root, base, arch, digest):
        target = "%s\\%s" % (base, arch)
        rc, out, err = self._cmd('if not exist "%s\\karvo" mkdir "%s\\karvo"' % (target, target))
        if rc != 0:
            raise AnsibleError("karvo: cannot make %s on the host: %s%s" % (target, out, err))
        for f in RUNTIME_FILES:
            self._put(os.path.join(root, arch, f), "%s\\%s" % (target, f.replace("/", "\\")))
        # The marker last: a directory without it is one whose copy did not finish.
        fd, marker = tempfile.mkstemp(prefix="karvo-hash-")
        try:
            with os.fdopen(fd, "w") as fh:
                fh.write(digest + "\n")
            self._put(marker, "%s\\karvo.hash" % target)
        finally:
            os.unlink(marker)

    def _command(self, base, present, remote_doc, flags):
        def run_in(arch):
            if arch not in present:
                arch = present[0]
            d = "%s\\%s" % (base, arch)
            return '(if exist "%s\\karvo.hash" ("%s\\lua.exe" "%s\\karvo-apply.lua" "%s" --json%s & del /q "%s") ' \
                   'else (echo %s %s))' % (d, d, d, remote_doc, flags, remote_doc, MISSING, arch)
        # A 32-bit process on 64-bit Windows sees PROCESSOR_ARCHITEW6432; a 64-bit one AMD64.
        return 'if defined PROCESSOR_ARCHITEW6432 %s else if /i "%%PROCESSOR_ARCHITECTURE%%"=="AMD64" %s else %s' % (
            run_in("x64"), run_in("x64"), run_in("x86"))

    def _run_document(self, task_vars, doc_bytes, ext, flags):
        collection_dir = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        root = runtime_root(task_vars, collection_dir)
        present, digest = runtime_digest(root)
        remote_dir = str(task_vars.get("karvo_remote_dir") or DEFAULT_REMOTE_DIR).rstrip("\\")
        base = "%s\\%s-%s" % (remote_dir, VERSION, digest)
        remote_doc = "%s\\run-%s%s" % (base, uuid.uuid4().hex, ext)
        fd, local_doc = tempfile.mkstemp(prefix="karvo-doc-", suffix=ext)
        try:
            with os.fdopen(fd, "wb") as fh:
                fh.write(doc_bytes)
            copied = False
            try:
                self._put(local_doc, remote_doc)
            except Exception:
                # The versioned directory is not there yet: made first, the build of the
                # host's architecture copied into it when the command asks for it.
                rc, out, err = self._cmd('if not exist "%s" mkdir "%s"' % (base, base))
                if rc != 0:
                    raise AnsibleError("karvo: cannot make %s on the host: %s%s" % (base, out, err))
                self._put(local_doc, remote_doc)
            command = self._command(base, present, remote_doc, flags)
            rc, out, err = self._cmd(command)
            missing = re.search(MISSING + r" (x86|x64)", out)
            if missing and not copied:
                self._upload_runtime(root, base, missing.group(1), digest)
                copied = True
                rc, out, err = self._cmd(command)
        finally:
            os.unlink(local_doc)
        answer = None
        for line in reversed(out.splitlines()):
            if line.strip().startswith("{"):
                try:
                    answer = json.loads(line)
                    break
                except ValueError:
                    pass
        if answer is None:
            raise AnsibleError("karvo: the runner gave no answer (rc %s): %s %s" % (rc, out.strip(), err.strip()))
        answer["_copied"] = copied
        return answer

    # -- the task ------------------------------------------------------------------------

    def document(self, args):
        raise NotImplementedError

    def run(self, tmp=None, task_vars=None):
        task_vars = task_vars or {}
        result = super(KarvoAction, self).run(tmp, task_vars)
        validation, args = self.validate_argument_spec(
            argument_spec=self.ARGSPEC, required_one_of=self.REQUIRED_ONE_OF,
            mutually_exclusive=self.MUTUALLY_EXCLUSIVE, required_if=self.REQUIRED_IF)
        secrets = set(v for v in validation._no_log_values if isinstance(v, str) and v)
        for r in args.get("resources") or []:
            if isinstance(r, dict) and isinstance(r.get("password"), str) and r["password"]:
                secrets.add(r["password"])
        secrets = sorted(secrets, key=len, reverse=True)
        try:
            doc_bytes, ext, stop = self.document_bytes(args)
            flags = ""
            if self._task.check_mode:
                flags += " --whatif"
            if stop:
                flags += " --stop-on-failure"
            answer = self._run_document(task_vars, doc_bytes, ext, flags)
        except AnsibleError as e:
            return scrub(dict(result, failed=True, msg=str(e)), secrets)
        result.update(self.outcome(answer))
        result["karvo_runtime_copied"] = answer.get("_copied", False)
        return scrub(result, secrets)

    def document_bytes(self, args):
        resources, stop = self.document(args)
        return to_bytes(json.dumps({"resources": resources, "stop_on_failure": bool(stop)}, ensure_ascii=False)), \
            ".json", False

    def outcome(self, answer):
        if "error" in answer:
            return {"failed": True, "changed": False, "msg": answer["error"]}
        resources = answer.get("resources", [])
        changes = [line for r in resources for line in r.get("changes", [])]
        out = {"changed": any(r.get("changed") for r in resources), "changes": changes}
        if self._task.diff:
            out["diff"] = [diff_of("%s %s" % (r["kind"], r["name"]), r["changes"]) for r in resources if r.get("changes")]
        failed = [r for r in resources if r.get("failed")]
        if failed:
            out["failed"] = True
            out["msg"] = "; ".join(r.get("message", "failed") for r in failed)
            if len(resources) == 1 and "code" in failed[0]:
                out["code"] = failed[0]["code"]
        return out


def fields(kind, args, names):
    """The runner's resource of one task: the arguments given (None left out), Ansible's
    names turned into the runner's."""
    r = {"kind": kind}
    for k, v in args.items():
        if v is not None:
            r[names.get(k, k)] = v
    return r
