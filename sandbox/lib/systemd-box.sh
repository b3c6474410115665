# A box whose PID 1 is systemd: `systemd-nspawn --boot` over an overlay of this machine's root
# (a tmpfs upper layer in a mount namespace of its own, so the machine's files stay as they
# are), in a network namespace of its own holding only loopback. Its /etc is the machine's
# with a machine ID and host name of its own and none of the machine's enabled units (the
# box starts only what the caller asks for), and no policy-rc.d; /tmp and /data are fresh
# tmpfs.
# Sourced by scripts/unit-check.sh and tests/e2e/systemd.sh.
# shellcheck shell=bash
#
#   box_start STATE NAME [NSPAWN-ARGS...]   boot it (waits at most BOX_BOOT_WAIT s, default
#                                           120); STATE is a directory for its log and PIDs
#   box_run CMD...                          run CMD inside (its namespaces and root), with a
#                                           clean environment
#   box_stop                                power it off (SIGKILL of what is left after
#                                           BOX_STOP_WAIT s, default 60) and remove its traces
#
# Needs root and the systemd-container package.

box_state=""
box_name=""
box_pid=""
box_leader=""

box_say() { printf '[box] %s\n' "$*" >&2; }

# The cgroup directories the box lives below, one for each hierarchy that tracks processes:
# the unified one, and on a hybrid machine also the named systemd one. nspawn puts its own
# "payload" and "supervisor" groups below the group of its caller: without a parent of its
# own, two boxes would share them.
box_cgroups() {
  local name=$1
  if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
    echo "/sys/fs/cgroup/belvane-box-$name"
    return
  fi
  [ -d /sys/fs/cgroup/unified ] && echo "/sys/fs/cgroup/unified/belvane-box-$name"
  [ -d /sys/fs/cgroup/systemd ] && echo "/sys/fs/cgroup/systemd/belvane-box-$name"
}

box_start() {
  box_state=$1 box_name=$2
  shift 2
  local cg
  mkdir -p "$box_state"
  BOX_CGROUPS=$(box_cgroups "$box_name" | tr '\n' ' ')
  export BOX_CGROUPS
  for cg in $BOX_CGROUPS; do mkdir -p "$cg"; done
  # shellcheck disable=SC2016
  unshare --mount --propagation private -- bash -c '
    set -euo pipefail
    state=$1 name=$2
    shift 2
    o=$state/overlay
    mkdir -p "$o"
    mount -t tmpfs belvane-box "$o"
    mkdir -p "$o/upper" "$o/work" "$o/root"
    mount -t overlay belvane-box -o "lowerdir=/,upperdir=$o/upper,workdir=$o/work" "$o/root"
    r=$o/root
    # None of the machine'"'"'s own services (its engine, proxy, database, timers) in the box.
    find "$r/etc/systemd/system" -mindepth 2 -maxdepth 2 -path "*.wants/*" -delete
    systemd-id128 new >"$r/etc/machine-id"
    echo "$name" >"$r/etc/hostname"
    ln -sfn /lib/systemd/system/multi-user.target "$r/etc/systemd/system/default.target"
    # A plain Debian host: a container image'"'"'s policy-rc.d would keep packages from starting
    # their services.
    rm -f "$r/usr/sbin/policy-rc.d"
    for cg in $BOX_CGROUPS; do echo $$ >"$cg/cgroup.procs"; done
    exec systemd-nspawn --boot --register=no --keep-unit --private-network \
      --console=read-only --machine="$name" --directory="$r" --tmpfs=/tmp --tmpfs=/data "$@"
  ' sh "$box_state" "$box_name" "$@" >"$box_state/boot.log" 2>&1 </dev/null &
  box_pid=$!
  echo "$box_pid" >"$box_state/nspawn.pid"
  local deadline=$((SECONDS + ${BOX_BOOT_WAIT:-120})) state=""
  box_leader=""
  while [ $SECONDS -lt $deadline ]; do
    if ! [ -d "/proc/$box_pid" ]; then
      tail -n 30 "$box_state/boot.log" >&2
      box_say "systemd-nspawn exited during the boot"
      return 1
    fi
    # The box's PID 1 is nspawn's child, once the launcher has become nspawn.
    box_leader=""
    if [ "$(cat "/proc/$box_pid/comm" 2>/dev/null)" = systemd-nspawn ]; then
      box_leader=$(awk '{print $1}' "/proc/$box_pid/task/$box_pid/children" 2>/dev/null || true)
    fi
    if [ -n "$box_leader" ] && [ "$(cat "/proc/$box_leader/comm" 2>/dev/null)" = systemd ]; then
      state=$(box_run systemctl is-system-running 2>/dev/null || true)
      case $state in
        running | degraded) return 0 ;;
      esac
    fi
    sleep 0.5
  done
  tail -n 30 "$box_state/boot.log" >&2
  box_say "the box did not finish its boot within ${BOX_BOOT_WAIT:-120} s (state: ${state:-none})"
  return 1
}

box_run() {
  nsenter -t "$box_leader" -a -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb LANG=C.UTF-8 "$@"
}

box_stop() {
  [ -n "$box_pid" ] || return 0
  local deadline cg
  if [ -d "/proc/$box_pid" ]; then
    # nspawn passes SIGTERM on to the box's systemd as a power-off.
    kill -TERM "$box_pid" 2>/dev/null || true
    deadline=$((SECONDS + ${BOX_STOP_WAIT:-60}))
    while [ -d "/proc/$box_pid" ] && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
  fi
  for cg in $(box_cgroups "$box_name"); do
    if [ -f "$cg/cgroup.kill" ] && [ -n "$(find "$cg" -name cgroup.procs -exec cat {} + 2>/dev/null)" ]; then
      box_say "the box did not power off within ${BOX_STOP_WAIT:-60} s; killing what is left"
      echo 1 >"$cg/cgroup.kill" || true
    fi
  done
  deadline=$((SECONDS + 10))
  while [ -d "/proc/$box_pid" ] && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
  for cg in $(box_cgroups "$box_name"); do
    [ -d "$cg" ] && find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null
    [ -d "$cg" ] && box_say "could not remove $cg"
  done
  # nspawn leaves this behind when /run is not a tmpfs.
  rm -rf "/run/systemd/nspawn/propagate/$box_name"
  box_pid=""
  box_leader=""
}
