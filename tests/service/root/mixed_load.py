# Many concurrent clients mixing every route of the control API for a bounded time, each reply
# checked against what that route may answer. Afterwards every update it started is followed
# to its end and acknowledged, so the service's task table is empty again.
#
#   mixed_load.py HOST PORT CLIENTS SECONDS UPDATE_EVERY_S
#
# Prints one "key value" line per figure; exits 1 on any unexpected or missing reply.
import asyncio, json, random, re, resource, sys, time

host, port = sys.argv[1], int(sys.argv[2])
clients, seconds, update_every = int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

REPLY_LIMIT = 30  # seconds a reply may take before it counts as unanswered
ID = re.compile(r'^\{"task_id":"([0-9a-f-]{36})"\}\n$')
STATUS = re.compile(r'^\{("task_error":"[^\n]*",)?"task_status":"(running|success|error)",'
                    r'"task_type":"(update|rollback)"\}\n$')
GONE = re.compile(r'^\{"error":"task \\"[0-9a-f-]{36}\\" does not exist"\}\n$')
NOT_FOUND = (404, "404 page not found\n")
GET_ONLY = (405, "GET only\n")
POST_ONLY = (405, "POST only\n")

stats = {"sent": 0, "answered": 0, "connections": 0, "updates_accepted": 0}
bad = []
tasks = {}  # task ID -> version it updates to ("" for a rollback)
next_update = [0.0]


def err(msg):
    return (500, json.dumps({"error": msg}, separators=(",", ":")) + "\n")


def known_id():
    return random.choice(list(tasks)) if tasks else "6ba7b810-9dad-41d1-80b4-00c04fd430c8"


def pick():
    """One request: (method, target, check(status, body) -> bool, on_ok or None)."""
    now = time.monotonic()
    if now >= next_update[0]:
        next_update[0] = now + update_every
        roll = random.random()
        if roll < 0.15:
            return ("POST", "/belvane/quorbin/rollback",
                    lambda s, b: bool(ID.match(b)) and s == 200 or
                    (s, b) == err("no previous release to roll back to"), "")
        version = ("missing-%d" if roll < 0.35 else "1.%d") % random.randrange(1000)
        return ("POST", "/belvane/quorbin/update?version=" + version,
                lambda s, b: s == 200 and bool(ID.match(b)), version)
    r = random.randrange(19)
    if r <= 2:
        return ("GET", "/belvane/healthz", lambda s, b: (s, b) == (200, "ok"), None)
    if r == 3:
        return ("POST", "/belvane/quorbin/update?version=" + random.choice(["..", "", "a%2Fb"]),
                lambda s, b: (s, b) == err("invalid version parameter"), None)
    if r <= 5:
        tid = known_id()
        return ("GET", "/belvane/task_status?task_id=" + tid,
                lambda s, b: (s == 200 and bool(STATUS.match(b))) or (s == 500 and bool(GONE.match(b))),
                None)
    if r == 6:
        return ("GET", "/belvane/task_status?task_id=nope",
                lambda s, b: (s, b) == err("invalid task_id parameter"), None)
    if r == 7:
        tid = known_id()
        return ("POST", "/belvane/task_ack?task_id=" + tid,
                lambda s, b: (s, b) == (200, '{"status":"ok"}\n') or
                (s, b) == err("cannot ack running task") or (s == 500 and bool(GONE.match(b))),
                None)
    if r <= 9:
        return ("POST", "/belvane/grant_access", lambda s, b: (s, b) == (200, '"ok"\n'), None)
    if r <= 11:
        return ("POST", "/belvane/remove_access", lambda s, b: (s, b) == (200, '"ok"\n'), None)
    if r == 12:
        return ("GET", random.choice(["/belvane/nope", "/belvane/healthz/", "/"]),
                lambda s, b: (s, b) == NOT_FOUND, None)
    if r == 13:
        return ("GET", "/belvane//healthz", lambda s, b: s == 301, None)
    if r == 14:
        method, path = random.choice([("GET", "/belvane/grant_access"),
                                      ("PUT", "/belvane/remove_access"),
                                      ("GET", "/belvane/quorbin/update?version=1"),
                                      ("DELETE", "/belvane/task_ack?task_id=x")])
        return (method, path, lambda s, b: (s, b) == POST_ONLY, None)
    if r == 15:
        method, path = random.choice([("POST", "/belvane/task_status?task_id=x"),
                                      ("POST", "/belvane/quorbin/release"),
                                      ("PUT", "/belvane/quorbin/history")])
        return (method, path, lambda s, b: (s, b) == GET_ONLY, None)
    if r == 16:
        return ("GET", "/belvane/quorbin/release",
                lambda s, b: s == 200 and '"version":' in b, None)
    if r == 17:
        return ("GET", "/belvane/quorbin/history", lambda s, b: s == 200 and b.startswith("["), None)
    return ("GET", "/belvane/metrics", lambda s, b: s == 200 and "belvane_" in b, None)


