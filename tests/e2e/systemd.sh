#!/usr/bin/env bash
# End to end under a real systemd: the Debian package of BINARY's build tree installed with
# dpkg in a box whose PID 1 is systemd (sandbox/lib/systemd-box.sh), with the distribution's
# Docker engine as a unit of that systemd (its own /var/lib/docker), the host's images
# (sandbox.sh images), the `edge` network, and the release tree over HTTPS. Nothing is a
# stand-in: the packaged unit with its sandboxing runs the service, which drives the engine
# through the package's compose wrapper and the distribution's docker-compose.
#
#   tests/e2e/systemd.sh BINARY
#
# Checks: the first install starts the service, which brings the three stacks up from the
# release server and routes the proxy; an update through belvanectl switches the proxy to the
# new release; systemctl status and journalctl -u belvane tell both; the access drop-in of the
# guide (IPAddressDeny=/IPAddressAllow=, here with the edge network that readiness dials)
# serves loopback and the management network, refuses another address, and lets an update
# through; a SIGKILL is followed by systemd's restart and a host that serves; systemctl stop.
# Prints "N passed, M failed"; exits non-zero when a check fails.
# BELVANE_E2E_SYSTEMD_DIR: where its state lives (default a fresh /var/tmp/belvane-e2e-systemd.*),
# kept when a check failed.
# shellcheck disable=SC2317 # the helpers run through check, must and until_true
set -uo pipefail
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
binary=$(realpath "${1:?usage: tests/e2e/systemd.sh BINARY}")
build=$(realpath "$(dirname "$binary")/../../..")
unit=belvane.service
bw=/belvane-check
task_wait=${BELVANE_E2E_TASK_WAIT:-300}

passed=0
failed=0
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
# A step the rest needs: when it fails, the run ends here.
must() {
  local before=$failed
  check "$@"
  [ "$failed" = "$before" ] || finish
}
finish() {
  if [ "$failed" != 0 ] && [ -n "${box_leader:-}" ]; then
    box_run systemctl status --no-pager --full "$unit" | sed 's/^/    status: /'
    box_run journalctl -u "$unit" --no-pager -n 60 -o cat | sed 's/^/    journal: /'
  fi
  echo "$passed passed, $failed failed"
  [ "$failed" = 0 ]
  exit
}

# shellcheck source=sandbox/lib/settings.sh
source "$repo/sandbox/lib/settings.sh"
load_settings "$build/belvane-settings.env" || exit 1
case $BELVANE_RELEASE_HOST in
  *:*)
    echo "the release server listens on port 443 only, not for $BELVANE_RELEASE_HOST" >&2
    exit 1
    ;;
esac
command -v systemd-nspawn >/dev/null || {
  echo "systemd-nspawn is missing: run scripts/install-deps.sh (package systemd-container)" >&2
  exit 1
}

work=${BELVANE_E2E_SYSTEMD_DIR:-$(mktemp -d /var/tmp/belvane-e2e-systemd.XXXXXX)}
mkdir -p "$work"
# shellcheck source=sandbox/lib/systemd-box.sh
source "$repo/sandbox/lib/systemd-box.sh"
# The state stays for a look after a failed check, removed after a run that passed.
cleanup() {
  box_stop
  if [ "$failed" = 0 ]; then rm -rf "$work"; else echo "state kept in $work"; fi
}
trap cleanup EXIT

# --- prepared outside the box -------------------------------------------------------------
(cd "$build" && cpack -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log"
  echo "cpack failed" >&2
  exit 1
}
cp "$work"/deb/belvane_*.deb "$work/belvane.deb"
mkdir -p "$work/tree" "$work/docker"
cp -r "$repo/sandbox/releases/dist" "$work/tree/"
cp "$repo/sandbox/lib/https_files.py" "$work/release.py"
# shellcheck source=sandbox/lib/test-pki.sh
source "$repo/sandbox/lib/test-pki.sh"
make_test_pki "$work" "$BELVANE_RELEASE_HOST" belvane-e2e-ca || {
  echo "could not make the release server's certificate" >&2
  exit 1
}
printf 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGUyZXN5c3RlbWRlMmVzeXN0ZW1kZTJlc3lzdGVt e2e@systemd\n' \
  >"$work/metadata_keys"

