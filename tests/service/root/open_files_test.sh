#!/usr/bin/env bash
# The real binary under the open-file limit systemd gives a service (soft 1024), in a private
# root (fresh PID, mount and network namespaces, tmpfs on "/data" and "/run") with the fake
# docker-compose and docker first on PATH and a stand-in for the proxy's admin API: it raises
# its own soft limit, holds 2,000 idle connections on a handful of threads and still answers a
# new one, and every command it runs sees the soft limit it was started with. Nothing here
# touches the machine's own "/data", "/run/config" or port 8088.
#
#   open_files_test.sh BINARY FAKES
# FAKES is the belvane_fakes command.
set -uo pipefail

bin=$(realpath "${1:?usage: open_files_test.sh BINARY FAKES}")
fakes=$(realpath "${2:?usage: open_files_test.sh BINARY FAKES}")
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
[ "$(id -u)" = 0 ] || {
  echo "needs root (namespaces and mounts)"
  exit 1
}

soft=1024
held=2000
hard=$(ulimit -Hn)
if [ "$hard" != unlimited ] && [ "$hard" -lt $((held + 100)) ]; then
  echo "needs a hard open-file limit above $((held + 100)) (have $hard)"
  exit 1
fi

work=$(mktemp -d /tmp/belvane-open-files.XXXXXX)
# shellcheck source=tests/service/root/private_root.sh
source "$repo/tests/service/root/private_root.sh"
cleanup() {
  stop_holder
  rm -rf "$work"
}
trap cleanup EXIT

# The fakes record the open-file limits each call runs under.
install_fakes || exit 1
: >"$fakes_ctl/limits"

write_admin_standin

# Opens N connections to the control port (a request and its reply on every other one, the
# rest silent), then, holding them all, checks health on a new connection and reports what
# the service holds. Prints "held N", "health BODY", "threads N", "fds N".
cat >"$work/hold.py" <<'PY'
import resource, socket, sys
pid, count = sys.argv[1], int(sys.argv[2])
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
req = b"GET /belvane/healthz HTTP/1.1\r\nHost: t\r\n\r\n"
def get(s):
    s.sendall(req)
    reply = b""
    while b"\r\n\r\n" not in reply or not reply.endswith(b"ok"):
        chunk = s.recv(4096)
        if not chunk:
            raise SystemExit("connection closed early")
        reply += chunk
    return reply.split(b"\r\n\r\n", 1)[1].decode()
conns = []
for i in range(count):
    s = socket.create_connection(("127.0.0.1", 8088), timeout=10)
    conns.append(s)
    if i % 2 == 0:
        get(s)
print("held", len(conns), flush=True)
fresh = socket.create_connection(("127.0.0.1", 8088), timeout=10)
print("health", get(fresh), flush=True)
with open("/proc/%s/status" % pid) as f:
    print("threads", [l.split()[1] for l in f if l.startswith("Threads:")][0], flush=True)
import os
print("fds", len(os.listdir("/proc/%s/fd" % pid)), flush=True)
PY

start_root root-state || exit 1

passed=0
failed=0

in_root sh -c 'mkdir -p /data/quorbin/run && for s in proxy database quorbin; do echo "name: $s" >/data/quorbin/run/$s.yaml; done'
(in_root python3 "$work/admin.py" &) 2>/dev/null
wait_port 2019
# The soft limit a systemd service starts with; the service's PID (in its namespace) is kept.
(in_root bash -c 'ulimit -Sn '"$soft"'; echo $$ >"$STATE/pid"; exec "$0"' "$bin" \
  >"$state/out" 2>"$state/err" &) 2>/dev/null
up=0
for _ in $(seq 300); do
  if [ "$(in_root curl -s --max-time 5 http://127.0.0.1:8088/belvane/healthz)" = ok ]; then
    up=1
    break
  fi
  sleep 0.1
done
pid=$(cat "$state/pid" 2>/dev/null)
check "the service comes up" [ "$up" = 1 ]
if [ "$up" = 1 ]; then
  limits=$(in_root awk '/^Max open files/ {print $4, $5}' "/proc/$pid/limits")
  check "the service raised its soft limit to the hard one (got $limits)" \
    [ "$(echo "$limits" | awk '{print ($1 == $2)}')" = 1 ]
  want_hard=$(echo "$limits" | awk '{print $2}')
  check "every command ran with the soft limit it was started with" \
    awk -v s="$soft" -v h="$want_hard" 'NF && ($1 != s || $2 != h) {bad = 1} END {exit bad || NR != 4}' \
    "$fakes_ctl/limits"
  report=$(in_root timeout 120 python3 "$work/hold.py" "$pid" "$held" 2>&1)
  echo "$report" | sed 's/^/    /'
  check "$held connections held at once" grep -qx "held $held" <<<"$report"
  check "a new connection is answered meanwhile" grep -qx "health ok" <<<"$report"
  threads=$(awk '$1 == "threads" {print $2}' <<<"$report")
  check "a handful of threads serve them (got ${threads:-none})" [ "${threads:-99}" -le 4 ]
  fds=$(awk '$1 == "fds" {print $2}' <<<"$report")
  check "the service held them open (got ${fds:-none} descriptors)" [ "${fds:-0}" -gt "$held" ]
  check "health answers once they are gone" \
    [ "$(in_root curl -s --max-time 5 http://127.0.0.1:8088/belvane/healthz)" = ok ]
fi
if [ "$failed" != 0 ]; then
  for f in "$state/out" "$state/err" "$fakes_ctl/limits"; do
    [ -f "$f" ] && sed "s/^/    ${f##*/}: /" "$f" | tail -20
  done
fi
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
