#!/usr/bin/env python3
"""Stand-in for the proxy's admin API, and a recording HTTP proxy.

Prints its port on the first line of standard output. A PATCH of /status/CODE[/REASON] is
answered with that status (REASON percent-decoded, else the standard one) and a short JSON body.
Every request, a CONNECT or an absolute-URL GET sent to it as a proxy included, is written to
DIR/N.req as "METHOD TARGET", the header lines, an empty line and the body; CONNECT and GET get
502.
"""
import http.server
import itertools
import os
import sys
import urllib.parse

counter = itertools.count(1)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body):
        head = f"{self.command} {self.path}\n"
        head += "".join(f"{k}: {v}\n" for k, v in self.headers.items())
        path = os.path.join(sys.argv[1], f"{next(counter)}.req")
        with open(path + ".part", "wb") as f:
            f.write(head.encode("latin-1") + b"\n" + body)
        os.rename(path + ".part", path)

    def do_PATCH(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.record(body)
        parts = self.path.split("/")
        code = int(parts[2])
        reason = urllib.parse.unquote(parts[3]) if len(parts) > 3 else None
        self.send_response(code, reason)
        if code != 204:
            reply = b'{"error":"rejected by the test server"}\n' if code >= 300 else b""
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)
        else:
            self.end_headers()

    def refuse(self):
        self.record(b"")
        self.send_response(502, "No Upstream Here")
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_CONNECT = refuse
    do_GET = refuse


def main():
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    print(httpd.server_address[1], flush=True)
    httpd.serve_forever()


if __name__ == "__main__":
    main()
