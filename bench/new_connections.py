#!/usr/bin/env python3
"""Times COUNT requests of PATH, each on a new connection to 127.0.0.1:PORT, one after another:
from connect to the whole reply. Prints "p50 p99 max" in microseconds, or "failed N" when a
request failed (every wait is bounded by a 10 s timeout).

Usage: new_connections.py PORT PATH COUNT
"""
import socket
import sys
import time


def main():
    port, path, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    request = ("GET %s HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n" % path).encode()
    times, failed = [], 0
    for _ in range(count):
        start = time.perf_counter()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(request)
                reply = b""
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    reply += chunk
            if not reply.startswith(b"HTTP/1.1 200"):
                failed += 1
        except OSError:
            failed += 1
        times.append((time.perf_counter() - start) * 1e6)
    if failed:
        print("failed", failed)
        return
    times.sort()
    print(int(times[len(times) // 2]), int(times[int(len(times) * 0.99) - 1]), int(times[-1]))


if __name__ == "__main__":
    main()
