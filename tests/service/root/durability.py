"""The durability protocol of the real binary, checked from outside: the service runs under
`strace -f` inside the private root (durability_test.sh), bootstraps a fresh host (the SSH
overlay, three compose files installed from the release server, the release record), then
runs one update and one rollback. From the trace, for every file renamed into the run
directory (the active compose files, the release record, the previous file, the journal, the
parked file):
  - the file's data was fsynced (under this name or one it had before) after it was last
    opened for writing and before the rename;
  - the run directory is fsynced after the rename, and for a file renamed beside itself
    (NAME.tmp -> NAME) before the directory's next change;
and no file in the run directory is written under its final name. The overlay key file, copied
in place, is fsynced after the copy and then its directory. The stand-ins and the fake
docker-compose and docker are crash.py's.
"""

import collections
import json
import os
import re
import subprocess
import sys
import time

import campaign
import crash

TRACED = "openat,open,creat,rename,renameat,renameat2,fsync,fdatasync,link,linkat,unlink,unlinkat"
LINE = re.compile(r"^(\d+)\s+(.*)$")
CALL = re.compile(r"^(\w+)\((.*)\)\s+=\s+(-?\d+)(?:<([^>]*)>)?")
RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>(.*)\)\s+=\s+(-?\d+)(?:<([^>]*)>)?")
FD = re.compile(r"^(-?\d+|AT_FDCWD)(?:<([^>]*)>)?$")


def split_args(text):
    """The arguments of one call: quoted strings unquoted, the rest as written."""
    out, cur, quoted, i = [], "", False, 0
    while i < len(text):
        ch = text[i]
        if quoted:
            if ch == "\\" and i + 1 < len(text):
                cur += text[i:i + 2]
                i += 2
                continue
            if ch == '"':
                quoted = False
            cur += ch
        elif ch == '"':
            quoted = True
            cur += ch
        elif ch == ",":
            out.append(cur.strip())
            cur = ""
        else:
            cur += ch
        i += 1
    if cur.strip():
        out.append(cur.strip())
    return [a[1:-1].encode().decode("unicode_escape") if a.startswith('"') and a.endswith('"')
            else a for a in out]


def resolve(dirfd, path):
    if path.startswith("/"):
        return os.path.normpath(path)
    m = FD.match(dirfd or "")
    base = m.group(2) if m and m.group(2) else "/"
    return os.path.normpath(os.path.join(base, path))


def parse(trace):
    """The calls of the trace in order: (index, pid, name, args, result, fd path)."""
    calls, pending = [], {}
    with open(trace, errors="replace") as f:
        for n, raw in enumerate(f):
            m = LINE.match(raw.rstrip("\n"))
            if not m:
                continue
            pid, rest = m.group(1), m.group(2)
            if rest.endswith("<unfinished ...>"):
                pending[pid] = (n, rest[:-len("<unfinished ...>")].rstrip())
                continue
            r = RESUMED.match(rest)
            if r:
                start, head = pending.pop(pid, (n, r.group(1) + "("))
                rest = head + r.group(2) + ") = " + r.group(3) + (
                    "<%s>" % r.group(4) if r.group(4) else "")
                n = start
            c = CALL.match(rest)
            if c:
                calls.append((n, pid, c.group(1), split_args(c.group(2)), int(c.group(3)),
                              c.group(4)))
    calls.sort(key=lambda c: c[0])
    return calls


class File:
    """One file's content as the trace shows it, under each name it takes."""

    def __init__(self, name, at):
        self.names = [name]
        self.written_at = at  # last opened for writing
        self.synced_at = None  # its fsync since then


