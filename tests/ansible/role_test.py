#!/usr/bin/env python3
"""The fleet playbooks and their role against stand-in hosts, without a box.

    role_test.py REPO

Each host is Ansible's local connection with a belvanectl of its own: a stand-in that keeps
the host's release in a file, records every command it is given and acts on update and
rollback as the service would. A stand-in timeout first on PATH records the bound the role
puts on a task. Checks how the role reads belvane_task_timeout and the other settings, what
check mode reports and leaves alone, and the diff of the version before and after.
"""

import concurrent.futures
import json
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import unittest

REPO = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else
                       os.path.join(os.path.dirname(__file__), "..", ".."))
PLAYBOOKS = os.path.join(REPO, "ansible")
DEBIAN_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"

STANDIN_CTL = r'''#!/usr/bin/python3
# A host's belvanectl: its release in release.json beside it, every command in calls.
import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
args = [a for a in sys.argv[1:] if a != "--json"]
if args[:1] == ["--url"]:
    args = args[2:]
with open(os.path.join(here, "calls"), "a") as f:
    f.write(" ".join(args) + "\n")
if os.path.exists(os.path.join(here, "down")):
    print("belvanectl: cannot reach the service: connection refused", file=sys.stderr)
    sys.exit(3)
path = os.path.join(here, "release.json")
rel = json.load(open(path))
def task(kind, version):
    if version is None:
        print(json.dumps({"error": "no previous release to roll back to"}))
        sys.exit(1)
    rel.update(previous=rel["version"], version=version, installed_at="later")
    json.dump(rel, open(path, "w"))
    print(json.dumps({"task_status": "success", "task_type": kind}))
if args == ["release"]:
    for key in ("version", "previous", "installed_at"):
        print(key + ": " + rel[key])
elif len(args) == 2 and args[0] == "update":
    task("update", args[1])
elif args == ["rollback"]:
    task("rollback", rel["previous"] or None)
else:
    print("belvanectl: usage", file=sys.stderr)
    sys.exit(2)
'''

STANDIN_TIMEOUT = '''#!/bin/sh
# Records the bound and the command, then runs it under the real timeout.
printf '%s\\n' "$*" >>"$BELVANE_TEST_TIMEOUTS"
exec /usr/bin/timeout "$@"
'''


