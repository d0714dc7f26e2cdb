"""Reads the JSON callback's output of the fleet test's plays.
  results.py diffs RUN.json                   some task showed a before/after diff
  results.py same CHECK.json RUN.json         each task's changed, failed and change lines as predicted
  results.py failed-only RUN.json HOST TASK   HOST failed TASK alone; no other host failed
  results.py copied-once RUN.json             each host copied the runtime at its first task only
  results.py copied-never RUN.json            no host copied the runtime (it is there)
  results.py as-document SITE.yml             a playbook of one karvo.windows.apply task holding every
                                              task's resources, as the modules' action plugins make them
  results.py same-lines A.json HOST B.json HOST   the change lines of HOST in A, all tasks, equal B's
  results.py documented COLLECTIONS_DIR       each module's documented options are its plugin's
"""
import importlib
import json
import os
import sys

import yaml


def tasks(path):
    with open(path) as fh:
        d = json.load(fh)
    for play in d["plays"]:
        for t in play["tasks"]:
            yield t["task"]["name"], t["hosts"]


def karvo_tasks(path):
    return [(n, h) for n, h in tasks(path) if any("changes" in r for r in h.values())]


def fail(text):
    print("results: " + text, file=sys.stderr)
    sys.exit(1)


def lines_of(path, host):
    out = []
    for _, hosts in tasks(path):
        out.extend(hosts.get(host, {}).get("changes", []))
    return out


def main(argv):
    what = argv[1]
    if what == "diffs":
        shown = [r for _, h in tasks(argv[2]) for r in h.values() if r.get("diff")]
        if not shown or not any(d.get("after") for r in shown for d in r["diff"]):
            fail("no diff")
    elif what == "same":
        check, real = karvo_tasks(argv[2]), karvo_tasks(argv[3])
        if [n for n, _ in check] != [n for n, _ in real]:
            fail("other tasks ran: %s / %s" % ([n for n, _ in check], [n for n, _ in real]))
        for (name, c), (_, r) in zip(check, real):
            for host in r:
                a, b = c.get(host, {}), r[host]
                for k in ("changed", "failed", "changes"):
                    if a.get(k, False) != b.get(k, False):
                        fail("%s on %s: %s %r predicted, %r made" % (name, host, k, a.get(k), b.get(k)))
    elif what == "failed-only":
        host, task = argv[3], argv[4]
        for name, hosts in tasks(argv[2]):
            for h, r in hosts.items():
                if r.get("failed") and (h, name) != (host, task):
                    fail("%s failed on %s: %s" % (name, h, r.get("msg")))
                if (h, name) == (host, task) and not r.get("failed"):
                    fail("%s did not fail on %s" % (name, h))
    elif what in ("copied-once", "copied-never"):
        seen = {}
        for name, hosts in karvo_tasks(argv[2]):
            for h, r in hosts.items():
                seen.setdefault(h, []).append(bool(r.get("karvo_runtime_copied")))
        for h, copies in seen.items():
            first = what == "copied-once"
            if copies[0] is not first or any(copies[1:]):
                fail("%s copied the runtime at tasks %s" % (h, copies))
    elif what == "as-document":
        from ansible.module_utils.common.arg_spec import ArgumentSpecValidator
        from ansible.utils.collection_loader._collection_finder import _AnsibleCollectionFinder
        _AnsibleCollectionFinder(paths=[os.environ["ANSIBLE_COLLECTIONS_PATH"]])._install()
        with open(argv[2]) as fh:
            play = yaml.safe_load(fh)[0]
        password = play["vars"]["initial_password"]
        resources = []
        for t in play["tasks"]:
            module = [k for k in t if k.startswith("karvo.windows.")][0]
            args = json.loads(json.dumps(t[module]).replace("{{ initial_password }}", password))
            short = module.split(".")[-1]
            if short == "apply":
                resources.extend(args["resources"])
                continue
            plugin = importlib.import_module("ansible_collections.karvo.windows.plugins.action." + short)
            checked = ArgumentSpecValidator(plugin.ARGSPEC).validate(args)
            if checked.error_messages:
                fail("%s: %s" % (module, checked.error_messages))
            resources.extend(plugin.ActionModule.document(None, checked.validated_parameters)[0])
        doc = [{"hosts": "windows", "gather_facts": False,
                "tasks": [{"name": "The whole playbook as one document", "karvo.windows.apply": {"resources": resources}}]}]
        print(json.dumps(doc, ensure_ascii=False))
    elif what == "documented":
        from ansible.utils.collection_loader._collection_finder import _AnsibleCollectionFinder
        _AnsibleCollectionFinder(paths=[argv[2]])._install()
        base = os.path.join(argv[2], "ansible_collections", "karvo", "windows", "plugins")
        for m in ("user", "group", "share", "drive", "dir", "reg", "env", "apply"):
            ns = {}
            with open(os.path.join(base, "modules", m + ".py")) as fh:
                exec(compile(fh.read(), m, "exec"), ns)
            doc = yaml.safe_load(ns["DOCUMENTATION"])["options"]
            taken_options = importlib.import_module("ansible_collections.karvo.windows.plugins.action." + m).ARGSPEC
            documented = dict((k, sorted(v.get("aliases", []))) for k, v in doc.items())
            taken = dict((k, sorted(v.get("aliases", []))) for k, v in taken_options.items())
            if documented != taken:
                fail("%s: documented %s, taken %s" % (m, documented, taken))
            for k, v in taken_options.items():
                if v.get("choices") and doc[k].get("choices") != v["choices"]:
                    fail("%s: %s: choices %s documented, %s taken" % (m, k, doc[k].get("choices"), v["choices"]))
                if bool(v.get("no_log")) != (k == "password"):
                    fail("%s: %s: no_log %s" % (m, k, v.get("no_log")))
    elif what == "same-lines":
        a, b = lines_of(argv[2], argv[3]), lines_of(argv[4], argv[5])
        if not a or a != b:
            fail("change lines differ:\n%s\n%s" % ("\n".join(a), "\n".join(b)))
    else:
        fail("unknown " + what)


main(sys.argv)
