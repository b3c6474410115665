#!/usr/bin/env bash
# The belvane demo, narrated: installs the dependencies, builds the service, starts a real
# host in a box (sandbox/sandbox.sh) and runs the service on it: the three stacks come up
# from the release server, the proxy serves the application, an update to a new version runs
# as a task under live traffic, an update to a broken release is refused and a rollback goes
# back (both under traffic too), the history, the release route and the metrics are read, and
# support access is granted and removed. The host is left running at the end, with the
# commands to talk to it and to stop it.
#
# Run from a checkout on Debian 12, as root:  ./sandbox/demo.sh
# BELVANE_DEMO_BINARY=PATH runs that binary instead of building one (BELVANE_SETTINGS names its
# build's belvane-settings.env when the binary lies outside its build tree).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

SB=sandbox/sandbox.sh
BUILD=build/release
BINARY=$BUILD/src/service/root/belvane
CTL=$BUILD/src/ctl/belvanectl
STATE=${BELVANE_SANDBOX_DIR:-/var/tmp/belvane-sandbox}
export BELVANE_SANDBOX_DIR=$STATE
TO_VERSION=1.2.0
# A release of the sandbox's tree whose container exits with status 3 at start.
BROKEN_VERSION=2.0.0-exits

if [ -t 1 ]; then
  BOLD=$'\033[1m' DIM=$'\033[2m' OFF=$'\033[0m'
else
  BOLD='' DIM='' OFF=''
fi
step() { printf '\n%s== %s%s\n' "$BOLD" "$*" "$OFF"; }
say() { printf '   %s\n' "$*"; }
indent() { sed "s/^/   $DIM/; s/\$/$OFF/"; }

hx() { "$SB" exec "$@"; }
api() { hx curl -s -m 15 -X "$1" "http://127.0.0.1:8088$2"; }
jget() { python3 -c 'import json,sys; d=json.load(sys.stdin); print(d.get(sys.argv[1], "") if isinstance(d, dict) else d)' "$1"; }

[ "$(id -u)" = 0 ] || {
  echo "run the demo as root (it creates namespaces, mounts and a Docker engine)" >&2
  exit 1
}

step "Installing the Debian packages the build and the host need"
./scripts/install-deps.sh
say "done"

step "Building the service and belvanectl (Release, with the public demo support key)"
# Only the two programs: the test tree is for ./scripts/test.sh.
if [ -n "${BELVANE_DEMO_BINARY:-}" ]; then
  BINARY=$BELVANE_DEMO_BINARY # a binary built elsewhere; no build
  CTL=$(dirname "$BINARY")/../../ctl/belvanectl
elif [ -x scripts/build.sh ]; then
  BELVANE_TARGETS="belvane belvanectl" scripts/build.sh "$BUILD" -DCMAKE_BUILD_TYPE=Release
else
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release \
    -DBELVANE_SUPPORT_KEY="$(cat scripts/demo-support-key.pub)"
  cmake --build "$BUILD" -j2 --target belvane --target belvanectl
fi
[ -x "$BINARY" ] || {
  echo "the build did not produce $BINARY" >&2
  exit 1
}
say "$BINARY"
# Absolute, so that it runs inside the host too (the checkout is bound into its root).
CTL=$(realpath -m "$CTL")
[ -x "$CTL" ] || CTL=
# shellcheck source=sandbox/lib/settings.sh
source sandbox/lib/settings.sh
# The host is made for the settings this binary was built with.
BELVANE_SETTINGS=$(settings_of "$BINARY")
export BELVANE_SETTINGS
load_settings "$BELVANE_SETTINGS" || exit 1

step "Starting the host in a box"
say "Private network, mount and PID namespaces; a Docker engine with its own state; the"
say "release server on https://$BELVANE_RELEASE_HOST (port 443, test CA in the system"
say "bundle); /data and /run/config as fresh tmpfs in a private root. State: $STATE"
"$SB" start 2>&1 | indent

step "The host provides a metadata SSH key file"
printf '%s\n' "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE2ed5fE5S7B7pZ7rFmg4b2cyl8qk1mG2dV0O6c2PzQx admin@host.example" |
  hx sh -c 'cat > /run/config/ssh/authorized_keys'
say "/run/config/ssh/authorized_keys:"
hx cat /run/config/ssh/authorized_keys | indent

