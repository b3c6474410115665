# A private root for the real binary: fresh PID, mount and network namespaces with tmpfs on
# "/data" and "/run" (sandbox/lib/holder-init.sh), so nothing touches the machine's own
# "/data", "/run/config" or port 8088. Sourced by the start-up tests and the memory benchmark.
# shellcheck shell=bash
#
# Needs `repo` (this repository), `bin` (the binary) and `work` (a scratch directory, first on
# the root's PATH). Sets `holder`, the root's init, and `state`, the root's state directory.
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

# A stand-in for the proxy's admin API on 127.0.0.1:2019: answers every PATCH with 200 and,
# given a file, appends "PATH BODY" to it.
write_admin_standin() {
  cat >"$work/admin.py" <<'PY'
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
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
http.server.HTTPServer(("127.0.0.1", 2019), H).serve_forever()
PY
}