def check(calls, run_dir, overlay):
    """What the trace shows wrong and right; and how often each run-directory name was the
    target of a rename."""
    bad, good = [], []
    files = {}  # path -> File
    syncs = collections.defaultdict(list)  # path (a file or a directory) -> its fsyncs
    changes = collections.defaultdict(list)  # directory -> its renames, links and unlinks
    renames = []  # (line, from, to, what is wrong with the file's fsync or None)
    overlay_writes = []
    for n, pid, name, a, rc, fdpath in calls:
        if rc < 0:
            continue
        if name in ("open", "openat", "creat"):
            path = resolve(a[0], a[1]) if name == "openat" else os.path.normpath(a[0])
            flags = "O_CREAT|O_TRUNC" if name == "creat" else (a[2] if name == "openat" else a[1])
            if not path.startswith("/data/") or not any(
                    f in flags for f in ("O_WRONLY", "O_RDWR", "O_CREAT|O_TRUNC")):
                continue
            if path not in files or "O_TRUNC" in flags:
                files[path] = File(path, n)
            files[path].written_at, files[path].synced_at = n, None
            # Temporary names: NAME.tmp, a new active file's NAME.new, a restore's NAME.restore.
            if os.path.dirname(path) == run_dir and not path.endswith((".tmp", ".new", ".restore")):
                bad.append("line %d: %s written in place (%s), not through a temporary file"
                           % (n + 1, path, flags))
            if path == overlay:
                overlay_writes.append(n)
        elif name in ("fsync", "fdatasync"):
            m = FD.match(a[0])
            path = m.group(2) if m else None
            if path:
                syncs[path].append(n)
                if path in files:
                    files[path].synced_at = n
        elif name.startswith("rename") or name.startswith("link"):
            if name in ("rename", "link"):
                src, dst = os.path.normpath(a[0]), os.path.normpath(a[1])
            else:
                src, dst = resolve(a[0], a[1]), resolve(a[2], a[3])
            if not dst.startswith("/data/"):
                continue
            changes[os.path.dirname(dst)].append(n)
            f = files.pop(src, None) if name.startswith("rename") else files.get(src)
            if name.startswith("rename"):
                wrong = None
                if f is None:
                    wrong = "the file was never seen written"
                elif f.synced_at is None:
                    wrong = "no fsync of the file (as %s) between its last write-open (line %d) " \
                            "and the rename" % (" or ".join(f.names), f.written_at + 1)
                renames.append((n, src, dst, wrong, f.synced_at if f else None))
            if f is not None:
                f.names.append(dst)
                files[dst] = f
        elif name.startswith("unlink"):
            path = resolve(a[0], a[1]) if name == "unlinkat" else os.path.normpath(a[0])
            if path.startswith("/data/"):
                changes[os.path.dirname(path)].append(n)
                files.pop(path, None)

    targets = collections.Counter()
    for n, src, dst, wrong, synced in renames:
        d = os.path.dirname(dst)
        what = "line %d: rename %s -> %s" % (n + 1, src, dst)
        if d != run_dir:
            good.append("%s (outside the run directory: not checked)" % what)
            continue
        targets[os.path.basename(dst)] += 1
        # A file renamed beside itself (NAME.tmp -> NAME) is a record the next change in the
        # directory may rely on; a file moved in from elsewhere (the parked download) lies where
        # the journal finds it either way, and needs only a directory fsync after it.
        later = [c for c in changes[d] if c > n] if os.path.dirname(src) == d else []
        until = later[0] if later else float("inf")
        dir_synced = [s for s in syncs[d] if n < s < until]
        if wrong:
            bad.append("%s: %s" % (what, wrong))
        if not dir_synced:
            bad.append("%s: no fsync of %s after the rename%s" % (
                what, d, " before its next change (line %d)" % (until + 1) if later else ""))
        if not wrong and dir_synced:
            good.append("%s: file fsynced at line %d, directory at line %d"
                        % (what, synced + 1, dir_synced[0] + 1))
    for name in ("proxy.yaml", "database.yaml", "quorbin.yaml", "quorbin.release.json",
                 "quorbin.previous.yaml", "quorbin.journal.json", "quorbin.yaml.tmp"):
        if not targets[name]:
            bad.append("no rename into %s/%s was seen" % (run_dir, name))
    if not overlay_writes:
        bad.append("the overlay key file %s was never written" % overlay)
    parent = os.path.dirname(overlay)
    for w in overlay_writes:
        file_synced = [s for s in syncs[overlay] if s > w]
        dir_synced = [s for s in syncs[parent] if file_synced and s > file_synced[0]]
        if not file_synced:
            bad.append("line %d: the overlay %s is not fsynced after this write" % (w + 1, overlay))
        elif not dir_synced:
            bad.append("line %d: %s is not fsynced after the overlay's fsync (line %d)"
                       % (w + 1, parent, file_synced[0] + 1))
        else:
            good.append("line %d: overlay %s written in place, fsynced at line %d, %s at line %d"
                        % (w + 1, overlay, file_synced[0] + 1, parent, dir_synced[0] + 1))
    return bad, good, targets


