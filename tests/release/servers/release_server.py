#!/usr/bin/env python3
"""HTTPS release server for the download tests.

Prints its port on the first line of standard output, then serves GET:
  /ok/NAME               200, body "release file /ok/NAME\n"
  /status/CODE           that status (reason from ?reason=, else the standard one), body
                         "error page\n", or ?size=N bytes streamed
  /redirect?to=PATH      302 to PATH (with a body of its own that must not be stored)
  /loop                  302 to itself
  /big?size=N            200 with N pattern bytes streamed in 1 MiB pieces
Each request path is appended to the log file before the reply is sent.
With --stall it accepts TCP connections and never says a word, so no TLS handshake ends.
"""
import argparse
import http.server
import socket
import ssl
import time
import urllib.parse

PATTERN = bytes(range(256)) * 4096  # 1 MiB


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(self.server.log_path, "a") as log:
            log.write(self.path + "\n")
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        path = url.path
        try:
            if path.startswith("/ok/"):
                self.reply(200, None, ("release file " + path + "\n").encode())
            elif path.startswith("/status/"):
                code = int(path.split("/")[2])
                reason = query.get("reason", [None])[0]
                size = int(query.get("size", ["0"])[0])
                if size:
                    self.stream(code, reason, size)
                else:
                    self.reply(code, reason, b"error page\n")
            elif path == "/loop":
                self.redirect("/loop")
            elif path == "/redirect":
                self.redirect(query["to"][0])
            elif path == "/big":
                self.stream(200, None, int(query["size"][0]))
            else:
                self.reply(404, None, b"404 page not found\n")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    def reply(self, code, reason, body):
        self.send_response(code, reason)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def redirect(self, location):
        body = b"redirect body, never stored\n"
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def stream(self, code, reason, size):
        self.send_response(code, reason)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        while size > 0:
            piece = PATTERN[: min(size, len(PATTERN))]
            self.wfile.write(piece)
            size -= len(piece)


def stall():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    held = []
    while True:
        conn, _ = listener.accept()
        held.append(conn)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--log")
    parser.add_argument("--stall", action="store_true")
    args = parser.parse_args()
    if args.stall:
        stall()
        return
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    httpd.log_path = args.log
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    print(httpd.server_address[1], flush=True)
    httpd.serve_forever()


if __name__ == "__main__":
    main()
