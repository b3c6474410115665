# Runs a shell script on the host as the raw action does (no module copied, no Python needed
# there), and reports the host's release version before and after as the task's diff.
#
# In check mode it runs check_script instead, which only reads; script never runs there.
# Either script prints the release with "before version: ..." lines; script then prints
# "after version: ..." once it acted, check_script "would version: ..." for what script
# would leave.
from ansible.plugins.action import ActionBase

PREFIXES = ("before version: ", "after version: ", "would version: ")


def versions(lines):
    """The before, after and would-be versions the script printed; None where absent."""
    found = dict.fromkeys(PREFIXES)
    for line in lines:
        for prefix in PREFIXES:
            if line.startswith(prefix) and found[prefix] is None:
                found[prefix] = line[len(prefix):]
    return found[PREFIXES[0]], found[PREFIXES[1]] or found[PREFIXES[2]]


class ActionModule(ActionBase):
    TRANSFERS_FILES = False

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        del tmp
        key = "check_script" if self._task.check_mode else "script"
        script = self._task.args.get(key)
        if not isinstance(script, str) or not script:
            result.update(failed=True, msg="%s is required, the script to run on the host" % key)
            return result
        result.update(self._low_level_execute_command(
            script, executable=self._task.args.get("executable", False)))
        result["changed"] = False
        if result.get("rc", 0) != 0:
            result.update(failed=True, msg="non-zero return code")
        before, after = versions(result.get("stdout_lines", []))
        if before is not None and after is not None:
            host = (task_vars or {}).get("inventory_hostname", "")
            result["diff"] = {"before": "version: %s\n" % before, "after": "version: %s\n" % after,
                              "before_header": host, "after_header": host}
        return result
