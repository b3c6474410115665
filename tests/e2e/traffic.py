#!/usr/bin/env python3
"""Continuous traffic through the sandbox's proxy, bounded in count and time.

Sends GET requests to URL from a few threads, each on a new connection, until the stop file
appears, the time limit passes or the request limit is reached, whichever comes first. Writes
a JSON summary: requests, failures (with the first few reasons), answers counted by body text,
the order in which distinct answers were first and last seen, and the longest request.
"""

import argparse
import http.client
import json
import os
import threading
import time
import urllib.parse


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", default="http://127.0.0.1:80/")
    parser.add_argument("--stop-file", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--max-seconds", type=float, default=240)
    parser.add_argument("--max-requests", type=int, default=200000)
    parser.add_argument("--timeout", type=float, default=15)
    parser.add_argument("--pause", type=float, default=0.01,
                        help="seconds each thread waits between requests")
    args = parser.parse_args()

    url = urllib.parse.urlsplit(args.url)
    lock = threading.Lock()
    state = {
        "requests": 0,
        "failures": 0,
        "reasons": [],
        "answers": {},
        "sequence": [],  # [answer, first request number, last request number]
        "slowest_ms": 0.0,
    }
    started = time.monotonic()
    deadline = started + args.max_seconds

    def record(ok, text, elapsed_ms):
        with lock:
            state["requests"] += 1
            n = state["requests"]
            state["slowest_ms"] = max(state["slowest_ms"], elapsed_ms)
            if not ok:
                state["failures"] += 1
                if len(state["reasons"]) < 10:
                    state["reasons"].append(f"request {n}: {text}")
                return
            state["answers"][text] = state["answers"].get(text, 0) + 1
            seq = state["sequence"]
            if seq and seq[-1][0] == text:
                seq[-1][2] = n
            else:
                seq.append([text, n, n])

    def worker():
        while True:
            with lock:
                if state["requests"] >= args.max_requests:
                    return
            if time.monotonic() >= deadline or os.path.exists(args.stop_file):
                return
            t0 = time.monotonic()
            try:
                conn = http.client.HTTPConnection(url.hostname, url.port or 80,
                                                  timeout=args.timeout)
                conn.request("GET", url.path or "/", headers={"Connection": "close"})
                resp = conn.getresponse()
                body = resp.read().decode("utf-8", "replace").strip()
                conn.close()
                elapsed = (time.monotonic() - t0) * 1000
                if resp.status == 200:
                    record(True, body, elapsed)
                else:
                    record(False, f"status {resp.status} {body[:80]!r}", elapsed)
            except Exception as e:  # every failed request counts, whatever the cause
                record(False, f"{type(e).__name__}: {e}", (time.monotonic() - t0) * 1000)
            time.sleep(args.pause)

    threads = [threading.Thread(target=worker) for _ in range(args.threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    state["seconds"] = round(time.monotonic() - started, 2)
    state["stopped_by"] = ("stop file" if os.path.exists(args.stop_file) else
                           "request limit" if state["requests"] >= args.max_requests else
                           "time limit")
    state["slowest_ms"] = round(state["slowest_ms"], 1)
    with open(args.out + ".new", "w") as f:
        json.dump(state, f, indent=1)
    os.replace(args.out + ".new", args.out)


if __name__ == "__main__":
    main()