step "Starting the service: SSH keys, then the stacks proxy, database, quorbin"
say "No active compose files exist yet, so each stack's latest release is downloaded first."
"$SB" service-start "$BINARY" --no-wait 2>&1 | indent
shown=0
deadline=$((SECONDS + ${BELVANE_SANDBOX_WAIT:-300}))
until hx curl -fs -m 2 -o /dev/null http://127.0.0.1:8088/belvane/healthz; do
  lines=$(wc -l <"$STATE/logs/service.log")
  if [ "$lines" -gt "$shown" ]; then
    sed -n "$((shown + 1)),${lines}p" "$STATE/logs/service.log" | indent
    shown=$lines
  fi
  if ! "$SB" service-pid >/dev/null; then
    echo "the service exited during start-up; its log: $STATE/logs/service.log" >&2
    exit 1
  fi
  [ $SECONDS -lt $deadline ] || {
    echo "the service did not open its control port in time" >&2
    exit 1
  }
  sleep 0.3
done
sed -n "$((shown + 1)),\$p" "$STATE/logs/service.log" | indent
say "control port open: GET /belvane/healthz -> $(api GET /belvane/healthz)"
[ -z "$CTL" ] || say "belvanectl health -> $(hx "$CTL" health)"

step "The stacks are up"
"$SB" docker ps --format 'table {{.ID}}\t{{.Label "com.docker.compose.project"}}\t{{.Image}}\t{{.Status}}' | indent
say "active compose files in /data/quorbin/run:"
hx ls -l /data/quorbin/run | indent

step "The proxy serves the application through its own port (80)"
say "proxy upstream: $(hx curl -s -m 5 "$BELVANE_PROXY_DIAL_URL")"
say "GET http://127.0.0.1/ -> $(hx curl -s -m 10 http://127.0.0.1/)"

# traffic_start NAME: two clients through the proxy in the background, each request on a new
# connection; bounded by the generator itself.
traffic_start() {
  traffic_name=$1
  rm -f "$STATE/demo/$1.stop" "$STATE/demo/$1.json"
  hx python3 "$STATE/demo/traffic.py" --stop-file "$STATE/demo/$1.stop" \
    --out "$STATE/demo/$1.json" --threads 2 --max-seconds 240 &
  traffic_pid=$!
  sleep 1
}

# traffic_stop: stops the clients and says what they saw.
traffic_stop() {
  sleep 1
  touch "$STATE/demo/$traffic_name.stop"
  wait "$traffic_pid" || true
  python3 - "$STATE/demo/$traffic_name.json" <<'EOF' | indent
import json, sys
d = json.load(open(sys.argv[1]))
print(f"{d['requests']} requests in {d['seconds']} s, {d['failures']} failed, slowest {d['slowest_ms']} ms")
for text, first, last in d["sequence"]:
    print(f"requests {first}..{last}: {text}")
for r in d["reasons"]:
    print("failure: " + r)
EOF
}

# run_task PATH: starts a task with a POST to PATH, follows it to its end with the proxy's
# answers beside it, and acknowledges it; sets task_reply (its last status reply).
run_task() {
  local reply task t0 status=running line
  reply=$(api POST "$1")
  say "POST $1 -> $reply"
  task=$(printf '%s' "$reply" | jget task_id)
  t0=$SECONDS
  while [ "$status" = running ]; do
    task_reply=$(api GET "/belvane/task_status?task_id=$task")
    status=$(printf '%s' "$task_reply" | jget task_status)
    line=$(printf 'task %s: %-8s %3d s   proxy answers: %s' "${task:0:8}" "$status" $((SECONDS - t0)) \
      "$(hx curl -s -m 10 http://127.0.0.1/)")
    if [ -t 1 ]; then printf '\r   %s   ' "$line"; else say "$line"; fi
    [ $((SECONDS - t0)) -lt 300 ] || break
    [ "$status" = running ] && sleep 0.5
  done
  [ -t 1 ] && echo
  say "GET /belvane/task_status -> $task_reply"
  say "POST /belvane/task_ack -> $(api POST "/belvane/task_ack?task_id=$task")"
}

show_app_containers() {
  "$SB" docker ps --filter label=com.docker.compose.service=quorbin \
    --format 'table {{.ID}}\t{{.Label "com.docker.compose.project"}}\t{{.Image}}\t{{.Status}}' | indent
}

# ctl_or_api COMMAND PATH: what belvanectl prints for COMMAND, or the route's reply without it.
ctl_or_api() {
  if [ -n "$CTL" ]; then
    say "belvanectl $1:"
    hx "$CTL" "$1" | indent
  else
    say "GET $2 -> $(api GET "$2")"
  fi
}

mkdir -p "$STATE/demo"
cp tests/e2e/traffic.py "$STATE/demo/traffic.py"