class Fleet:
    """A temporary directory of stand-in hosts and the runs of ansible-playbook on them."""

    def __init__(self, work, hosts):
        """hosts: name -> (version, previous, inventory variables, down)."""
        self.work = work
        self.names = list(hosts)
        self.bin = os.path.join(work, "bin")
        os.makedirs(self.bin)
        self._script(os.path.join(self.bin, "timeout"), STANDIN_TIMEOUT)
        self.timeouts = os.path.join(work, "timeouts")
        lines = ["belvane:", "  hosts:"]
        for name, (version, previous, variables, down) in hosts.items():
            d = self.dir(name)
            os.makedirs(d)
            self._script(os.path.join(d, "belvanectl"), STANDIN_CTL)
            with open(os.path.join(d, "release.json"), "w") as f:
                json.dump({"version": version, "previous": previous, "installed_at": "t0"}, f)
            if down:
                open(os.path.join(d, "down"), "w").close()
            lines += [f"    {name}:", "      ansible_connection: local",
                      "      ansible_python_interpreter: /usr/bin/python3",
                      f"      belvane_ctl: {os.path.join(d, 'belvanectl')}"]
            lines += [f"      {line}" for line in variables]
        self.inventory = os.path.join(work, "inventory.yml")
        with open(self.inventory, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.config = os.path.join(work, "ansible.cfg")
        open(self.config, "w").close()

    @staticmethod
    def _script(path, text):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def dir(self, name):
        return os.path.join(self.work, "hosts", name)

    def calls(self, name):
        """The commands the host's belvanectl was given, in order."""
        try:
            with open(os.path.join(self.dir(name), "calls")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def version(self, name):
        with open(os.path.join(self.dir(name), "release.json")) as f:
            return json.load(f)["version"]

    def bounds(self):
        """Host name -> the seconds the role gave timeout for its task."""
        try:
            with open(self.timeouts) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return {}
        found = {}
        for line in lines:
            seconds, ctl = line.split()[:2]
            found[os.path.basename(os.path.dirname(ctl))] = seconds
        return found

    def play(self, playbook, *args):
        """Runs ansible-playbook; returns (exit status, its output)."""
        env = {"PATH": self.bin + ":" + DEBIAN_PATH, "HOME": self.work,
               "ANSIBLE_HOME": os.path.join(self.work, "ansible-home"),
               "ANSIBLE_CONFIG": self.config, "ANSIBLE_NOCOLOR": "1", "ANSIBLE_FORCE_COLOR": "0",
               "ANSIBLE_FORKS": "8", "ANSIBLE_LOCAL_TEMP": os.path.join(self.work, "tmp"),
               "ANSIBLE_ROLES_PATH": os.path.join(PLAYBOOKS, "roles"),
               "BELVANE_TEST_TIMEOUTS": self.timeouts, "LANG": "C.UTF-8",
               "PYTHONDONTWRITEBYTECODE": "1"}
        r = subprocess.run(["ansible-playbook", "-i", self.inventory, playbook, *args],
                           cwd=self.work, env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, timeout=600)
        return r.returncode, r.stdout


def recap(output):
    """Host name -> its counts in the play recap ({'ok': 1, 'changed': 0, ...})."""
    found = {}
    for m in re.finditer(r"^(\S+)\s+:\s+((?:\w+=\d+\s*)+)$", output, re.M):
        found[m.group(1)] = {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", m.group(2))}
    return found


def summary(output):
    """The summary's line of each host."""
    m = re.search(r'TASK \[belvane_release : Show every host.*?"msg": \[(.*?)\]', output, re.S)
    assert m, "no summary in the output:\n" + output
    lines = [json.loads(s) for s in re.findall(r'"(?:[^"\\]|\\.)*"', m.group(1))]
    return {line.split(": ", 1)[0]: line.split(": ", 1)[1] for line in lines}


def failures(output):
    """Host name -> the message of the task that failed it."""
    return {m.group(1): json.loads(m.group(2))["msg"] for m in re.finditer(
        r"^fatal: \[(\S+)\]: FAILED! => (\{.*\})$", output, re.M)}


def diffs(output):
    """Host name -> (version before, version after) of each diff the run showed."""
    return {m.group(1): (m.group(2), m.group(3)) for m in re.finditer(
        r"^--- before: (\S+)\n\+\+\+ after: \1\n@@ -1 \+1 @@\n-version: (.*)\n\+version: (.*)$",
        output, re.M)}


class FleetTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="belvane-role-test.")
        self.work = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def fleet(self, hosts, name="fleet"):
        """hosts: name -> (version[, previous[, inventory lines[, down]]])."""
        return Fleet(os.path.join(self.work, name),
                     {h: (v + ("", [], False)[len(v) - 1:]) for h, v in hosts.items()})


def to_update(setting):
    """A host's inventory lines: an update to 1.2.0, with the setting (which may replace it)."""
    lines = [setting] if setting else []
    return lines if setting.startswith("belvane_version:") else lines + ['belvane_version: "1.2.0"']


class SettingsTest(FleetTest):
    # Each host's settings as written in an inventory, and the seconds its task is bounded by,
    # or the words its refusal names.
    CASES = [
        ("seconds", "belvane_task_timeout: 900", "900"),
        ("seconds as text", 'belvane_task_timeout: "900"', "900"),
        ("minutes", "belvane_task_timeout: 15m", "900"),
        ("an hour", "belvane_task_timeout: 1h", "3600"),
        ("hours and minutes", "belvane_task_timeout: 1h30m", "5400"),
        ("seconds with a unit, spaced", 'belvane_task_timeout: " 90s "', "90"),
        ("the default", "", "900"),
        ("a word", "belvane_task_timeout: bad", 'belvane_task_timeout "bad" is not a duration'),
        ("zero", "belvane_task_timeout: 0", "belvane_task_timeout 0 is not a duration"),
        ("zero minutes", "belvane_task_timeout: 0m", 'belvane_task_timeout "0m" is not a duration'),
        ("negative", "belvane_task_timeout: -5", "belvane_task_timeout -5 is not a duration"),
        ("a fraction", "belvane_task_timeout: 1.5h", 'belvane_task_timeout "1.5h" is not'),
        ("units out of order", "belvane_task_timeout: 30s15m", '"30s15m" is not a duration'),
        ("a unit apart", 'belvane_task_timeout: "15 m"', 'belvane_task_timeout "15 m" is not'),
        ("a boolean", "belvane_task_timeout: true", "belvane_task_timeout true is not a duration"),
        ("empty", 'belvane_task_timeout: ""', 'belvane_task_timeout "" is not a duration'),
        ("a version as a number", "belvane_version: 1.10", "belvane_version 1.1 is a number"),
        ("force not a boolean", "belvane_force: maybe", "argument 'belvane_force' is of type"),
        ("an unknown action", "belvane_action: upgrade",
         "belvane_action must be one of: update, rollback, got: upgrade"),
    ]

    def test_each_host_is_bounded_by_its_timeout_or_refused_untouched(self):
        # The role on its own: a refused host fails and the others carry on.
        hosts = {f"h{i}": ("1.1.0", "", to_update(v)) for i, (_, v, _) in enumerate(self.CASES)}
        fleet = self.fleet(hosts)
        book = os.path.join(self.work, "role.yml")
        with open(book, "w") as f:
            f.write(textwrap.dedent("""\
                - name: The role alone
                  hosts: belvane
                  gather_facts: false
                  roles:
                    - belvane_release
                """))
        _, out = fleet.play(book)
        bounds = fleet.bounds()
        counts = recap(out)
        refused = failures(out)
        for i, (what, setting, expected) in enumerate(self.CASES):
            h = f"h{i}"
            with self.subTest(what, setting=setting):
                if expected.isdigit():
                    self.assertEqual(bounds.get(h), expected)
                    self.assertEqual(fleet.version(h), "1.2.0")
                    self.assertEqual(counts[h]["failed"], 0)
                else:
                    self.assertIn(expected, refused.get(h, ""))
                    reason = refused[h].removeprefix("Validation of arguments failed:\n")
                    self.assertEqual(len(reason.splitlines()), 1, "one line names the setting")
                    self.assertEqual(counts[h]["failed"], 1)
                    self.assertEqual(fleet.calls(h), [], "a refused host is not touched")
                    self.assertNotIn(h, bounds)

    # Through the playbook: the setting of one host (the first, whose check of the request
    # runs once for all, or another) and the one line its refusal gives.
    STOPS = [
        ("a timeout on the second host", {"b": "belvane_task_timeout: 15x"},
         {"b": 'belvane_task_timeout "15x" is not a duration: give whole seconds (900) or '
               "hours, minutes and seconds (15m, 1h30m, 90s), more than 0"}),
        ("a version as a number on the first host", {"a": "belvane_version: 1.10"},
         {"a": "belvane_version 1.1 is a number, not a string: quote it as written (a number "
               "loses its trailing zeros: 1.10 reads as 1.1)"}),
    ]

    def test_an_unreadable_setting_stops_the_rollout_before_any_host(self):
        for i, (what, settings, refused) in enumerate(self.STOPS):
            with self.subTest(what):
                fleet = self.fleet({h: ("1.1.0", "", to_update(settings.get(h, "")))
                                    for h in "abc"}, f"stop{i}")
                rc, out = fleet.play(os.path.join(PLAYBOOKS, "rollout.yml"))
                self.assertNotEqual(rc, 0)
                self.assertEqual(failures(out), refused, out[-6000:])
                self.assertEqual({h: fleet.calls(h) for h in "abc"}, dict.fromkeys("abc", []))
                self.assertNotIn("Roll out a release", out)


class ModesTest(FleetTest):
    # playbook, its arguments, each host (version, previous, inventory lines, down), then what
    # the run must show: the summary's line of each host, the diffs, the message that failed
    # a host, the commands each host's belvanectl was given, each host's version after, the
    # recap's changed count of each host.
    CASES = [
        ("check mode reads every host, changes none, and shows what would change",
         "rollout.yml", ["--check", "--diff", "-e", "belvane_version=1.2.0"],
         {"down": ("1.1.0", "", [], True), "old": ("1.1.0",), "current": ("1.2.0",),
          "forced": ("1.2.0", "", ["belvane_force: true"])},
         {"down": "could not be checked (status 3)", "old": "would update from 1.1.0 to 1.2.0",
          "current": "already at 1.2.0", "forced": "would update from 1.2.0 to 1.2.0"},
         {"old": ("1.1.0", "1.2.0")},
         {"down": "update on down failed: the service at http://127.0.0.1:8088 could not be "
                  "reached: belvanectl: cannot reach the service: connection refused"},
         {"down": ["release"], "old": ["release"], "current": ["release"], "forced": ["release"]},
         {"old": "1.1.0", "current": "1.2.0", "forced": "1.2.0"},
         {"down": 0, "old": 1, "current": 0, "forced": 1}),
        ("check mode of a rollback: to the previous release, or none to go to",
         "rollback.yml", ["--check", "--diff"],
         {"kept": ("1.2.0", "1.1.0"), "first": ("1.2.0", "")},
         {"kept": "would roll back from 1.2.0 to 1.1.0",
          "first": "1.2.0, no previous release to roll back to"},
         {"kept": ("1.2.0", "1.1.0")}, {}, {"kept": ["release"], "first": ["release"]},
         {"kept": "1.2.0", "first": "1.2.0"}, {"kept": 1, "first": 0}),
        ("a rollout with the diff: the version before and after, none where unchanged",
         "rollout.yml", ["--diff", "-e", "belvane_version=1.2.0"],
         {"old": ("1.1.0",), "current": ("1.2.0",)},
         {"old": "1.1.0 -> 1.2.0, update success", "current": "1.2.0, unchanged"},
         {"old": ("1.1.0", "1.2.0")}, {},
         {"old": ["release", "update 1.2.0", "release"], "current": ["release"]},
         {"old": "1.2.0", "current": "1.2.0"}, {"old": 1, "current": 0}),
        ("a rollback with the diff",
         "rollback.yml", ["--diff"], {"kept": ("1.2.0", "1.1.0")},
         {"kept": "1.2.0 -> 1.1.0, rollback success"}, {"kept": ("1.2.0", "1.1.0")}, {},
         {"kept": ["release", "rollback", "release"]}, {"kept": "1.1.0"}, {"kept": 1}),
    ]

    def test_modes(self):
        fleets = [self.fleet(case[3], f"case{i}") for i, case in enumerate(self.CASES)]
        # The runs share nothing: side by side, the test takes the time of the longest.
        with concurrent.futures.ThreadPoolExecutor(len(fleets)) as pool:
            runs = list(pool.map(lambda fc: fc[0].play(os.path.join(PLAYBOOKS, fc[1][1]),
                                                       *fc[1][2]), zip(fleets, self.CASES)))
        for fleet, (rc, out), case in zip(fleets, runs, self.CASES):
            what, _, _, hosts, lines, shown, failed, calls, after, changed = case
            with self.subTest(what):
                ctx = f"{what}:\n{out[-6000:]}"
                self.assertEqual(rc, 2 if failed else 0, ctx)
                self.assertEqual(summary(out), lines, ctx)
                self.assertEqual(diffs(out), shown, ctx)
                self.assertEqual(failures(out), failed, ctx)
                self.assertEqual({h: fleet.calls(h) for h in hosts}, calls, ctx)
                self.assertEqual({h: fleet.version(h) for h in after}, after, ctx)
                self.assertEqual({h: c["changed"] for h, c in recap(out).items()}, changed, ctx)


if __name__ == "__main__":
    unittest.main(verbosity=2)
