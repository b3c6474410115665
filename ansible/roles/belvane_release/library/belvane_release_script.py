# The documentation of the action of the same name (action_plugins/), which runs on the
# controller: no module is copied to the host, as with raw.
DOCUMENTATION = r"""
module: belvane_release_script
short_description: Run a shell script on the host, reporting the release before and after
description:
  - Runs I(script) through the connection as raw does; in check mode runs I(check_script)
    instead, which must only read.
  - 'The lines "before version: V" and "after version: V" (or, from I(check_script),
    "would version: V") of its output make the task''s diff.'
  - Returns stdout, stdout_lines, stderr and rc; fails on a non-zero status.
options:
  script:
    description: The script that acts; required outside check mode.
    type: str
  check_script:
    description: The script check mode runs in its place; required in check mode.
    type: str
  executable:
    description: The shell that runs either script.
    type: str
"""