# --- the box ------------------------------------------------------------------------------
t0=$SECONDS
# The Docker engine needs a cgroup hierarchy it can write (the unified one), every capability,
# the keyring calls (runc) and bpf (its device rules; systemd's IP address filters), and a
# /var/lib/docker on a real file system (overlay2 cannot stack on the box's overlay).
SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 box_start "$work/box" "belvane-e2e-$$" \
  --capability=all --system-call-filter='@keyring bpf' \
  --bind="$work/docker:/var/lib/docker" --bind="$work:$bw" || finish
echo "box booted in $((SECONDS - t0)) s: $(box_run systemctl --version | head -n 1)"

served() { [ "$(box_run curl -s -m 10 "http://$1:8088/belvane/healthz")" = ok ]; }
prop() { box_run systemctl show -P "$1" "$unit"; }
app_says() { [ "$(box_run curl -s -m 10 http://127.0.0.1/)" = "$1" ]; }
# until_true SECONDS CMD...: CMD every second until it succeeds, at most SECONDS.
until_true() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 1
  done
}
engine_up() { box_run docker version >/dev/null 2>&1; }
release_up() { box_run curl -sf -m 5 -o /dev/null "https://$BELVANE_RELEASE_HOST/"; }

# A first install, even where this machine has the package: the box's dpkg database is its.
box_run sh -c 'if dpkg-query -W belvane >/dev/null 2>&1; then dpkg -P belvane >/dev/null; fi'
box_run rm -f /var/lib/man-db/auto-update
box_run sh -c "echo '127.0.0.1 $BELVANE_RELEASE_HOST' >>/etc/hosts"
box_run sh -c "cat '$bw/ca.crt' >>/etc/ssl/certs/ca-certificates.crt"
box_run mkdir -p /run/config/ssh /data/ssh
box_run cp "$bw/metadata_keys" /run/config/ssh/authorized_keys
t0=$SECONDS
must "the Docker engine starts as a unit of the box's systemd" \
  box_run timeout 120 systemctl start docker.service
until_true 60 engine_up
echo "engine $(box_run docker version --format '{{.Server.Version}}') up in $((SECONDS - t0)) s"
t0=$SECONDS
must "the host's images are made in the box's engine" env \
  BELVANE_SANDBOX_ENGINE="unix:///proc/$box_leader/root/run/docker.sock" \
  BELVANE_SANDBOX_DIR="$work/sandbox" BELVANE_SETTINGS="$build/belvane-settings.env" \
  "$repo/sandbox/sandbox.sh" images
echo "images made in $((SECONDS - t0)) s"
must "the edge network is made" box_run docker network create edge
box_run systemd-run -q --unit=e2e-release python3 "$bw/release.py" 443 "$bw/tree" \
  "$bw/srv.crt" "$bw/srv.key"
must "the release server answers over HTTPS" until_true 30 release_up

# --- install, start-up ------------------------------------------------------------------
t0=$SECONDS
box_run dpkg -i "$bw/belvane.deb" >"$work/dpkg.log" 2>&1
echo "dpkg -i returned after $((SECONDS - t0)) s"
must "dpkg -i started the service, active once it returned" [ "$(prop ActiveState)" = active ]
check "the control port answers once dpkg -i returned" served 127.0.0.1
projects=$(box_run docker ps --format '{{.Label "com.docker.compose.project"}}' | sort | tr '\n' ' ')
check "the three stacks run, each its own project (got: $projects)" \
  [ "$projects" = "database proxy quorbin-110 " ]
check "the application answers through the proxy" app_says "quorbin 1.1.0"
check "the key file was copied and handed to its owner" \
  [ "$(box_run stat -c %u:%g /data/ssh/authorized_keys)" = 1000:1000 ]

# --- an update --------------------------------------------------------------------------
update() {
  box_run timeout "$task_wait" belvanectl update "$1" >"$work/update.log" 2>&1
}
t0=$SECONDS
check "belvanectl update 1.2.0 follows the task to its success" update 1.2.0
echo "update to 1.2.0 in $((SECONDS - t0)) s: $(tr '\n' ' ' <"$work/update.log")"
check "the application answers 1.2.0 through the proxy" app_says "quorbin 1.2.0"
check "the release route names 1.2.0" \
  grep -q '"version":"1.2.0"' <(box_run curl -s -m 10 http://127.0.0.1:8088/belvane/quorbin/release)
status=$(box_run systemctl status --no-pager --full "$unit")
check "systemctl status: active, serving the control API" \
  grep -qF 'Status: "serving the control API on :8088"' <<<"$status"
box_run journalctl -u "$unit" --no-pager -o cat >"$work/journal"
check "the journal holds the start-up's downloads" \
  grep -q 'Downloading compose file from "https://.*/latest/quorbin.yaml"' "$work/journal"
check "the journal holds the update's up of 1.2.0" \
  grep -q 'exec: docker-compose -f /data/quorbin/dl/quorbin-1.2.0.yaml up' "$work/journal"

# --- the access drop-in -----------------------------------------------------------------
# The management network and an outside address on the box's loopback; the edge network's
# subnet allowed, since readiness dials each new container there.
box_run ip addr add 192.0.2.10/32 dev lo
box_run ip addr add 198.51.100.10/32 dev lo
edge=$(box_run docker network inspect edge --format '{{range .IPAM.Config}}{{.Subnet}}{{end}}')
box_run mkdir -p "/etc/systemd/system/$unit.d"
box_run sh -c "cat >/etc/systemd/system/$unit.d/access.conf" <<EOF
[Service]
IPAddressDeny=any
IPAddressAllow=localhost 192.0.2.0/24 $edge
EOF
pid=$(prop MainPID)
box_run systemctl daemon-reload
check "daemon-reload applies the drop-in without a restart" [ "$(prop MainPID)" = "$pid" ]
check "loopback is served" served 127.0.0.1
check "the management network is served" served 192.0.2.10
check "another address is refused" eval '! served 198.51.100.10'
t0=$SECONDS
check "an update to 1.3.0 under the drop-in succeeds" update 1.3.0
echo "update to 1.3.0 (edge $edge allowed) in $((SECONDS - t0)) s"
check "the application answers 1.3.0 through the proxy" app_says "quorbin 1.3.0"

# --- a SIGKILL ----------------------------------------------------------------------------
pid=$(prop MainPID)
restarts=$(prop NRestarts)
restarted() {
  [ "$(prop NRestarts)" = $((restarts + 1)) ] && [ "$(prop ActiveState)" = active ] &&
    [ "$(prop MainPID)" != "$pid" ]
}
box_run kill -KILL "$pid"
t0=$SECONDS
# RestartSec=15s, then a start-up that recreates every stack.
check "systemd restarts the killed service" until_true 300 restarted
echo "killed $pid; active again as $(prop MainPID) after $((SECONDS - t0)) s"
check "the restarted service answers" served 127.0.0.1
check "the application answers 1.3.0 through the proxy after the restart" \
  until_true 60 app_says "quorbin 1.3.0"

# --- stop --------------------------------------------------------------------------------
check "systemctl stop" box_run systemctl stop "$unit"
check "inactive after the stop, result success" \
  [ "$(prop ActiveState) $(prop Result)" = "inactive success" ]
check "the application still answers once the service stopped" app_says "quorbin 1.3.0"
finish
