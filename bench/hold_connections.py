#!/usr/bin/env python3
"""Opens N keep-alive connections to 127.0.0.1:PORT, sends one GET of PATH on each and reads
its reply, then prints "ready" and holds them all open until its standard input closes or
HOLD seconds pass.

Usage: hold_connections.py PORT N PATH HOLD
"""
import resource
import select
import socket
import sys


def main():
    port, count, path, hold = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    request = ("GET %s HTTP/1.1\r\nHost: bench\r\n\r\n" % path).encode()
    conns = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        conns.append(s)
    for s in conns:
        s.sendall(request)
    for s in conns:
        reply = b""
        while b"\r\n\r\nok" not in reply:
            chunk = s.recv(4096)
            if not chunk:
                sys.exit("connection closed early")
            reply += chunk
    print("ready", flush=True)
    select.select([sys.stdin], [], [], hold)
    for s in conns:
        s.close()


if __name__ == "__main__":
    main()
