"""The crash campaign: the real binary, run inside a private root, killed with SIGKILL at every
step boundary of an update and of a rollback and at random moments, and started again after
every kill. After each restart the host must hold one whole release: exactly one application
compose project up, the proxy routed to it, nothing left of the interrupted change, the release
record naming what the active file holds, and the kept previous file another release.

Run by crash_test.sh inside the root (it owns /data and 127.0.0.1 there). The fake
docker-compose and docker keep what is up in their control directory (the stateful mode), as
an engine does across restarts of the service; the release server and the proxy's admin API
are stand-ins in this process. Kill points:
  - every step the service's update worker takes (each command it starts, each file it
    creates, renames, links or removes), counted and armed by the preloaded crash_shim; of a
    run of equal polls, only the first;
  - the download arriving at the release server, and the body half sent;
  - the PATCH of the proxy's dial, once applied; the first drain poll after it;
  - steps of the start-up after a kill (a second kill during the recovery);
  - random moments after an update or rollback is requested, drawn over the change's time
    without the stretches between equal polls.
"""

import collections
import hashlib
import http.client
import http.server
import json
import os
import random
import re
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

import campaign

VERSIONS = ["1.0.0", "1.1.0", "1.2.0", "1.3.0"]
BROKEN = "9.0.0-broken"  # its `up` fails: the change is undone
START_LIMIT = 60  # seconds for a start-up to open the port
TASK_LIMIT = 60  # seconds for a change that nothing kills

REQUEST_LINE = re.compile(r"^\[belvane\] \S+ \S+ (GET|POST) /belvane/\S* \S+$")

args = None
service_pid = 0  # the running service, for the stand-ins that kill it


def kill_service(pid=None):
    pid = pid or service_pid
    if pid:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def compose_file(stack, version):
    """The release server's file for a stack and version; its first line names the release."""
    if stack != "quorbin":
        return "# %s %s\nx-project-name: %s\nservices: {}\n" % (stack, version, stack)
    return ("# quorbin %s\nx-project-name: quorbin-%s\nservices:\n  quorbin:\n"
            "    image: quorbin:%s\n") % (version, version, version)


def release_of(text):
    """The version a compose file of this campaign holds, from its first line."""
    first = text.split("\n", 1)[0].split()
    return first[2] if len(first) == 3 and first[0] == "#" else None


# --- stand-ins ---------------------------------------------------------------------------------


class Release(http.server.BaseHTTPRequestHandler):
    """The release server: DIR/STACK.yaml for any DIR under the release path."""
    protocol_version = "HTTP/1.1"
    kill_on = None  # "arrive" or "partial": kill the service at the next quorbin download

    def do_GET(self):
        parts = self.path.strip("/").split("/")
        prefix = args.release_path.strip("/").split("/")
        if (len(parts) != len(prefix) + 2 or parts[:len(prefix)] != prefix
                or not parts[-1].endswith(".yaml") or parts[-2].startswith("missing-")):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        stack, version = parts[-1][:-5], parts[-2]
        body = compose_file(stack, version).encode()
        how = Release.kill_on if stack == "quorbin" else None
        if how == "arrive":
            Release.kill_on = None
            kill_service()
            self.close_connection = True
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if how == "partial":
            Release.kill_on = None
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            time.sleep(0.05)
            kill_service()
            self.close_connection = True
            return
        self.wfile.write(body)

    def log_message(self, *a):
        pass


