#!/usr/bin/env python3
"""Every source file includes only its own layer and the layers below it.

The layers, bottom-up, and what each may include. The root is the one place that wires the
others together, so it alone may include everything.
"""
import pathlib
import re
import sys

LAYERS = {
    "base": {"base"},
    "service/record": {"base"},
    "service/http": {"base"},
    "service/front": {"base", "service/http"},
    "access": {"base", "service/record", "service/http"},
    # The stacks' files and the application's record; the host's commands and containers; the
    # proxy's admin API and its keeper. None of the three sees another.
    "release": {"base", "service/record"},
    "host": {"base", "service/record"},
    "proxy": {"base", "service/record", "service/http"},
    # The start-up's stacks and the one way the application is brought back, over all three.
    "stacks": {"base", "service/record", "release", "host", "proxy"},
    "tasks": {"base", "service/record", "service/http", "release", "host", "proxy", "stacks"},
    "service/root": {"base", "service/record", "service/http", "service/front", "access",
                     "release", "host", "proxy", "stacks", "tasks"},
    # Only the built-in configuration, for doctor to check what the service will use.
    "ctl": {"base", "service/record"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(rel):
    """The layer a path below src/ belongs to: the longest LAYERS key that prefixes it."""
    best = None
    for name in LAYERS:
        if rel == name or rel.startswith(name + "/"):
            if best is None or len(name) > len(best):
                best = name
    return best


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    faults = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".cpp", ".hpp", ".in"}:
            continue
        rel = path.relative_to(src).as_posix()
        own = layer_of(rel)
        if own is None:
            faults.append(f"{rel}: in no known layer")
            continue
        for target in INCLUDE.findall(path.read_text()):
            if not (src / target).exists() and not (src / (target + ".in")).exists():
                continue  # a generated header or one beside the file
            other = layer_of(target)
            if other != own and other not in LAYERS[own]:
                faults.append(f"{rel}: includes {target} ({other} is not below {own})")
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