async def read_reply(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ", 2)[1])
    length = 0
    for line in lines[1:]:
        if line.lower().startswith("content-length:"):
            length = int(line.split(":", 1)[1])
    body = await reader.readexactly(length) if length else b""
    return status, body.decode("utf-8", "replace")


async def client(deadline):
    reader = writer = None
    while time.monotonic() < deadline:
        if writer is None:
            try:
                reader, writer = await asyncio.wait_for(
                    asyncio.open_connection(host, port), REPLY_LIMIT)
            except Exception as e:  # noqa: BLE001 - every failure is a finding
                bad.append("connect: %r" % e)
                return
            stats["connections"] += 1
        method, target, check, update = pick()
        close = random.random() < 0.1
        req = "%s %s HTTP/1.1\r\nHost: t\r\n%s\r\n" % (
            method, target, "Connection: close\r\n" if close else "")
        stats["sent"] += 1
        try:
            writer.write(req.encode())
            status, body = await asyncio.wait_for(read_reply(reader), REPLY_LIMIT)
        except Exception as e:  # noqa: BLE001
            bad.append("%s %s: no reply (%r)" % (method, target, e))
            writer.close()
            return
        stats["answered"] += 1
        if not check(status, body):
            bad.append("%s %s: %d %r" % (method, target, status, body[:200]))
        elif update is not None and status == 200:
            tasks[ID.match(body).group(1)] = update
            stats["updates_accepted"] += 1
        if close:
            writer.close()
            writer = None
    if writer is not None:
        writer.close()


async def get(path, method="GET"):
    reader, writer = await asyncio.open_connection(host, port)
    writer.write(("%s %s HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n" % (method, path)).encode())
    try:
        return await asyncio.wait_for(read_reply(reader), REPLY_LIMIT)
    finally:
        writer.close()


def expected_outcome(version):
    """A missing release fails at its download, a published one succeeds; a rollback may do
    either (none may be kept by its turn)."""
    if not version:
        return None
    return "error" if version.startswith("missing-") else "success"


async def settle():
    """Follows every task still in the table to its end and acknowledges it, then checks the
    outcome of every task, also those the load acknowledged, against the history."""
    # Updates run one after another, each past its switch waiting out the watch: the bound
    # grows with the tasks queued, so a slow machine is not taken for a hung one.
    deadline = time.monotonic() + 120 + 15 * len(tasks)
    outcomes = {"success": 0, "error": 0, "acked_during_load": 0}
    for tid, version in list(tasks.items()):
        while True:
            status, body = await get("/belvane/task_status?task_id=" + tid)
            if status == 500 and GONE.match(body):
                outcomes["acked_during_load"] += 1
                break
            m = STATUS.match(body)
            if status != 200 or not m:
                bad.append("status %s: %d %r" % (tid, status, body))
                break
            if m.group(2) != "running":
                outcomes[m.group(2)] += 1
                want = expected_outcome(version)
                if want and m.group(2) != want:
                    bad.append("task %s to %s ended %r" % (tid, version, body))
                status, body = await get("/belvane/task_ack?task_id=" + tid, "POST")
                if (status, body) != (200, '{"status":"ok"}\n'):
                    bad.append("ack %s: %d %r" % (tid, status, body))
                break
            if time.monotonic() > deadline:
                bad.append("task %s still running" % tid)
                break
            await asyncio.sleep(0.2)
    status, body = await get("/belvane/quorbin/history")
    history = {e.get("task_id"): e for e in json.loads(body)} if status == 200 else {}
    if len(tasks) <= 200:  # the history keeps the last 200
        for tid, version in tasks.items():
            entry = history.get(tid)
            if entry is None:
                bad.append("task %s to %s missing from the history" % (tid, version))
            elif expected_outcome(version) not in (None, entry.get("outcome")):
                bad.append("task %s to %s: history says %r" % (tid, version, entry))
    outcomes["in_history"] = sum(1 for tid in tasks if tid in history)
    return outcomes


async def main():
    started = time.monotonic()
    deadline = started + seconds
    await asyncio.gather(*(client(deadline) for _ in range(clients)))
    took = time.monotonic() - started
    outcomes = await settle()
    print("clients", clients)
    print("seconds %.1f" % took)
    for k, v in stats.items():
        print(k, v)
    print("requests_per_second %.0f" % (stats["answered"] / took))
    for k, v in outcomes.items():
        print("tasks_" + k, v)
    print("unexpected", len(bad))
    for b in bad[:20]:
        print("  " + b)
    return 0 if not bad and stats["answered"] == stats["sent"] else 1


sys.exit(asyncio.run(main()))
