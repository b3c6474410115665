# A directory over HTTPS on 127.0.0.1: the release server of the boxes whose PID 1 is systemd
# (scripts/unit-check.sh, tests/e2e/systemd.sh).
#   python3 https_files.py PORT DIRECTORY CERTIFICATE KEY
import functools
import http.server
import ssl
import sys

port, root, crt, key = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)
srv = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(crt, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.serve_forever()