step "Updating the application to $TO_VERSION while traffic flows through the proxy"
traffic_start update
run_task "/belvane/quorbin/update?version=$TO_VERSION"

step "Traffic during the update"
traffic_stop
say "GET http://127.0.0.1/ -> $(hx curl -s -m 10 http://127.0.0.1/)"
show_app_containers
say "active file now names: $(hx sed -n 's/^x-project-name: //p' /data/quorbin/run/quorbin.yaml)"

step "A broken release is refused, under traffic"
say "Release $BROKEN_VERSION's container exits at start: the update brings it up beside"
say "$TO_VERSION, sees that it never gets ready, takes it down and never routes the proxy to it."
traffic_start broken
run_task "/belvane/quorbin/update?version=$BROKEN_VERSION"
say "Traffic meanwhile:"
traffic_stop
show_app_containers
say "active file still names: $(hx sed -n 's/^x-project-name: //p' /data/quorbin/run/quorbin.yaml)"

step "Rolling back to the release before $TO_VERSION, under traffic"
say "Every successful update keeps the compose file it replaced; a rollback runs the update's"
say "steps from it (readiness, switch, the watch and the drain of the requests in flight, tear-down)."
traffic_start rollback
run_task /belvane/quorbin/rollback
say "Traffic meanwhile:"
traffic_stop
show_app_containers

step "The history of updates and rollbacks, newest first"
ctl_or_api history /belvane/quorbin/history

step "The release route"
ctl_or_api release /belvane/quorbin/release
say "GET /belvane/quorbin/release -> $(api GET /belvane/quorbin/release)"
say "(\"latest\" is the release start-up installed from the release server's latest files;"
say "GET http://127.0.0.1/ -> $(hx curl -s -m 10 http://127.0.0.1/))"

step "Support access"
show_overlay() {
  if hx test -e /data/ssh/authorized_keys; then
    say "/data/ssh/authorized_keys ($(hx stat -c 'owner %u:%g, mode %a' /data/ssh/authorized_keys)):"
    hx cat /data/ssh/authorized_keys | indent
  else
    say "/data/ssh/authorized_keys does not exist"
  fi
}
say "at start the overlay key file is a copy of the host's metadata file:"
show_overlay
say "POST /belvane/grant_access -> $(api POST /belvane/grant_access)"
show_overlay
say "POST /belvane/remove_access -> $(api POST /belvane/remove_access)"
show_overlay

step "The metrics (an excerpt of GET /belvane/metrics, the Prometheus text format)"
api GET /belvane/metrics >"$STATE/demo/metrics.txt"
{
  grep -E '^belvane_(tasks_total|last_task_duration_seconds|last_success_timestamp_seconds|startup_duration_seconds|release_info)' \
    "$STATE/demo/metrics.txt"
  grep -E '^belvane_http_requests_total\{route="/belvane/(quorbin/update|quorbin/rollback|task_status)"' \
    "$STATE/demo/metrics.txt"
  grep -E '^process_(resident_memory_bytes|threads) ' "$STATE/demo/metrics.txt"
} | indent
say "($(grep -c '^[a-z]' "$STATE/demo/metrics.txt") samples in all)"

holder=$(cat "$STATE/pids/holder.pid")
step "The host keeps running"
cat <<EOF
   Talk to the service (it listens on :8088 inside the host's network namespace):
     sandbox/sandbox.sh exec curl -s http://127.0.0.1:8088/belvane/healthz
     sandbox/sandbox.sh exec curl -s -X POST 'http://127.0.0.1:8088/belvane/quorbin/update?version=1.3.0'
     sandbox/sandbox.sh exec curl -s 'http://127.0.0.1:8088/belvane/task_status?task_id=ID'
     sandbox/sandbox.sh exec curl -s http://127.0.0.1/          # the application, via the proxy
   or with nsenter directly:
     nsenter -t $holder -n curl -s http://127.0.0.1:8088/belvane/healthz
EOF
[ -z "$CTL" ] || cat <<EOF
   or with the client:
     sandbox/sandbox.sh exec $CTL update 1.3.0
     sandbox/sandbox.sh exec $CTL rollback
     sandbox/sandbox.sh exec $CTL history
EOF
cat <<EOF
   Look around:
     sandbox/sandbox.sh status        sandbox/sandbox.sh shell        sandbox/sandbox.sh docker ps
     less $STATE/logs/service.log
   Stop everything:
     sandbox/sandbox.sh stop          # keeps the logs in $STATE/logs
     sandbox/sandbox.sh clean         # also removes $STATE
EOF
