#!/usr/bin/env bash
# The real binary under a load of many concurrent clients mixing every route (health, update,
# rollback, task status and acknowledgement, grant and removal of access, release, history,
# metrics, unknown paths, wrong methods), in a private root (fresh PID, mount and network
# namespaces, tmpfs on "/data" and "/run") with a fake docker-compose and docker first on
# PATH, a stand-in for the proxy's admin API and an HTTPS release server of its own. Every
# reply must be one its route may give, every request answered, and the service alive with
# its threads and resident memory back where a warm-up round left them. Nothing here touches
# the machine's own "/data", "/run/config" or port 8088.
#
#   mixed_load_test.sh BINARY FAKES
# FAKES is the belvane_fakes command.
# Environment: CLIENTS (1000), SECONDS_OF_LOAD (40), RSS_SLACK_KIB (1536), RELEASE_HOST.
set -uo pipefail

bin=$(realpath "${1:?usage: mixed_load_test.sh BINARY FAKES}")
fakes=$(realpath "${2:?usage: mixed_load_test.sh BINARY FAKES}")
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
[ "$(id -u)" = 0 ] || {
  echo "needs root (namespaces and mounts)"
  exit 1
}
clients=${CLIENTS:-1000}
load_s=${SECONDS_OF_LOAD:-40}
slack_kib=${RSS_SLACK_KIB:-1536}

work=$(mktemp -d /tmp/belvane-load.XXXXXX)
# shellcheck source=tests/service/root/private_root.sh
source "$repo/tests/service/root/private_root.sh"
cleanup() {
  stop_holder
  rm -rf "$work"
}
trap cleanup EXIT

write_update_fakes || exit 1
write_admin_standin
write_release_standin load || exit 1
start_root load || exit 1

passed=0
failed=0

in_root sh -c 'echo "ssh-ed25519 AAAAhost host@meta" >/run/config/ssh/authorized_keys'
(in_root python3 "$work/admin.py" &) 2>/dev/null
(in_root python3 "$work/port.py" &) 2>/dev/null
(in_root python3 "$work/release.py" "$work/srv.crt" "$work/srv.key" &) 2>/dev/null
wait_port 2019
wait_port 8080
wait_port 443
(in_root bash -c 'echo $$ >"$STATE/pid"; exec "$0"' "$bin" >"$state/out" 2>"$state/err" &) 2>/dev/null
up=0
for _ in $(seq 600); do
  if [ "$(in_root curl -s --max-time 5 http://127.0.0.1:8088/belvane/healthz)" = ok ]; then
    up=1
    break
  fi
  sleep 0.1
done
pid=$(cat "$state/pid" 2>/dev/null)
check "the service comes up" [ "$up" = 1 ]

# The service hands its free heap back to the system when an update ends, so one that fails at
# once (an unpublished version) makes every measurement after the same give-back: what remains
# is what the service still holds, not where the allocator happened to stand when the load ended.
settle() {
  local base=http://127.0.0.1:8088/belvane id status
  id=$(in_root curl -s --max-time 5 -X POST "$base/quorbin/update?version=missing-settle" |
    sed -n 's/.*"task_id":"\([^"]*\)".*/\1/p')
  [ -n "$id" ] || return 0
  for _ in $(seq 300); do
    status=$(in_root curl -s --max-time 5 "$base/task_status?task_id=$id")
    case $status in *'"running"'*) sleep 0.1 ;; *) break ;; esac
  done
  in_root curl -s --max-time 5 -X POST "$base/task_ack?task_id=$id" >/dev/null
}

# "THREADS RSS_KIB ANON_KIB" of the service, once a moment has let finished connections go.
figures() {
  sleep 2
  settle
  in_root awk '/^Threads:/ {t = $2} /^VmRSS:/ {r = $2} /^RssAnon:/ {a = $2} END {print t, r, a}' \
    "/proc/$pid/status"
}
alive() { in_root test -d "/proc/$pid"; }

load() {
  in_root timeout $(($2 + 1200)) python3 "$repo/tests/service/root/mixed_load.py" 127.0.0.1 8088 \
    "$clients" "$2" "$3" >"$work/$1.txt" 2>&1
  local rc=$?
  sed "s/^/    $1: /" "$work/$1.txt"
  return $rc
}

if [ "$up" = 1 ]; then
  # Warm-up: the same clients, so the heap and the connection tables reach their working size.
  check "warm-up round: every reply expected, every request answered" load warm-up 8 1
  read -r threads0 rss0 anon0 <<<"$(figures)"
  echo "    baseline after warm-up: threads $threads0, VmRSS $rss0 KiB, RssAnon $anon0 KiB"
  for round in $(seq "${ROUNDS:-1}"); do
    check "load round $round: every reply expected, every request answered" load load "$load_s" 1
    check "the service is still running" alive
    read -r threads1 rss1 anon1 <<<"$(figures)"
    echo "    after load round $round: threads $threads1, VmRSS $rss1 KiB, RssAnon $anon1 KiB (growth $((rss1 - rss0)) KiB, slack $slack_kib KiB)"
  done
  check "threads back to the baseline ($threads1, baseline $threads0)" [ "$threads1" = "$threads0" ]
  # grep reads to the end: -q would leave early, and under pipefail ldd's SIGPIPE reads as no.
  if ldd "$bin" | grep -E 'lib(a|t)san' >/dev/null; then
    # A sanitizer's allocator keeps freed memory in quarantine: its figures say nothing of leaks.
    echo "    (resident memory not checked: the binary runs under a sanitizer's allocator)"
  else
    check "resident memory within $slack_kib KiB of the baseline" [ $((rss1 - rss0)) -le "$slack_kib" ]
  fi
  accepted=$(awk '$1 == "updates_accepted" {print $2}' "$work/load.txt")
  check "updates ran during the load (${accepted:-0})" [ "${accepted:-0}" -gt 0 ]
  check "health answers afterwards" \
    [ "$(in_root curl -s --max-time 5 http://127.0.0.1:8088/belvane/healthz)" = ok ]
  check "the overlay holds whole key lines only" \
    in_root awk -v meta="ssh-ed25519 AAAAhost host@meta" \
    'NR == 1 && $0 != meta {bad = 1} NR > 1 && $0 !~ /^ssh-[a-z0-9-]+ [A-Za-z0-9+\/=]+( .*)?$/ {bad = 1} END {exit bad}' \
    /data/ssh/authorized_keys
  check "nothing on standard error" [ ! -s "$state/err" ]
fi
if [ "$failed" != 0 ]; then
  for f in err out; do
    [ -f "$state/$f" ] && grep -v '^\[belvane\] .* [0-9.]*[µmn]*s$' "$state/$f" | tail -20 | sed "s/^/    $f: /"
  done
fi
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
