#!/usr/bin/env bash
# The package under a real systemd: a box whose PID 1 is systemd (sandbox/lib/systemd-box.sh),
# the package installed there with dpkg as on an operator's host, and the unit driven with
# systemctl:
#   scripts/unit-check.sh BUILD_DIR DEB
# Unit level: the service's docker-compose and docker are the tests' fakes (tests/support,
# first on the unit's PATH through a drop-in), docker.service is a stand-in unit, and the
# proxy's admin API a stand-in on its loopback address. The release server is real HTTPS (a
# test CA) serving sandbox/releases; the package's compose wrapper with the distribution's
# docker-compose, and docker, run at every start (ExecStartPre=, under the unit's sandboxing)
# against a stand-in for the engine's API on /run/docker.sock. It checks:
# - dpkg -i starts the service and returns with its port open (Type=notify), the start-up
#   having downloaded the stacks over HTTPS, brought them up, copied the key file and handed
#   it to its owner, and routed the proxy;
# - systemctl status names the start-up's step while it runs, and the port stays closed;
# - a SIGKILL of the main process is followed by systemd's restart and a service that serves;
# - systemd-analyze security: printed, and the check fails above BELVANE_EXPOSURE_MAX (5.0);
#   the sandboxing in force in the running process;
# - an upgrade (the same package again, and a later one) keeps the running process and its
#   old binary;
# - the access drop-in of the guide (IPAddressDeny=/IPAddressAllow=), applied by a
#   daemon-reload without a restart: loopback and the management network served, another
#   address refused; the next start runs the new binary, the drop-in still in force;
# - systemctl stop, the journal, dpkg -r.
# Needs root, systemd-container, and BUILD_DIR's belvane_fakes (built here).
set -euo pipefail
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
cd "$(dirname "$0")/.."
repo=$PWD
build=$(realpath "${1:?usage: scripts/unit-check.sh BUILD_DIR DEB}")
deb=$(realpath "${2:?usage: scripts/unit-check.sh BUILD_DIR DEB}")
exposure_max=${BELVANE_EXPOSURE_MAX:-5.0}
unit=belvane.service

fail() {
  echo "unit-check: $*" >&2
  if [ -n "${box_leader:-}" ]; then
    echo "--- systemctl status $unit; journalctl -u $unit (last 40 lines)" >&2
    box_run systemctl status --no-pager "$unit" >&2 || true
    box_run journalctl -u "$unit" --no-pager -n 40 >&2 || true
  fi
  exit 1
}

command -v systemd-nspawn >/dev/null ||
  fail "systemd-nspawn is missing: run scripts/install-deps.sh (package systemd-container)"
# shellcheck source=sandbox/lib/settings.sh
source "$repo/sandbox/lib/settings.sh"
load_settings "$build/belvane-settings.env" || fail "the build's settings"
cmake --build "$build" --target belvane_fakes >/dev/null || fail "could not build belvane_fakes"

work=$(mktemp -d /var/tmp/belvane-unit.XXXXXX)
# The same directory inside the box, away from the /tmp and /var/tmp that PrivateTmp= hides.
bw=/belvane-check
# shellcheck source=sandbox/lib/systemd-box.sh
source "$repo/sandbox/lib/systemd-box.sh"
cleanup() {
  box_stop
  rm -rf "$work"
}
trap cleanup EXIT

# --- prepared outside the box -------------------------------------------------------------
version=$(dpkg-deb -f "$deb" Version)
next=$version+next
dpkg-deb -R "$deb" "$work/next"
sed -i "s/^Version: .*/Version: $next/" "$work/next/DEBIAN/control"
dpkg-deb -b "$work/next" "$work/belvane_next.deb" >/dev/null
rm -rf "$work/next"

cp "$deb" "$work/belvane.deb"
"$build/tests/support/belvane_fakes" "$work/fakes"
fakes_ctl=$work/fakes/ctl
# The application's container, as "ps -q" names it.
echo 0123456789abcdef0123 >"$fakes_ctl/out-ps"
mkdir "$work/tree"
cp -r "$repo/sandbox/releases/dist" "$work/tree/"

