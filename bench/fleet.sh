#!/usr/bin/env bash
# The rollout playbook's own cost: N light hosts, each the real service in a private root of
# its own (fresh PID, mount and network namespaces, tmpfs on "/data" and "/run") with the
# tests' fake docker-compose and docker, a stand-in for the proxy's admin API and an HTTPS
# release server, reached by Ansible through the host's namespaces (the nsenter connection),
# as the fleet suite does. No Docker engine: an update costs what the service itself spends
# (download, readiness checks, switch), about a second.
#
# Rolls out in waves of one host, then in waves of 10 %, then again to the version every host
# already serves (nothing changes), in waves of 10 % and in one wave; prints each run's wall time against waves times the
# median of one host's update as the service measured it (belvane_last_task_duration_seconds).
# Nothing touches the machine's own "/data", "/run/config" or port 8088. Needs root, openssl
# and ansible.
#
# Usage: bench/fleet.sh [BINARY [BELVANECTL [FAKES]]]
#   (default build/release/src/service/root/belvane, build/release/src/ctl/belvanectl and
#   the belvane_fakes command of BINARY's build tree, tests/support/belvane_fakes)
# Environment: N (hosts, default 30), RELEASE_HOST (default the binary's build settings),
# FLEET_BENCH_LOGS (a directory to keep the playbooks' output in).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
bin=$(realpath "${1:-$repo/build/release/src/service/root/belvane}")
ctl=$(realpath "${2:-$repo/build/release/src/ctl/belvanectl}")
fakes=$(realpath "${3:-$(dirname "$bin")/../../../tests/support/belvane_fakes}")
n=${N:-30}
[ "$(id -u)" = 0 ] || {
  echo "needs root (namespaces and mounts)" >&2
  exit 2
}
# shellcheck source=sandbox/lib/settings.sh
source "$repo/sandbox/lib/settings.sh"
if [ -z "${RELEASE_HOST:-}" ]; then
  load_settings "$(settings_of "$bin")" || exit 1
  RELEASE_HOST=$BELVANE_RELEASE_HOST
fi
export RELEASE_HOST

work=$(mktemp -d /tmp/belvane-fleet-bench.XXXXXX)
# shellcheck source=tests/service/root/private_root.sh
source "$repo/tests/service/root/private_root.sh"
holders=()
cleanup() {
  local h
  for h in "${holders[@]}"; do
    holder=$h
    stop_holder
  done
  rm -rf "$work"
}
trap cleanup EXIT

write_update_fakes
write_admin_standin
write_release_standin proto >/dev/null || exit 1
cp "$ctl" "$work/belvanectl"

api() { in_root curl -s --max-time 5 "http://127.0.0.1:8088/belvane/$1"; }

echo "fleet bench: $n light hosts ($bin)"
{
  echo "belvane:"
  echo "  hosts:"
} >"$work/inventory.yml"
for i in $(seq "$n"); do
  mkdir -p "$work/light$i"
  cp -r "$work/proto/etc" "$work/light$i/"
  start_root "light$i" || exit 1
  holders+=("$holder")
  (in_root python3 "$work/admin.py" &) 2>/dev/null
  (in_root python3 "$work/port.py" &) 2>/dev/null
  (in_root python3 "$work/release.py" "$work/srv.crt" "$work/srv.key" &) 2>/dev/null
  wait_port 2019 && wait_port 8080 && wait_port 443 || {
    echo "light$i: the stand-ins did not come up" >&2
    exit 1
  }
  (in_root "$bin" >"$state/out" 2>"$state/err" &) 2>/dev/null
  {
    echo "    light$i:"
    echo "      ansible_connection: community.docker.nsenter"
    echo "      ansible_nsenter_pid: $holder"
  } >>"$work/inventory.yml"
done
for i in $(seq "$n"); do
  holder=${holders[$((i - 1))]}
  state=$work/light$i
  for _ in $(seq 600); do
    [ "$(api healthz)" = ok ] && break
    sleep 0.1
  done
  [ "$(api healthz)" = ok ] || {
    echo "light$i: the service did not come up" >&2
    tail -5 "$state/err" >&2
    exit 1
  }
done
cat >>"$work/inventory.yml" <<EOF
  vars:
    ansible_python_interpreter: /usr/bin/python3
    belvane_ctl: $work/belvanectl
EOF
echo "  $n hosts up"

# Seconds of each host's last update, as the service measured it.
update_seconds() {
  local i
  for i in $(seq "$n"); do
    holder=${holders[$((i - 1))]}
    api metrics | awk '/^belvane_last_task_duration_seconds\{type="update"\}/ {print $2}'
  done
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# Runs the rollout; prints "WALL_SECONDS WAVES CHANGED".
rollout() {
  local version=$1 wave=$2 t0 t1
  t0=$(date +%s.%N)
  (cd "$repo/ansible" && ANSIBLE_NOCOLOR=1 ansible-playbook -i "$work/inventory.yml" rollout.yml \
    -e "belvane_version=$version" -e "belvane_wave=$wave") >"$work/play-$version.log" 2>&1 || {
    tail -30 "$work/play-$version.log" >&2
    echo "the rollout of $version failed" >&2
    exit 1
  }
  t1=$(date +%s.%N)
  [ -z "${FLEET_BENCH_LOGS:-}" ] || cp "$work/play-$version.log" "$FLEET_BENCH_LOGS/play-$version-${wave%\%}.log"
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}') $(grep -c '^PLAY \[Roll out a release\]' "$work/play-$version.log")" \
    "$(awk '/ changed=/ {sub(/.*changed=/, ""); s += $1} END {print s + 0}' "$work/play-$version.log")"
}

printf '\n| run | waves | hosts changed | wall time | waves x one update (median) | role per wave beyond the update |\n'
printf '|---|---|---|---|---|---|\n'
row() {
  local what=$1 wall=$2 waves=$3 changed=$4 med=$5
  awk -v what="$what" -v wall="$wall" -v waves="$waves" -v changed="$changed" -v med="$med" \
    'BEGIN {printf "| %s | %d | %d | %.1f s | %d x %.2f = %.1f s | %.2f s |\n", what, waves, changed, wall, waves, med, waves * med, (wall - waves * med) / waves}'
}
read -r wall waves changed <<<"$(rollout 1.0.1 1)"
med=$(update_seconds | median)
row "waves of 1" "$wall" "$waves" "$changed" "$med"
read -r wall waves changed <<<"$(rollout 1.0.2 10%)"
med=$(update_seconds | median)
row "waves of 10 %" "$wall" "$waves" "$changed" "$med"
read -r wall waves changed <<<"$(rollout 1.0.2 10%)"
row "again in waves of 10 %, every host on the version" "$wall" "$waves" "$changed" 0
read -r wall waves changed <<<"$(rollout 1.0.2 100%)"
row "again in one wave, every host on the version" "$wall" "$waves" "$changed" 0