class Admin(http.server.BaseHTTPRequestHandler):
    """The proxy's admin API: keeps the upstream list the PATCHes set (one dial, or the whole
    list), answers their GETs and the upstream counts (every upstream listed, idle). `dial` is
    the first upstream: where new requests go."""
    protocol_version = "HTTP/1.1"
    dial = None
    upstreams = []
    patches = 0
    kill_on = None  # "patch": after applying the next PATCH; "drain": at the poll after it
    patched_since_armed = False
    lock = threading.Lock()

    def reply(self, code, body=b""):
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    @staticmethod
    def take_kill(moment):
        """Whether the armed moment is MOMENT (disarming it); called with the lock held."""
        if Admin.kill_on != moment or (moment == "drain" and not Admin.patched_since_armed):
            return False
        Admin.kill_on = None
        return True

    def die_here(self):
        kill_service()
        self.close_connection = True

    @staticmethod
    def list_path():
        return args.dial_path[:-len("/0/dial")]

    def do_GET(self):
        if self.path == args.dial_path:
            with Admin.lock:
                dial = Admin.dial
            return self.reply(200, json.dumps(dial).encode() if dial else b"null")
        if self.path == Admin.list_path():
            with Admin.lock:
                ups = [{"dial": d} for d in Admin.upstreams]
            return self.reply(200, json.dumps(ups).encode())
        if self.path.endswith("/load_balancing"):
            return self.reply(200, b'{"selection_policy":{"policy":"first"}}')
        if self.path == "/reverse_proxy/upstreams":
            with Admin.lock:
                ups = list(Admin.upstreams)
                kill = Admin.take_kill("drain")
            if kill:
                return self.die_here()
            out = [{"address": d, "num_requests": 0, "fails": 0} for d in ups]
            return self.reply(200, json.dumps(out).encode())
        self.reply(404)

    def do_PATCH(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        try:
            value = json.loads(body)
        except ValueError:
            value = None
        if self.path == args.dial_path:
            if not isinstance(value, str):
                return self.reply(400, b'{"error":"not a string"}')
            ups = [value] + Admin.upstreams[1:]
        elif self.path == Admin.list_path():
            if not isinstance(value, list) or not value or not all(
                    isinstance(u, dict) and isinstance(u.get("dial"), str) for u in value):
                return self.reply(400, b'{"error":"not an upstream list"}')
            ups = [u["dial"] for u in value]
        else:
            return self.reply(404)
        with Admin.lock:
            Admin.upstreams = ups
            Admin.dial = ups[0]
            Admin.patches += 1
            Admin.patched_since_armed = True
            kill = Admin.take_kill("patch")
            # Beside the shim's steps: a poll before the switch is not the poll after it.
            log_event("proxy 0 %.6f patch %s" % (time.monotonic(), ",".join(ups)))
        if kill:
            return self.die_here()
        self.reply(200)

    def log_message(self, *a):
        pass


def log_event(line):
    """One line in the shim's step log, in one write, as the shim writes its own; nothing
    without a shim (the durability check)."""
    if not getattr(args, "shim_log", None):
        return
    fd = os.open(args.shim_log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, (line + "\n").encode())
    finally:
        os.close(fd)


def serve(server):
    t = threading.Thread(target=server.serve_forever, daemon=True)
    t.start()


def start_standins():
    rel = http.server.ThreadingHTTPServer(("127.0.0.1", 443), Release)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    rel.socket = ctx.wrap_socket(rel.socket, server_side=True)
    serve(rel)
    host, port = args.admin.rsplit(":", 1)
    serve(http.server.ThreadingHTTPServer((host, int(port)), Admin))
    # Every fake container's address on the proxy's network (the fake docker's 127.0.0.1): the
    # readiness check's connection is accepted and its request answered, as a serving release
    # would answer it.
    app = socket.create_server(("127.0.0.1", 8080), backlog=128)

    def answer(conn):
        conn.settimeout(2)
        head = b""
        try:
            while b"\r\n\r\n" not in head and len(head) < 8192:
                got = conn.recv(1024)
                if not got:
                    break
                head += got
            if b"\r\n\r\n" in head:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
        except OSError:
            pass
        conn.close()

    def accept():
        while True:
            conn, _ = app.accept()
            threading.Thread(target=answer, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()


# --- the service -------------------------------------------------------------------------------


class Service:
    def __init__(self):
        self.proc = None
        self.starts = 0
        self.log_path = None
        self.prev_log_path = None

    def start(self, main_step=0):
        global service_pid
        self.starts += 1
        self.prev_log_path = self.log_path
        self.log_path = os.path.join(args.work, "service-%d.log" % (self.starts % 4))
        open(args.shim_log, "w").close()
        env = {
            "PATH": args.fakes + "/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "TZ": "UTC",
            "LD_PRELOAD": args.shim,
            "BELVANE_CRASH_LOG": args.shim_log,
            "BELVANE_CRASH_ARM": args.arm,
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0",
        }
        for v in ("UBSAN_OPTIONS", "TSAN_OPTIONS"):
            if v in os.environ:
                env[v] = os.environ[v]
        if main_step:
            env["BELVANE_CRASH_MAIN"] = str(main_step)
        with open(self.log_path, "w") as out:
            self.proc = subprocess.Popen([args.bin], env=env, stdout=out, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, cwd="/")
        service_pid = self.proc.pid

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_port(self):
        """True once the control port accepts connections and the service (or a child of the
        process started, as under strace) is the one listening; False when the process ends."""
        deadline = time.monotonic() + START_LIMIT
        told = set()
        while time.monotonic() < deadline:
            if not self.alive():
                return False
            try:
                socket.create_connection(("127.0.0.1", 8088), timeout=1).close()
            except OSError:
                time.sleep(0.005)
                continue
            owners = port_owners(8088)
            if any(self.proc.pid in lineage(p) for p in owners):
                return True
            # A socket another process holds would pass the checks before the service has
            # even looked at the host.
            for p in set(owners) - told:
                print("the control port is held by process %d, not the service: %s" % (
                    p, describe_process(p)))
                sys.stdout.flush()
            told |= set(owners)
            time.sleep(0.005)
        return False

    def kill(self):
        if self.proc is not None:
            kill_service(self.proc.pid)
            self.proc.wait()
        wait_orphans()

    def dead(self):
        """Reaps a service that died; waits for the commands it left running."""
        self.proc.wait()
        wait_orphans()

    def log(self, prev=False):
        path = self.prev_log_path if prev else self.log_path
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except (OSError, TypeError):
            return ""


def port_owners(port):
    """The processes holding a socket that listens on PORT in this network namespace."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                lines = f.readlines()[1:]
        except OSError:
            continue
        for line in lines:
            parts = line.split()
            if len(parts) > 9 and parts[3] == "0A" and parts[1].endswith(":%04X" % port):
                inodes.add("socket:[%s]" % parts[9])
    owners = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            fds = os.listdir("/proc/%s/fd" % pid)
            if any(os.readlink("/proc/%s/fd/%s" % (pid, fd)) in inodes for fd in fds):
                owners.append(int(pid))
        except OSError:
            continue
    return owners


def lineage(pid):
    """PID and its ancestors."""
    out = []
    while pid > 1 and len(out) < 16:
        out.append(pid)
        try:
            with open("/proc/%d/stat" % pid) as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            break
    return out


def describe_process(pid):
    try:
        exe = os.readlink("/proc/%d/exe" % pid)
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        return "%s (%s)" % (exe, cmd)
    except OSError as e:
        return "gone (%s)" % e


def wait_orphans():
    """Waits until no command a killed service started still runs (nor a child of it that has
    not executed its program yet)."""
    marker = (args.fakes + "/bin/").encode()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        busy = False
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or int(pid) == os.getpid():
                continue
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmd = f.read()
                exe = os.readlink("/proc/%s/exe" % pid)
            except OSError:
                continue
            if marker in cmd or exe == args.bin:
                busy = True
                break
        if not busy:
            return
        time.sleep(0.005)


def call(method, path, timeout=10):
    c = http.client.HTTPConnection("127.0.0.1", 8088, timeout=timeout)
    try:
        c.request(method, path)
        r = c.getresponse()
        return r.status, r.read().decode(errors="replace")
    finally:
        c.close()


# --- the host's state --------------------------------------------------------------------------


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return None


def remove(path):
    try:
        os.remove(path)
    except OSError:
        pass


def listdir(path):
    try:
        return sorted(os.listdir(path))
    except OSError:
        return []


def run_path(name):
    return os.path.join(args.run_dir, name)


def active_release():
    text = read(run_path("quorbin.yaml"))
    return release_of(text) if text else None


def previous_release():
    text = read(run_path("quorbin.previous.yaml"))
    return release_of(text) if text else None


def projects():
    """The compose projects the fakes hold up: project -> container IDs, one a line."""
    d = os.path.join(args.fakes, "ctl", "projects")
    out = {}
    for name in listdir(d):
        if not name.endswith(".new"):
            out[name] = (read(os.path.join(d, name)) or "").strip()
    return out


def check_host(dl_before, run_before=()):
    """The invariants after a start-up; returns what is wrong, one line each. RUN_BEFORE names
    the leftovers an earlier kill had already left (reported as such)."""
    bad = []
    ups = projects()
    apps = sorted(p for p in ups if p.startswith("quorbin"))
    if len(apps) != 1:
        bad.append("exactly one application compose project up: got %s" % (apps or "none"))
    for stack in ("proxy", "database"):
        if stack not in ups:
            bad.append("the %s stack is up: it is not (up: %s)" % (stack, sorted(ups)))
    active_text = read(run_path("quorbin.yaml"))
    active = release_of(active_text) if active_text else None
    if not active_text:
        bad.append("an active compose file: %s" % ("empty" if active_text == "" else "missing"))
    elif active_text != compose_file("quorbin", active or "?"):
        bad.append("the active file is one whole release file: got %r" % active_text[:200])
    # As docker-compose names it: lower case, only [-_a-z0-9] kept.
    want_project = re.sub(r"[^-_a-z0-9]", "", ("quorbin-%s" % active).lower())
    if active and apps and want_project not in apps:
        bad.append("the project up is the active file's (%s): up are %s" % (want_project, apps))
    if len(apps) == 1:
        ids = ups[apps[0]].split()
        if len(ids) != 1:
            bad.append("one container of %s, none started beside it left: got %s" % (apps[0], ids))
        cid = ids[0] if ids else ""
        dial = Admin.dial or ""
        host, _, port = dial.rpartition(":")
        if not (port == "8080" and len(host) >= 12 and cid.startswith(host)):
            bad.append("the proxy routed to %s's container %s: dial is %r" % (apps[0], cid, dial))
        if len(Admin.upstreams) != 1:
            bad.append("the proxy lists that container alone: it lists %s" % Admin.upstreams)
    leftovers = [n for n in listdir(args.run_dir) if n.endswith(".tmp") or "journal" in n]
    if leftovers:
        bad.append("no parked, temporary or journal file in the run directory: found %s" % ", ".join(
            n + (" (there before this change)" if n in run_before else "") for n in leftovers))
    new_dl = [n for n in listdir(args.dl_dir) if n not in dl_before]
    if new_dl:
        bad.append("no download of the interrupted change: found %s" % new_dl)
    try:
        code, body = call("GET", "/belvane/quorbin/release")
        rec = json.loads(body) if code == 200 else {}
    except (OSError, ValueError, http.client.HTTPException) as e:
        code, body, rec = None, repr(e), {}
    if code != 200:
        bad.append("the release route answers: %s %s" % (code, body))
    elif rec.get("version") != active:
        bad.append("the release route names the active file's release %s: got %r"
                   % (active, rec.get("version")))
    raw = read(run_path("quorbin.release.json"))
    try:
        stored = json.loads(raw) if raw else {}
    except ValueError:
        stored = {}
        bad.append("the release record is JSON: %r" % raw)
    if active_text and "digest" in stored:
        digest = "sha256:" + hashlib.sha256(active_text.encode()).hexdigest()
        if stored["digest"] != digest:
            bad.append("the record's digest is the active file's %s: got %s" % (digest, stored["digest"]))
    prev_text = read(run_path("quorbin.previous.yaml"))
    if prev_text is not None:
        prev = release_of(prev_text)
        if prev_text != compose_file("quorbin", prev or "?"):
            bad.append("the previous file is one whole release file: got %r" % prev_text[:200])
        elif prev == active:
            bad.append("the previous file is another release than the active %s: it is the same"
                       % active)
    return bad


# --- one cycle ---------------------------------------------------------------------------------


class Campaign:
    def __init__(self):
        self.svc = Service()
        self.gen = 0
        self.kills = collections.Counter()  # kill point -> kills
        self.outcomes = collections.Counter()  # old/new release serving after a kill
        self.checks_passed = 0
        self.checks_failed = 0
        self.failures = []
        self.cycles = 0
        self.durations = {}  # op kind -> seconds of a whole change
        self.timelines = {}  # op kind -> where random moments are drawn from (timeline())
        self.runs = {}  # op kind -> the step log of its last whole change
        self.last_events = []  # the step log of the last change, up to its kill
        self.polls_skipped = 0  # repeated polls no step kill was armed at
        self.steps = {}  # op kind -> worker steps of a whole change
        self.main_steps = 0  # main-thread steps of the last start-up after a kill
        self.rotation = 0
        self.random_points = collections.Counter()  # where random kills landed
        self.unreached = collections.Counter()  # armed moments a change never came to
        self.recovery_done = 0
        self.t0 = time.monotonic()

    # The version an op kind updates to, from the current state; None for a rollback.
    def target(self, kind):
        active = active_release()
        if kind == "update-same":
            return active
        if kind == "update-latest":
            return "latest"
        if kind == "update-broken":
            return BROKEN
        for _ in VERSIONS:
            self.rotation += 1
            v = VERSIONS[self.rotation % len(VERSIONS)]
            if v != active:
                return v
        return VERSIONS[0]

    # Makes the state fit the op kind: a rollback needs a kept file, an update to "latest"
    # another release active.
    def prepare(self, kind):
        if kind == "rollback" and read(run_path("quorbin.previous.yaml")) is None:
            self.change("update-new", None, "preparing a rollback")
        if kind == "update-latest" and active_release() == "latest":
            self.change("update-new", None, "preparing an update to latest")

    def ensure_up(self, main_step=0):
        if self.svc.alive():
            return True
        self.svc.start(main_step)
        if self.svc.wait_port():
            return True
        if main_step and not self.svc.alive():
            return False  # killed during the start-up, as armed
        self.fail("start-up", "the service starts and opens its port", self.svc.log())
        self.svc.kill()
        return False

    def fail(self, where, what, log=""):
        self.checks_failed += 1
        # The request log's lines say little here.
        lines = [l for l in log.strip().split("\n") if not REQUEST_LINE.match(l)]
        excerpt = "\n".join("      | " + l for l in lines[-60:])
        self.failures.append("  %s: %s\n%s" % (where, what, excerpt))
        print("FAIL %s: %s" % (where, what))
        if excerpt and log.strip():
            print(excerpt)
        sys.stdout.flush()

    def arm(self, step):
        self.gen += 1
        tmp = args.arm + ".new"
        with open(tmp, "w") as f:
            f.write("%d %d\n" % (self.gen, step))
        os.rename(tmp, args.arm)

    def shim_lines(self, events=None):
        """The shim's steps as "THREAD N WHAT ARGS", and "KILL" (of EVENTS, or of the log)."""
        out = []
        for e in shim_events() if events is None else events:
            if e is None:
                out.append("KILL")
            elif e[0] != "proxy":
                out.append("%s %d %s" % (e[0], e[1], e[3]))
        return out

    def kill_point(self, events):
        """Where the shim saw the service die, or the last step it took."""
        lines = self.shim_lines(events)
        if "KILL" in lines:
            i = lines.index("KILL")
            return describe(lines[i - 1]) if i > 0 else "?"
        worker = [l for l in lines if l.startswith("worker ")]
        return ("after " + describe(worker[-1])) if worker else "before any step"

    def change(self, kind, kill, why=""):
        """Runs one update or rollback of the kind. `kill` is how it is to be interrupted:
        None (not at all), ("step", N), ("release"|"admin", HOW) or ("random", SECONDS).
        Returns "done" (it ended), "killed" or "failed" (could not be run)."""
        if not self.ensure_up():
            return "failed"
        self.prepare(kind)
        if not self.svc.alive() and not self.ensure_up():
            return "failed"
        version = self.target(kind)
        open(args.shim_log, "w").close()
        dl_before = set(listdir(args.dl_dir))
        run_before = set(listdir(args.run_dir))
        was = active_release()
        expect = {"rollback": previous_release(), "update-broken": was}.get(kind, version)
        self.arm(kill[1] if kill and kill[0] == "step" else 0)
        if kill and kill[0] == "release":
            Release.kill_on = kill[1]
        if kill and kill[0] == "admin":
            with Admin.lock:
                Admin.kill_on = kill[1]
                Admin.patched_since_armed = False
        broken = os.path.join(args.fakes, "ctl", "fail-up@quorbin-%s.yaml" % BROKEN)
        if kind == "update-broken":
            with open(broken, "w") as f:
                f.write("the image cannot be pulled\n")
        path = "/belvane/quorbin/rollback" if kind == "rollback" else (
            "/belvane/quorbin/update?version=" + version)
        label = "%s (%s)" % (kind, "rollback" if kind == "rollback" else "%s -> %s" % (was, version))
        started = time.monotonic()
        task = None
        try:
            code, body = call("POST", path)
            if code == 200:
                task = json.loads(body).get("task_id")
            else:
                self.fail(label, "the change is accepted: %s %s" % (code, body), self.svc.log())
        except (OSError, ValueError, http.client.HTTPException):
            pass  # killed before it could answer
        status = None
        kill_at = started + kill[1] if kill and kill[0] == "random" else None
        next_poll = started
        while self.svc.alive() and task:
            now = time.monotonic()
            if kill_at is not None and now >= kill_at:
                kill_service(self.svc.proc.pid)
                break
            if now >= next_poll:
                next_poll = now + 0.01
                try:
                    code, body = call("GET", "/belvane/task_status?task_id=" + task)
                    st = json.loads(body).get("task_status")
                except (OSError, ValueError, http.client.HTTPException):
                    st = None
                if st and st != "running":
                    status = st
                    break
                if time.monotonic() > started + TASK_LIMIT:
                    self.fail(label, "the change ends within %d s" % TASK_LIMIT, self.svc.log())
                    break
            # Asleep until the next poll or the kill moment, whichever is first: the moment is
            # kept exactly, and the status route is not hammered. A death ends the wait early.
            wake = next_poll if kill_at is None else min(next_poll, kill_at)
            try:
                self.svc.proc.wait(timeout=max(0.0, wake - time.monotonic()))
            except subprocess.TimeoutExpired:
                pass
        elapsed = time.monotonic() - started
        Release.kill_on = None
        with Admin.lock:
            Admin.kill_on = None
        self.arm(0)
        if status is not None and not (kill and kill[0] == "random"):
            # Ran through: the armed moment never came (this kind has no more such steps).
            want = "error" if kind == "update-broken" else "success"
            bad = [] if status == want else ["the change ends in %s: got %s" % (want, status)]
            bad += check_host(dl_before, run_before)
            if active_release() != expect:
                bad.append("the active file holds %s: it holds %s" % (expect, active_release()))
            self.record(not bad, label + (", " + why if why else ""), "; ".join(bad), self.svc.log())
            self.durations.setdefault(kind, elapsed)
            self.last_events = shim_events()
            self.runs[kind] = self.last_events
            self.timelines.setdefault(kind, timeline(self.last_events, started, elapsed))
            self.steps[kind] = len([e for e in self.last_events if e and e[0] == "worker"])
            if kill:
                self.unreached[kill[0] == "step" and "step" or "%s %s" % kill] += 1
            remove(broken)
            return "done"
        if self.svc.alive():
            self.svc.kill()
        else:
            self.svc.dead()
        # Only now: a command the killed service left running still sees its fault.
        remove(broken)
        self.last_events = shim_events()
        point = self.kill_point(self.last_events)
        self.cycles += 1
        if self.cycles % 25 == 0:
            print("... %d kills, %d checks failed, %.0f s" % (
                self.cycles, self.checks_failed, time.monotonic() - self.t0))
            sys.stdout.flush()
        return self.after_kill(kind, label, kill, point, dl_before, run_before, was)

    def after_kill(self, kind, label, kill, point, dl_before, run_before, was):
        what = kill[0] if kill else "idle"
        name = {"step": point, "release": "release server: download " + str(kill[1]),
                "admin": "proxy admin API: " + str(kill[1]), "random": "random"}.get(what, what)
        self.kills[name if what != "random" else "random moment"] += 1
        if what == "random":
            self.random_points[point] += 1
        killed_log = self.svc.log()
        main_step = 0
        # Every third kill until the shard's share is done: a shard of few kills gets its
        # share too.
        if args.recovery_kills > self.recovery_done and self.cycles % 3 == 0 \
                and self.main_steps:
            main_step = random.randint(1, self.main_steps)
        if main_step:
            self.recovery_done += 1
            self.svc.start(main_step)
            if self.svc.wait_port():
                # The armed step lay beyond this start-up's steps: killed once it is up.
                self.svc.kill()
                self.kills["start-up after a kill: its port open"] += 1
            else:
                self.svc.dead()
                lines = self.shim_lines()
                i = lines.index("KILL") if "KILL" in lines else 0
                self.kills["start-up after a kill: " + (describe(lines[i - 1]) if i else "?")] += 1
        self.svc.start()
        where = "%s, killed at %s%s" % (label, name if what != "random" else "random moment: " + point,
                                        ", again at start-up step %d" % main_step if main_step else "")
        if not self.svc.wait_port():
            self.fail(where, "the service starts again after the kill", killed_log + "\n--- restart:\n" + self.svc.log())
            self.svc.kill()
            return "killed"
        main = [l for l in self.shim_lines() if l.startswith("main ")]
        self.main_steps = len(main)
        bad = check_host(dl_before, run_before)
        now = active_release()
        self.outcomes["old release serving" if now == was else "new release serving"] += 1
        self.record(not bad, where, "; ".join(bad), killed_log + "\n--- restart:\n" + self.svc.log())
        return "killed"

    def step_kills(self, kind):
        """Kills changes of the kind at every worker step in turn, until one runs through
        without reaching its armed step. A poll that repeats the one before it is skipped, as
        the last whole change of the kind had them; when a killed change shows that a skipped
        step was not such a repeat in its own run, that step is killed next."""
        if self.change(kind, None, "a whole change for its steps") != "done":
            return
        prev, step = 0, 1
        armed = set()
        for _ in range(400):
            r = self.change(kind, ("step", step))
            armed.add(step)
            if r == "failed":
                return
            rep = repeats(self.last_events)
            if r == "killed":
                upto = step
            else:
                upto = 1 + max([e[1] for e in self.last_events if e and e[0] == "worker"] or [0])
            missed = [k for k in range(prev + 1, upto) if k not in rep]
            if missed:
                step = missed[0]
                continue
            if r != "killed":
                self.polls_skipped += len(set(range(1, upto)) - armed)
                return
            prev = step
            ahead = repeats(self.runs.get(kind, []))
            step += 1
            while step in ahead:
                step += 1

    def random_moment(self, kind):
        """Seconds after a change is requested, drawn over its timeline without the stretches
        between two equal polls (the watch after the switch, the readiness polls): the host
        stands still there, and the steps around them are where it changes."""
        gaps = self.timelines.get(kind) or [(0.0, self.durations.get(kind, 0.5))]
        u = random.uniform(0, sum(length for _, length in gaps))
        for start, length in gaps:
            if u <= length:
                return start + u
            u -= length
        return gaps[-1][0] + gaps[-1][1]

    def record(self, ok, where, what, log=""):
        if ok:
            self.checks_passed += 1
        else:
            self.fail(where, what, log)

    # --- phases ---------------------------------------------------------------------------

    def first_start(self):
        self.svc.start()
        if not self.svc.wait_port():
            self.fail("fresh host", "the service starts", self.svc.log())
            return False
        bad = check_host(set(listdir(args.dl_dir)))
        if active_release() != "latest":
            bad.append("a fresh host installs the latest release: it holds %s" % active_release())
        self.record(not bad, "fresh host", "; ".join(bad), self.svc.log())
        return not bad

    def sequence(self):
        """1.3.0 -> 1.2.0 -> 1.2.0 -> rollback serves 1.3.0, nothing killed."""
        for v in ("1.3.0", "1.2.0", "1.2.0"):
            self.simple("/belvane/quorbin/update?version=" + v, v)
        self.simple("/belvane/quorbin/rollback", "1.3.0")
        prev = previous_release()
        self.record(prev == "1.2.0", "sequence", "the rollback kept 1.2.0 as the previous file: %s" % prev)

    def simple(self, path, expect):
        dl_before = set(listdir(args.dl_dir))
        try:
            code, body = call("POST", path)
            task = json.loads(body)["task_id"]
            deadline = time.monotonic() + TASK_LIMIT
            st = "running"
            while st == "running" and time.monotonic() < deadline:
                time.sleep(0.01)
                st = json.loads(call("GET", "/belvane/task_status?task_id=" + task)[1])["task_status"]
        except (OSError, ValueError, KeyError, http.client.HTTPException) as e:
            st = "no task: %r" % e
        bad = [] if st == "success" else ["the change succeeds: %s" % st]
        bad += check_host(dl_before)
        if active_release() != expect:
            bad.append("serves %s: it serves %s" % (expect, active_release()))
        self.record(not bad, "sequence %s" % path, "; ".join(bad), self.svc.log())


def shim_events():
    """The step log as (THREAD, N, T, TEXT), None for "KILL"; the proxy's PATCHes have the
    thread "proxy"."""
    out = []
    for line in (read(args.shim_log) or "").splitlines():
        if line == "KILL":
            out.append(None)
            continue
        parts = line.split(" ", 3)
        if len(parts) == 4:
            try:
                out.append((parts[0], int(parts[1]), float(parts[2]), parts[3]))
            except ValueError:
                pass
    return out


def timeline(events, started, elapsed):
    """A whole change as (START, LENGTH) stretches, in seconds after it was requested: the
    stretches between its worker's steps and the proxy's PATCHes, without those that end at a
    repeated poll."""
    rep = repeats(events)
    points = [(0.0, False)]
    for e in events:
        if e is not None and e[0] != "main":
            points.append((max(0.0, e[2] - started), e[0] == "worker" and e[1] in rep))
    points.append((max(elapsed, points[-1][0]), False))
    return [(a, b - a) for (a, _), (b, dropped) in zip(points, points[1:]) if not dropped and b > a]


def is_poll(text):
    return text.startswith("exec ") and " inspect " in text


def repeats(events):
    """The worker steps that repeat the step just before them: the same poll (a read of the
    host, `docker inspect`) with nothing else the worker or the proxy did in between. A kill at
    one of them finds the host as a kill at the first of the run does."""
    out = set()
    prev = None
    for e in events:
        if e is None:
            continue
        if e[0] == "worker" and prev is not None and prev[0] == "worker" and is_poll(e[3]) \
                and e[3] == prev[3]:
            out.add(e[1])
        if e[0] != "main":
            prev = e
    return out


def describe(line):
    """A kill point from a shim line: the step without its number, paths shortened."""
    parts = line.split(" ", 2)
    if len(parts) < 3:
        return line
    thread, what = parts[0], parts[2]
    for d in (args.run_dir + "/", args.dl_dir + "/", args.fakes + "/bin/"):
        what = what.replace(d, "")
    what = re.sub(r"quorbin-(?!rollback\.)[^ /]+\.yaml", "quorbin-VERSION.yaml", what)
    if what.startswith("exec "):
        words = what.split()
        # The command and its subcommand: "docker-compose ... up", "docker inspect --format X".
        sub = [w for w in words[1:] if w in ("up", "down", "ps", "inspect", "pull")]
        fmt = ""
        if "inspect" in words:
            fmt = " (label)" if "com.docker.compose.project" in what else " (state)"
        files = [w for w in words if w.endswith(".yaml")]
        what = "exec %s %s%s%s" % (words[1] if len(words) > 1 else "?", sub[0] if sub else "",
                                   " " + files[0] if files else "", fmt)
    return "%s: %s" % (thread, what)


def main():
    global args
    p = campaign.parser()
    p.add_argument("--shim", required=True)
    p.add_argument("--random", type=int, default=200)
    p.add_argument("--recovery-kills", type=int, default=40)
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--kinds", default="update-new,update-same,update-latest,rollback,update-broken",
                   help="the kinds of change whose every step is killed")
    p.add_argument("--no-sequence", action="store_true",
                   help="leave out the sequence of changes nothing kills")
    p.add_argument("--shard", default="1/1",
                   help="I/N: this shard of a campaign split N ways; its seed is the seed plus I")
    args = p.parse_args()
    args.shim_log = os.path.join(args.work, "steps.log")
    args.arm = os.path.join(args.work, "arm")
    try:
        shard, shards = (int(x) for x in args.shard.split("/"))
        if not 1 <= shard <= shards:
            raise ValueError
    except ValueError:
        p.error("--shard takes I/N with 1 <= I <= N")
    base = args.seed if args.seed is not None else int(time.time())
    # One seed for the whole campaign; each shard draws its own moments from it.
    random.seed(base + shard if shards > 1 else base)
    print("crash campaign: seed %d, shard %d/%d (CRASH_SEED=%d repeats the random moments)"
          % (base, shard, shards, base))

    campaign.stateful_fakes(args.fakes)
    start_standins()
    t0 = time.monotonic()
    c = Campaign()
    if not c.first_start():
        report(c, t0)
        return 1
    if not args.no_sequence:
        c.sequence()

    kinds = [k for k in args.kinds.split(",") if k]
    # Every worker step of each kind, until the change runs through without reaching it.
    for kind in kinds:
        c.step_kills(kind)
    # The stand-ins' moments.
    for kind in [k for k in ("update-new", "update-latest", "update-same", "rollback") if k in kinds]:
        if kind != "rollback":
            c.change(kind, ("release", "arrive"))
            c.change(kind, ("release", "partial"))
        c.change(kind, ("admin", "patch"))
        c.change(kind, ("admin", "drain"))
    # Random moments of the whole mix.
    mix = ["update-new", "update-new", "update-same", "update-latest", "rollback", "rollback",
           "update-broken"]
    if args.random:
        # A shard of random moments only: each kind's timeline from a whole change of its own.
        for kind in sorted(set(mix) - set(c.timelines)):
            c.change(kind, None, "a whole change for its timeline")
    for _ in range(args.random):
        kind = random.choice(mix)
        c.change(kind, ("random", c.random_moment(kind)))
    c.svc.kill()
    return report(c, t0)


def report(c, t0):
    print("")
    print("kills by moment:")
    for name, n in sorted(c.kills.items()):
        if n:
            print("  %5d  %s" % (n, name))
    if c.random_points:
        print("random moments landed (last step before the kill):")
        for name, n in sorted(c.random_points.items(), key=lambda x: -x[1]):
            print("  %5d  %s" % (n, name))
    missed = ["%s (%d)" % (k, n) for k, n in sorted(c.unreached.items()) if k != "step"]
    if missed:
        print("armed moments a change never came to: %s" % ", ".join(missed))
    total = sum(c.kills.values())
    print("after the kills: %s" % ", ".join("%d %s" % (n, k) for k, n in sorted(c.outcomes.items())))
    print("worker steps of a whole change: %s; repeated polls not armed: %d" % (", ".join(
        "%s %d" % (k, n) for k, n in sorted(c.steps.items())), c.polls_skipped))
    print("random moments drawn over (of a whole change): %s" % ", ".join(
        "%s %.2f s (%.2f s)" % (k, sum(n for _, n in g), c.durations.get(k, 0))
        for k, g in sorted(c.timelines.items())))
    print("%d kills, %d restarts, %d checks passed, %d failed, %.1f s"
          % (total, c.svc.starts, c.checks_passed, c.checks_failed, time.monotonic() - t0))
    if c.failures:
        print("failures:")
        for f in c.failures[:50]:
            print(f.split("\n", 1)[0])
    return 1 if c.checks_failed or c.checks_passed == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