release_host=${BELVANE_RELEASE_HOST%%:*}
release_port=443
[ "$release_host" = "$BELVANE_RELEASE_HOST" ] || release_port=${BELVANE_RELEASE_HOST##*:}
# shellcheck source=sandbox/lib/test-pki.sh
source "$repo/sandbox/lib/test-pki.sh"
make_test_pki "$work" "$release_host" belvane-unit-check-ca || fail "the release server's certificate"

# The release server: the release tree over HTTPS.
cp "$repo/sandbox/lib/https_files.py" "$work/release.py"

# The proxy's admin API: every PATCH answered 200 and recorded as "PATH BODY"; the route's
# upstream list empty, its load balancing the first upstream.
cat >"$work/admin.py" <<'PY'
import http.server, sys
host, port = sys.argv[1].rsplit(":", 1)
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        body = b""
        if self.path.endswith("/upstreams"):
            body = b"[]"
        elif self.path.endswith("/load_balancing"):
            body = b'{"selection_policy":{"policy":"first"}}'
        self.send_response(200 if body else 404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_PATCH(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(sys.argv[2], "ab") as f:
            f.write(self.path.encode() + b" " + body + b"\n")
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer((host, int(port)), H).serve_forever()
PY

# The engine's API on a UNIX socket, as far as "docker-compose ps" and "docker version" go;
# each request line is recorded.
cat >"$work/engine.py" <<'PY'
import json, os, socketserver, sys
from http.server import BaseHTTPRequestHandler
sock, log = sys.argv[1], sys.argv[2]
class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def address_string(self):
        return "unix"
    def answer(self, body, send_body):
        with open(log, "a") as f:
            f.write(self.command + " " + self.path + "\n")
        path = self.path.split("?")[0]
        code, kind = 200, "application/json"
        if path.endswith("/_ping"):
            data, kind = b"OK", "text/plain"
        elif path.endswith("/version"):
            data = json.dumps({"Version": "20.10.24", "ApiVersion": "1.41",
                               "MinAPIVersion": "1.12", "Os": "linux", "Arch": "amd64",
                               "KernelVersion": os.uname().release, "Components": []}).encode()
        elif path.endswith("/containers/json"):
            data = b"[]"
        else:
            code, data = 404, json.dumps({"message": "not in the stand-in: " + path}).encode()
        self.send_response(code)
        self.send_header("Content-Type", kind)
        self.send_header("Api-Version", "1.41")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if send_body:
            self.wfile.write(data)
    def do_GET(self):
        self.answer(True, True)
    def do_HEAD(self):
        self.answer(True, False)
    def log_message(self, *a):
        pass
class S(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True
if os.path.exists(sock):
    os.unlink(sock)
S(sock, H).serve_forever()
PY

# --- the box ------------------------------------------------------------------------------
echo "== unit: a box whose PID 1 is systemd"
t0=$SECONDS
# bpf: systemd's IP address filters are cgroup BPF programs.
box_start "$work/box" "belvane-unit-$$" --bind="$work:$bw" --system-call-filter=bpf ||
  fail "the box did not boot"
echo "booted: $(box_run systemctl --version | head -n 1), in $((SECONDS - t0)) s"

prop() { box_run systemctl show -P "$1" "$unit"; }
# Whether the control port at ADDRESS answers its health route.
served() { [ "$(box_run curl -s -m 10 "http://$1:8088/belvane/healthz")" = ok ]; }
health() { served 127.0.0.1; }
# wait_for SECONDS WHAT CMD...: CMD every half second until it succeeds; fails with WHAT.
wait_for() {
  local seconds=$1 what=$2 deadline
  shift 2
  deadline=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || fail "$what within $seconds s"
    sleep 0.5
  done
}
# Whether the service ran "docker-compose -f /data/quorbin/run/STACK.yaml SUB".
compose_ran() {
  awk -F '\037' -v s="$1" -v cmd="$2" '$1 == "compose" && $2 == "-f" &&
    $3 == "/data/quorbin/run/" s ".yaml" && $4 == cmd {found = 1} END {exit !found}' \
    "$fakes_ctl/events"
}

# A first install, even where this machine has the package: the box's dpkg database is its.
box_run sh -c 'if dpkg-query -W belvane >/dev/null 2>&1; then dpkg -P belvane >/dev/null; fi'
# man-db's index is not what is checked; rebuilt at every dpkg call it takes seconds.
box_run rm -f /var/lib/man-db/auto-update
# The host's own pieces, as unit-level stand-ins.
box_run sh -c "echo '127.0.0.1 $release_host' >>/etc/hosts"
box_run sh -c "cat '$bw/ca.crt' >>/etc/ssl/certs/ca-certificates.crt"
# The key file's directory is the host's, as on the host in a box: the service creates none.
box_run mkdir -p /run/config/ssh /data/ssh
printf 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHVuaXRjaGVja2tleXVuaXRjaGVja2tleXVuaXQ unit@check\n' \
  >"$work/metadata_keys"
box_run cp "$bw/metadata_keys" /run/config/ssh/authorized_keys
box_run sh -c 'cat >/etc/systemd/system/docker.service' <<'EOF'
[Unit]
Description=Docker engine (stand-in of the unit check)
[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/bin/true
EOF
box_run mkdir -p /etc/systemd/system/$unit.d
box_run sh -c "cat >/etc/systemd/system/$unit.d/check.conf" <<EOF
# The tests' docker-compose and docker first (they take no "-p" from the wrapper); their event
# log and control files writable.
[Service]
Environment=PATH=$bw/fakes/bin:/usr/lib/belvane/bin:/usr/sbin:/usr/bin:/sbin:/bin
ReadWritePaths=$bw/fakes/ctl
# The package's wrapper, the distribution's docker-compose and docker, under the unit's
# sandboxing, through the engine's socket.
ExecStartPre=/usr/bin/env PATH=/usr/lib/belvane/bin:/usr/bin:/bin docker-compose -f $bw/probe.yaml ps
ExecStartPre=/usr/bin/docker version --format "engine {{.Server.Version}}"
EOF
printf 'version: "3.7"\nx-project-name: probe\nservices:\n  probe:\n    image: probe\n' >"$work/probe.yaml"
box_run systemctl daemon-reload
box_run systemd-run -q --unit=check-release python3 "$bw/release.py" "$release_port" \
  "$bw/tree" "$bw/srv.crt" "$bw/srv.key"
box_run systemd-run -q --unit=check-admin python3 "$bw/admin.py" "$BELVANE_PROXY_ADMIN" \
  "$bw/patches"
box_run systemd-run -q --unit=check-engine python3 "$bw/engine.py" /run/docker.sock \
  "$bw/engine.log"
release_up() { box_run curl -sf -m 5 -o /dev/null "https://$BELVANE_RELEASE_HOST/"; }
admin_up() { box_run curl -s -m 5 -o /dev/null "http://$BELVANE_PROXY_ADMIN/"; }
engine_up() { box_run docker version >/dev/null 2>&1; }
wait_for 30 "the release server stand-in did not answer" release_up
wait_for 30 "the admin API stand-in did not answer" admin_up
wait_for 30 "the engine stand-in did not answer" engine_up

echo "== unit: dpkg -i (a first install starts the service)"
t0=$SECONDS
box_run dpkg -i "$bw/belvane.deb" >"$work/dpkg.log" 2>&1 || {
  cat "$work/dpkg.log"
  fail "dpkg -i failed"
}
# No wait: the start returned only once the port answered.
[ "$(prop ActiveState)" = active ] || fail "the service is not active once dpkg -i returned"
health || fail "the control port did not answer once dpkg -i returned"
echo "dpkg -i returned with the service active and serving, in $((SECONDS - t0)) s"
[ "$(prop StatusText)" = "serving the control API on :8088" ] ||
  fail "status once started: $(prop StatusText)"
for stack in proxy database quorbin; do
  cmp -s "$work/tree/$BELVANE_RELEASE_PATH/latest/$stack.yaml" \
    <(box_run cat "/data/quorbin/run/$stack.yaml") ||
    fail "$stack.yaml was not downloaded from the release server"
  compose_ran "$stack" up || fail "$stack was not brought up"
done
cmp -s "$work/metadata_keys" <(box_run cat /data/ssh/authorized_keys) ||
  fail "the key file is not a copy of the metadata key file"
owner=$(box_run stat -c %u:%g /data/ssh/authorized_keys)
[ "$owner" = 1000:1000 ] || fail "the key file belongs to $owner, not 1000:1000"
grep -q '/upstreams \[{"dial":"0123456789ab:8080"}\]$' "$work/patches" ||
  fail "the proxy was not routed to the application's container"
grep -q '^GET /v1.41/containers/json?.*com.docker.compose.project%3Dprobe' "$work/engine.log" ||
  fail "docker-compose did not reach the engine's socket: $(cat "$work/engine.log")"
grep -q '^GET /v1.41/version' "$work/engine.log" || fail "docker did not reach the engine's socket"
echo "started: stacks downloaded over HTTPS and brought up, key file $owner, proxy routed;" \
  "the wrapper, docker-compose and docker reached /run/docker.sock"

echo "== unit: systemd-analyze security"
score_line=$(box_run systemd-analyze security "$unit" | grep "Overall exposure level") ||
  fail "systemd-analyze security printed no score"
echo "$score_line"
score=$(sed -n 's/.*: \([0-9.]*\) .*/\1/p' <<<"$score_line")
awk -v s="$score" -v m="$exposure_max" 'BEGIN {exit !(s != "" && s <= m)}' ||
  fail "exposure $score is above $exposure_max"
# In force in the running process, not only written in the unit.
pid=$(prop MainPID)
status=$(box_run cat "/proc/$pid/status")
for want in "NoNewPrivs:	1" "Seccomp:	2" "CapBnd:	0000000000000003"; do
  grep -qx "$want" <<<"$status" || fail "the service's process lacks \"$want\""
done
if box_run nsenter -t "$pid" -m touch /usr/belvane-check 2>/dev/null; then
  fail "the service's view of /usr is writable"
fi
box_run nsenter -t "$pid" -m touch /data/belvane-check || fail "the service cannot write /data"
box_run nsenter -t "$pid" -m rm /data/belvane-check
echo "in force: no new privileges, a system call filter, CAP_CHOWN and CAP_DAC_OVERRIDE only," \
  "/usr read-only and /data writable"

echo "== unit: systemctl status during the start-up"
# Each stack's "up" held in turn: the status names the step that runs, the port is closed.
: >"$fakes_ctl/block-up@database.yaml"
box_run systemctl restart --no-block "$unit"
for stack in database quorbin; do
  step="start-up: exec: docker-compose -f /data/quorbin/run/$stack.yaml up -d --force-recreate --remove-orphans"
  status_is_step() { [ "$(prop StatusText)" = "$step" ]; }
  wait_for 60 "the status did not name $stack's up" status_is_step
  shown=$(box_run systemctl status --no-pager --full "$unit" || true)
  grep -qF "Status: \"$step\"" <<<"$shown" || fail "systemctl status does not show the step"
  [ "$(prop ActiveState)" = activating ] || fail "not activating during the start-up"
  if health; then fail "the control port answered during the start-up"; fi
  echo "status during $stack's up: $step"
  [ $stack = quorbin ] || : >"$fakes_ctl/block-up@quorbin.yaml"
  rm -f "$fakes_ctl/block-up@$stack.yaml"
done
box_run systemctl start "$unit" || fail "systemctl start after the held start-up"
health || fail "the control port did not answer once started"

echo "== unit: SIGKILL of the main process"
pid=$(prop MainPID)
restarts=$(prop NRestarts)
box_run kill -KILL "$pid"
restarted() {
  [ "$(prop NRestarts)" = $((restarts + 1)) ] && [ "$(prop ActiveState)" = active ] &&
    [ "$(prop MainPID)" != "$pid" ]
}
t0=$SECONDS
# RestartSec=15s, then the start-up.
wait_for 120 "systemd did not restart the killed service" restarted
health || fail "the restarted service does not answer"
echo "killed $pid; restarted by systemd as $(prop MainPID) after $((SECONDS - t0)) s, serving"

echo "== unit: upgrades keep the running service"
for pkg in belvane.deb belvane_next.deb; do
  pkg_version=$(dpkg-deb -f "$work/$pkg" Version)
  # shellcheck disable=SC2016
  from=$(box_run dpkg-query -W -f='${Version}' belvane)
  pid=$(prop MainPID)
  restarts=$(prop NRestarts)
  box_run dpkg -i "$bw/$pkg" >"$work/dpkg.log" 2>&1 || {
    cat "$work/dpkg.log"
    fail "dpkg -i $pkg_version failed"
  }
  grep -qx "belvane: upgraded from $from; a running service keeps its binary until its next start (which recreates every stack)" \
    "$work/dpkg.log" || {
    cat "$work/dpkg.log"
    fail "the upgrade to $pkg_version did not say that the new binary runs from the next start"
  }
  if [ "$(prop MainPID)" != "$pid" ] || [ "$(prop NRestarts)" != "$restarts" ]; then
    fail "the upgrade $from -> $pkg_version restarted the service"
  fi
  exe=$(box_run readlink "/proc/$pid/exe")
  [ "$exe" = "/usr/sbin/belvane (deleted)" ] ||
    fail "after the upgrade the process runs $exe, not the replaced binary"
  health || fail "the service does not answer after the upgrade to $pkg_version"
  echo "upgrade $from -> $pkg_version: still $pid, running the replaced binary"
done

echo "== unit: the access drop-in (IPAddressDeny=any, IPAddressAllow=localhost and a network)"
# Two more addresses of the box: one in the management network, one outside it.
box_run ip addr add 192.0.2.10/32 dev lo
box_run ip addr add 198.51.100.10/32 dev lo
served 198.51.100.10 || fail "the control port does not answer on every address"
pid=$(prop MainPID)
box_run sh -c "cat >/etc/systemd/system/$unit.d/access.conf" <<'EOF'
[Service]
IPAddressDeny=any
IPAddressAllow=localhost 192.0.2.0/24
EOF
box_run systemctl daemon-reload
[ "$(prop MainPID)" = "$pid" ] || fail "daemon-reload restarted the service"
served 127.0.0.1 || fail "loopback is not served with the access drop-in"
served 192.0.2.10 || fail "the management network is not served"
if served 198.51.100.10; then fail "an address outside the allowed ones was served"; fi
echo "applied by daemon-reload to the running $pid: 127.0.0.1 and 192.0.2.10 served," \
  "198.51.100.10 refused"

echo "== unit: the next start runs the new binary, the drop-in kept"
box_run systemctl restart "$unit" || fail "the restart with the access drop-in failed"
exe=$(box_run readlink "/proc/$(prop MainPID)/exe")
[ "$exe" = /usr/sbin/belvane ] || fail "after a restart the process runs $exe"
served 192.0.2.10 || fail "the management network is not served after the restart"
if served 198.51.100.10; then fail "an outside address was served after the restart"; fi
echo "restarted as $(prop MainPID), running /usr/sbin/belvane, the same addresses refused"

echo "== unit: systemctl stop, the journal, dpkg -r"
restarts=$(prop NRestarts)
box_run systemctl stop "$unit" || fail "systemctl stop failed"
[ "$(prop ActiveState)" = inactive ] || fail "not inactive after stop: $(prop ActiveState)"
[ "$(prop Result)" = success ] || fail "the stop left result $(prop Result)"
if health; then fail "the port answered after the stop"; fi
box_run journalctl -u "$unit" --no-pager -o cat >"$work/journal"
starts=$(grep -c '^\[belvane\] .* listening on :8088$' "$work/journal" || true)
[ "$starts" = 4 ] || fail "the journal holds $starts starts, not 4"
grep -q 'No active proxy found, downloading latest' "$work/journal" ||
  fail "the journal lacks the first start-up's download"
grep -q 'code=killed, status=9/KILL' "$work/journal" || fail "the journal lacks the SIGKILL"
grep -q '^engine 20.10.24$' "$work/journal" || fail "the journal lacks ExecStartPre's output"
echo "stopped (result success); the journal holds $starts starts, the download, the kill"
box_run systemctl start "$unit" || fail "systemctl start failed"
box_run dpkg -r belvane >"$work/dpkg.log" 2>&1 || {
  cat "$work/dpkg.log"
  fail "dpkg -r failed"
}
[ "$(prop ActiveState)" = inactive ] || fail "dpkg -r did not stop the service"
if health; then fail "the port answered after dpkg -r"; fi
echo "dpkg -r stopped the running service"
box_run dpkg -P belvane >/dev/null 2>&1 || fail "dpkg -P failed"
echo "unit-check: ok"