def main():
    p = campaign.parser()
    p.add_argument("--overlay", default="/data/ssh/authorized_keys")
    p.add_argument("--metadata", default="/run/config/ssh/authorized_keys")
    args = p.parse_args()
    crash.args = args
    campaign.stateful_fakes(args.fakes)
    with open(args.metadata, "w") as f:
        f.write("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHostKeyForTheDurabilityCheck host@meta\n")
    crash.start_standins()

    trace = os.path.join(args.work, "strace.txt")
    env = {"PATH": args.fakes + "/bin:/usr/sbin:/usr/bin:/sbin:/bin", "TZ": "UTC"}
    log = open(os.path.join(args.work, "service.log"), "w")
    tracer = subprocess.Popen(
        ["strace", "-f", "-qq", "-s", "4096", "-y", "-o", trace, "-e", "trace=" + TRACED, args.bin],
        env=env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd="/")
    ok = True
    svc = crash.Service()
    svc.proc = tracer
    if not svc.wait_port():
        print("FAIL the service starts under strace")
        ok = False
    else:
        for path in ("/belvane/quorbin/update?version=1.2.0", "/belvane/quorbin/rollback"):
            code, body = crash.call("POST", path)
            task = json.loads(body).get("task_id") if code == 200 else None
            st = "not accepted: %s %s" % (code, body)
            deadline = time.monotonic() + 120
            while task and time.monotonic() < deadline:
                st = json.loads(crash.call("GET", "/belvane/task_status?task_id=" + task)[1]).get(
                    "task_status")
                if st != "running":
                    break
                time.sleep(0.05)
            print("%s %s: %s" % ("PASS" if st == "success" else "FAIL", path, st))
            ok = ok and st == "success"
    # The service is strace's child: ending strace's tracee ends the trace.
    try:
        with open("/proc/%d/task/%d/children" % (tracer.pid, tracer.pid)) as f:
            children = [int(c) for c in f.read().split()]
    except OSError:
        children = []
    for c in children:
        crash.kill_service(c)
    try:
        tracer.wait(timeout=30)
    except subprocess.TimeoutExpired:
        tracer.kill()
        tracer.wait()
    crash.wait_orphans()
    log.close()

    bad, good, targets = check(parse(trace), args.run_dir, args.overlay)
    for g in good:
        print("ok   " + g)
    for b in bad:
        print("FAIL " + b)
    print("renames into the run directory: %s" % ", ".join(
        "%s %d" % (k, v) for k, v in sorted(targets.items())))
    print("%d checks passed, %d failed" % (len(good), len(bad) + (0 if ok else 1)))
    if bad:
        lines = open(trace, errors="replace").read().splitlines()
        cited = sorted({int(m) for b in bad for m in re.findall(r"line (\d+)", b)})
        if cited:
            print("the trace around the lines cited:")
        for c in cited[:12]:
            for i in range(max(0, c - 4), min(len(lines), c + 3)):
                print("  %6d %s%s" % (i + 1, ">" if i + 1 == c else " ", lines[i][:300]))
            print("  ...")
    if not ok or bad:
        with open(os.path.join(args.work, "service.log"), errors="replace") as f:
            lines = [l for l in f.read().splitlines() if not crash.REQUEST_LINE.match(l)]
        print("service log (last lines):")
        print("\n".join("  | " + l for l in lines[-40:]))
    return 0 if ok and not bad else 1


if __name__ == "__main__":
    sys.exit(main())
