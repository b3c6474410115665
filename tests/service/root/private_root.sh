# A private root for the real binary: fresh PID, mount and network namespaces with tmpfs on
# "/data" and "/run" (sandbox/lib/holder-init.sh), so nothing touches the machine's own
# "/data", "/run/config" or port 8088. Sourced by the start-up tests and the memory benchmark.
# shellcheck shell=bash
#
# Needs `repo` (this repository), `bin` (the binary) and `work` (a scratch directory, first on
# the root's PATH), and `fakes` (the belvane_fakes command) for the fakes. Sets `holder`, the
# root's init, and `state`, the root's state directory.
# ROOT_PASS names variables in_root passes on to the command (empty when unset).

root_top=/${repo#/}
root_top=${root_top#/}
root_top=${root_top%%/*}
root_bin_top=${bin#/}
root_bin_top=${root_bin_top%%/*}
holder=""
ROOT_PASS=()

stop_holder() {
  if [ -n "$holder" ] && [ -d "/proc/$holder" ]; then
    kill -KILL "$holder" 2>/dev/null || true
    for _ in $(seq 100); do
      [ -d "/proc/$holder" ] || break
      sleep 0.05
    done
  fi
  holder=""
}

# Starts a fresh root whose state is $work/NAME. Files the caller already put in its "etc"
# (hosts, resolv.conf, ca-certificates.crt) are kept; the machine's own fill the rest.
start_root() {
  state=$work/$1
  mkdir -p "$state/etc"
  local f launcher
  for f in /etc/hosts /etc/resolv.conf /etc/ssl/certs/ca-certificates.crt; do
    [ -e "$state/etc/${f##*/}" ] || cp "$f" "$state/etc/"
  done
  unshare --mount --net --pid --fork --propagation private \
    bash "$repo/sandbox/lib/holder-init.sh" "$state" "$root_top" "$root_bin_top" \
    >"$state/holder.log" 2>&1 &
  launcher=$!
  holder=""
  for _ in $(seq 200); do
    holder=$(awk '{print $1}' "/proc/$launcher/task/$launcher/children" 2>/dev/null || true)
    if [ -n "$holder" ] && [ "$(readlink "/proc/$holder/root")" = "$state/root" ]; then
      return 0
    fi
    sleep 0.05
  done
  holder=""
  echo "private root did not come up:"
  cat "$state/holder.log"
  return 1
}

# Runs a command inside the current root.
in_root() {
  local pass=() v
  for v in "${ROOT_PASS[@]}"; do pass+=("$v=${!v:-}"); done
  nsenter -t "$holder" -m -n -p -r -w -- env -i PATH="$work:/usr/sbin:/usr/bin:/sbin:/bin" \
    STATE="$state" TZ=UTC "${pass[@]}" "$@"
}

# Waits (at most 10 s) until something inside the root listens on 127.0.0.1:PORT.
wait_port() {
  for _ in $(seq 100); do
    in_root bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# The fake docker-compose and docker of the tests (tests/support/fake_compose.hpp says what
# their control files do) first on the root's PATH, their control directory `fakes_ctl`
# emptied, with an empty event log. Left alone, they let every update succeed: "ps" prints an
# ID of the file's own, and every container is running, at 127.0.0.1 on the proxy's network.
install_fakes() {
  fakes_ctl=$work/fakes/ctl
  "$fakes" "$work/fakes" || return 1
  ln -sf "$work/fakes/bin/docker-compose" "$work/fakes/bin/docker" "$work/"
}

# The fakes, and $work/port.py (run it in the root) to play the containers' application: a
# connection that only checks the port is closed, a request is answered 200.
write_update_fakes() {
  install_fakes || return 1
  cat >"$work/port.py" <<'PY'
import socket
s = socket.create_server(("127.0.0.1", 8080), backlog=128)
while True:
    c = s.accept()[0]
    c.settimeout(2)
    head = b""
    try:
        while b"\r\n\r\n" not in head and len(head) < 8192:
            got = c.recv(1024)
            if not got:
                break
            head += got
        if b"\r\n\r\n" in head:
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
    except OSError:
        pass
    c.close()
PY
}

# A stand-in for the proxy's admin API on 127.0.0.1:2019: answers every PATCH with 200 and,
# given a file, appends "PATH BODY" to it; the upstream list is always empty, and its load
# balancing selects the first upstream.
write_admin_standin() {
  cat >"$work/admin.py" <<'PY'
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        body = b""
        if self.path == "/reverse_proxy/upstreams":
            body = b"[]"
        elif self.path.endswith("/load_balancing"):
            body = b'{"selection_policy":{"policy":"first"}}'
        self.send_response(200 if body else 404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_PATCH(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if len(sys.argv) > 1:
            with open(sys.argv[1], "ab") as f:
                f.write(self.path.encode() + b" " + body + b"\n")
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", 2019), H).serve_forever()
PY
}

# An HTTPS release server for the build's release host (RELEASE_HOST, default the build's
# own default) on 127.0.0.1:443, with a CA of its own: $work/release.py, its certificate, and
# the root's hosts file and CA bundle in $work/NAME/etc for the next start_root NAME. Any path
# answers a small compose file naming it, except a version starting with "missing-" (404).
# Run it in the root with: python3 "$work/release.py" "$work/srv.crt" "$work/srv.key".
write_release_standin() {
  local host=${RELEASE_HOST:-releases.belvane.invalid} etc=$work/$1/etc
  cat >"$work/release.py" <<'PY'
import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if "/missing-" in self.path:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = ("name: stack\n# " + self.path + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 443), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.serve_forever()
PY
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=belvane-test-ca \
    -keyout "$work/ca.key" -out "$work/ca.crt" 2>/dev/null || return 1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$host" -keyout "$work/srv.key" \
    -out "$work/srv.csr" 2>/dev/null || return 1
  printf 'subjectAltName=DNS:%s\n' "$host" >"$work/ext"
  openssl x509 -req -in "$work/srv.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" \
    -CAcreateserial -days 2 -extfile "$work/ext" -out "$work/srv.crt" 2>/dev/null || return 1
  mkdir -p "$etc"
  cp /etc/resolv.conf "$etc/"
  { cat /etc/hosts; echo "127.0.0.1 $host"; } >"$etc/hosts"
  # The system's store with the test CA added, so that the store loaded has its usual size.
  cat /etc/ssl/certs/ca-certificates.crt "$work/ca.crt" >"$etc/ca-certificates.crt"
}

# A PASS or FAIL line for one check, counted in $passed and $failed.
check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "PASS $what"
  else
    failed=$((failed + 1))
    echo "FAIL $what"
  fi
}
