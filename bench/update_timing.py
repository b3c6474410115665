#!/usr/bin/env python3
"""Timing helpers of bench/update.sh, run inside the host in a box.

  update VERSION           start the update through the control API and poll its task every
                           20 ms; print {"version", "status", "error", "t0", "t1"} (Unix time)
  split LOG T0 T1          the update's steps from the service log lines between T0 and T1
  floor URL DLFILE OLDFILE the prescribed commands alone, by hand: download, up, ps -q of the
                           new file, the time the new container needs to accept connections,
                           the PATCH, down of the old file; print each step's seconds
  slow URL SECONDS OUT STOP  a slow request started every 0.5 s until the file STOP
                           appears; write how many were answered whole and how many were cut
"""

import datetime
import json
import os
import socket
import subprocess
import sys
import threading
import time
import urllib.request

API = "http://127.0.0.1:8088"


def call(method, path):
    req = urllib.request.Request(API + path, method=method)
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())


def update(version):
    t0 = time.time()
    task = call("POST", "/belvane/quorbin/update?version=" + version)["task_id"]
    deadline = t0 + 300
    while True:
        st = call("GET", "/belvane/task_status?task_id=" + task)
        if st.get("task_status") != "running" or time.time() > deadline:
            break
        time.sleep(0.02)
    t1 = time.time()
    call("POST", "/belvane/task_ack?task_id=" + task)
    print(json.dumps({"version": version, "status": st.get("task_status"),
                      "error": st.get("task_error", ""), "t0": t0, "t1": t1}))


def stamp(line):
    # "[belvane] 2026/12/17 14:15:38.052993 message"
    parts = line.split(" ", 3)
    if len(parts) < 4 or parts[0] != "[belvane]":
        return None, None
    t = datetime.datetime.strptime(parts[1] + " " + parts[2], "%Y/%m/%d %H:%M:%S.%f")
    return t.replace(tzinfo=datetime.timezone.utc).timestamp(), parts[3]


# The window the old stack stays up for after the switch: part of an update by design.
WATCH_WINDOW = float(os.environ.get("BELVANE_WATCH_WINDOW", "5"))


def split(log, t0, t1):
    t0, t1 = float(t0), float(t1)
    marks = {}
    for line in open(log, errors="replace"):
        t, msg = stamp(line.rstrip("\n"))
        if t is None or t < t0 - 0.01 or t > t1 + 0.01:
            continue
        if msg.startswith("Downloading compose file"):
            marks.setdefault("download", t)
        elif msg.startswith("exec: docker inspect") and "com.docker.compose.project" in msg:
            # Before `up` the old container's project; after it the new one's.
            marks.setdefault("label_new" if "up" in marks else "old", t)
        elif msg.startswith("exec: docker-compose") and " up " in msg and "/dl/" in msg:
            marks.setdefault("up", t)
        elif msg.startswith("exec: docker-compose") and " ps " in msg and "/dl/" in msg:
            marks.setdefault("ps_new", t)
        elif msg.startswith("exec: docker-compose") and " ps " in msg and "/run/" in msg:
            marks.setdefault("old", t)
        elif msg.startswith("exec: docker inspect") and '"State":' in msg:
            marks.setdefault("ready", t)  # the first readiness inspect; the watch's come later
        elif msg.startswith("Routing the proxy to"):
            marks.setdefault("switch", t)
        elif (msg.startswith("exec: docker-compose") and " down" in msg and "/run/" in msg) or \
                msg.startswith("exec: docker rm -f"):
            marks.setdefault("down", t)
        elif msg.startswith("Installing "):
            marks.setdefault("install", t)
    seen = sorted(marks, key=marks.get)
    out = {"wall": t1 - t0, "before_download": marks.get(seen[0], t1) - t0 if seen else 0}
    for i, k in enumerate(seen):
        end = marks[seen[i + 1]] if i + 1 < len(seen) else t1
        out[k] = end - marks[k]
    # Beyond the prescribed commands, the release's own start-up (readiness) and the watch.
    prescribed = sum(out.get(k, 0) for k in ("download", "up", "ps_new", "ready", "down"))
    out["beyond"] = out["wall"] - prescribed - min(WATCH_WINDOW, out.get("switch", 0))
    print(json.dumps(out))


def timed(argv):
    t = time.time()
    subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return time.time() - t


def floor(url, dlfile, oldfile):
    out = {}
    out["download"] = timed(["curl", "-sf", "-o", dlfile, url])
    out["up"] = timed(["docker-compose", "-f", dlfile, "up", "-d", "--force-recreate",
                       "--remove-orphans"])
    t = time.time()
    cid = subprocess.run(["docker-compose", "-f", dlfile, "ps", "-q", "quorbin"], check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode()[:12]
    out["ps_new"] = time.time() - t
    ip = subprocess.run(["docker", "inspect", "--format",
                         "{{(index .NetworkSettings.Networks \"edge\").IPAddress}}", cid],
                        check=True, stdout=subprocess.PIPE).stdout.decode().strip()
    t = time.time()
    while time.time() - t < 60:
        try:
            socket.create_connection((ip, 8080), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)
    out["app_accepts"] = time.time() - t
    body = json.dumps([{"dial": cid + ":8080"}]).encode()
    dial = sys.argv[5]
    req = urllib.request.Request(dial[: -len("/0/dial")], data=body, method="PATCH",
                                 headers={"Content-Type": "application/json"})
    t = time.time()
    urllib.request.urlopen(req, timeout=30).read()
    out["patch"] = time.time() - t
    out["down"] = timed(["docker-compose", "-f", oldfile, "down"])
    print(json.dumps(out))


def slow(url, seconds, out, stop_file):
    """A slow request started every 0.5 s until stop_file appears (at most 600)."""
    res = {"whole": 0, "cut": 0, "reasons": []}
    lock = threading.Lock()

    def one():
        why = ""
        try:
            with urllib.request.urlopen(url + "?" + seconds, timeout=60) as r:
                body = r.read().decode().strip()
                if r.status != 200 or not body.endswith("slow"):
                    why = "%d %s" % (r.status, body[:60])
        except OSError as e:
            why = repr(e)[:80]
        with lock:
            res["cut" if why else "whole"] += 1
            if why and len(res["reasons"]) < 5:
                res["reasons"].append(why)

    threads = []
    while not os.path.exists(stop_file) and len(threads) < 600:
        t = threading.Thread(target=one)
        t.start()
        threads.append(t)
        time.sleep(0.5)
    for t in threads:
        t.join()
    json.dump(res, open(out, "w"))


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    {"update": update, "split": split, "floor": lambda *a: floor(*a[:3]), "slow": slow}[cmd](*args)
