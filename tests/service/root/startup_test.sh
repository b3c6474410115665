#!/usr/bin/env bash
# The real binary at start-up, each case in a private root of its own (fresh PID, mount and
# network namespaces, tmpfs on "/data" and "/run"), with the fake docker-compose and docker
# first on PATH and a stand-in for the proxy's admin API on 127.0.0.1:2019. Nothing here
# touches the machine's own "/data", "/run/config" or port 8088.
#
#   startup_test.sh BINARY FAKES
# FAKES is the belvane_fakes command.
set -uo pipefail

bin=$(realpath "${1:?usage: startup_test.sh BINARY FAKES}")
fakes=$(realpath "${2:?usage: startup_test.sh BINARY FAKES}")
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
[ "$(id -u)" = 0 ] || {
  echo "needs root (namespaces and mounts)"
  exit 1
}

work=$(mktemp -d /tmp/belvane-startup.XXXXXX)
passed=0
failed=0
# shellcheck source=tests/service/root/private_root.sh
source "$repo/tests/service/root/private_root.sh"

cleanup() {
  stop_holder
  rm -rf "$work"
}
trap cleanup EXIT

write_admin_standin

cat >"$work/occupy.py" <<'EOF'
import socket, time
s = socket.socket(socket.AF_INET6)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", 8088))
s.listen()
time.sleep(120)
EOF

# A stand-in for the service manager's notify socket, at $1 inside the root: each datagram's
# lines go to $2 as "PORT COMM LINE", PORT whether 127.0.0.1:8088 accepted a connection when
# the datagram arrived, COMM the sender's process name (from its credentials).
cat >"$work/notify.py" <<'EOF'
import os, socket, struct, sys, time
path, log = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
s.bind(path)
s.settimeout(0.5)
deadline = time.monotonic() + 120
with open(log, "a", buffering=1) as out:
    while time.monotonic() < deadline:
        try:
            msg, anc, _, _ = s.recvmsg(4096, socket.CMSG_SPACE(12))
        except socket.timeout:
            continue
        comm = "?"
        for level, kind, data in anc:
            if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                pid = struct.unpack("iII", data[:12])[0]
                try:
                    comm = open(f"/proc/{pid}/comm").read().strip()
                except OSError:
                    comm = "gone"
        c = socket.socket()
        c.settimeout(1)
        try:
            c.connect(("127.0.0.1", 8088))
            port = "open"
        except OSError:
            port = "closed"
        finally:
            c.close()
        for line in msg.decode().split("\n"):
            out.write(f"{port} {comm} {line}\n")
EOF

# Starts the service in the background; its output goes to $state/out and $state/err. With
# NOTIFY set, the service finds its notify socket there.
start_service() {
  (
    in_root ${NOTIFY:+env NOTIFY_SOCKET="$NOTIFY"} "$bin" >"$state/out" 2>"$state/err"
    echo $? >"$state/status"
  ) 2>/dev/null &
  disown
}

# Starts a helper program inside the root, in the background; it ends with the root.
in_root_bg() {
  in_root "$@" &
  disown
}

# Waits for the service to exit (at most SECONDS); sets $status.
wait_exit() {
  local i
  status=timeout
  for i in $(seq $(($1 * 10))); do
    if [ -s "$state/status" ]; then
      status=$(cat "$state/status")
      return 0
    fi
    sleep 0.1
  done
}

# Whether something accepts connections on 127.0.0.1:8088 inside the root.
port_open() { in_root bash -c 'exec 3<>/dev/tcp/127.0.0.1/8088' 2>/dev/null; }

not() { ! "$@"; }

check() {
  local what=$1
  shift
  if "$@"; then
    return 0
  fi
  echo "    not so: $what"
  ok=0
}

# "FILE SUBCOMMAND" of each docker-compose call, in order.
compose_calls() { awk -F '\037' '$1 == "compose" {print $3, $4}' "$fakes_ctl/events"; }

# Each case gets fresh fakes; "ps" prints one container ID.
run_case() {
  local name=$1
  ok=1
  if install_fakes; then
    echo 0123456789abcdef0123 >"$fakes_ctl/out-ps"
    "$name"
  else
    ok=0
  fi
  stop_holder
  if [ $ok = 1 ]; then
    passed=$((passed + 1))
    echo "PASS $name"
  else
    failed=$((failed + 1))
    echo "FAIL $name"
    for f in out err; do
      [ -f "$state/$f" ] && sed "s/^/    $f: /" "$state/$f"
    done
    tr '\037' ' ' <"$fakes_ctl/events" | sed 's/^/    events: /'
  fi
}

# One fatal line: date, time to the second, the text; no log prefix.
fatal_line_matches() {
  local text=$1 first
  first=$(head -n 1 "$state/err")
  [[ $first =~ ^[0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ (.*)$ ]] &&
    [ "${BASH_REMATCH[1]}" = "$text" ]
}

# Line N of standard error: date, time to the second, the text.
stamped_line_matches() {
  local line
  line=$(sed -n "$1p" "$state/err")
  [[ $line =~ ^[0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ (.*)$ ]] &&
    [ "${BASH_REMATCH[1]}" = "$2" ]
}

case_unreachable_release_server_is_fatal() {
  start_root unreachable || {
    ok=0
    return
  }
  start_service
  wait_exit 60
  check "exit status 1 (got $status)" [ "$status" = 1 ]
  check "the fatal line names the unresolvable release host" \
    grep -qE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} .*releases\.belvane\.invalid' "$state/err"
  check "the first stack was looked for" grep -q 'No active proxy found, downloading latest' "$state/out"
  check "no later stack was touched" not grep -q database "$state/out"
  check "no compose command ran" [ ! -s "$fakes_ctl/events" ]
  check "the port was never opened" not grep -q 'listening on' "$state/out"
  local mode
  mode=$(in_root stat -c %a /data/quorbin /data/quorbin/run /data/quorbin/dl | tr '\n' ' ')
  check "working directories created with mode 0600 (got $mode)" [ "$mode" = "600 600 600 " ]
}

install_active_files() {
  in_root sh -c 'mkdir -p /data/quorbin/run && for s in proxy database quorbin; do echo "name: $s" >/data/quorbin/run/$s.yaml; done'
}

health_is_ok() { [ "$(in_root curl -s http://127.0.0.1:8088/belvane/healthz)" = ok ]; }

case_port_stays_closed_during_bootstrap() {
  start_root closed || {
    ok=0
    return
  }
  install_active_files
  in_root_bg python3 "$work/admin.py" "$state/patches"
  wait_port 2019
  : >"$fakes_ctl/block-up@quorbin.yaml"
  start_service
  local i
  for i in $(seq 300); do
    [ -e "$fakes_ctl/blocked-up" ] && break
    sleep 0.1
  done
  check "the last stack is being brought up" [ -e "$fakes_ctl/blocked-up" ]
  check "the control port refuses connections meanwhile" not port_open
  rm -f "$fakes_ctl/block-up@quorbin.yaml"
  for i in $(seq 300); do
    port_open && break
    sleep 0.1
  done
  check "the control port opens once the bootstrap is done" port_open
  check "health answers" health_is_ok
  check "the stacks came up in order" diff <(compose_calls) <(printf '%s\n' \
    "/data/quorbin/run/proxy.yaml up" "/data/quorbin/run/database.yaml up" \
    "/data/quorbin/run/quorbin.yaml up" "/data/quorbin/run/quorbin.yaml ps")
  check "the proxy was pointed at the container, alone" \
    grep -qx '/config/apps/http/servers/srv0/routes/1/handle/0/upstreams \[{"dial":"0123456789ab:8080"}\]' "$state/patches"
  check "nothing was downloaded" not grep -q Downloading "$state/out"
}

case_failing_stack_is_fatal_with_the_command_text() {
  start_root failing || {
    ok=0
    return
  }
  install_active_files
  echo boom >"$fakes_ctl/fail-up@database.yaml"
  start_service
  wait_exit 60
  check "exit status 1 (got $status)" [ "$status" = 1 ]
  check "the fatal text is the failed command's, over two lines" fatal_line_matches \
    "cmd failed: docker-compose -f /data/quorbin/run/database.yaml up -d --force-recreate --remove-orphans"
  check "its second line is the command's standard error" \
    [ "$(sed -n 2p "$state/err")" = "stderr: boom" ]
  check "quorbin was not touched" not grep -q quorbin.yaml "$fakes_ctl/events"
  check "nothing after the command's standard error" [ "$(wc -l <"$state/err")" = 2 ]
}

# A failure the host can put right (no network edge, no engine, as Debian 12's docker-compose
# words them): the command's text as before, then one more line in the same form saying what
# to run.
case_host_failures_add_what_to_run() {
  start_root remedy || {
    ok=0
    return
  }
  install_active_files
  local stderrs=(
    'Network edge declared as external, but could not be found. Please create the network manually using `docker network create edge` and try again.'
    "docker.errors.DockerException: Error while fetching server API version: ('Connection aborted.', FileNotFoundError(2, 'No such file or directory'))"
  )
  local remedies=(
    'the Docker network edge is missing: create it with "docker network create edge", then start the service again ("belvanectl doctor" checks the whole host)'
    'the Docker engine is not reachable: start it with "systemctl start docker" ("docker info" shows whether it answers), then start the service again'
  )
  local i
  for i in "${!stderrs[@]}"; do
    printf '%s\n' "${stderrs[$i]}" >"$fakes_ctl/fail-up@proxy.yaml"
    rm -f "$state/status"
    start_service
    wait_exit 60
    check "exit status 1 (got $status) for: ${stderrs[$i]}" [ "$status" = 1 ]
    check "the fatal text is the failed command's" fatal_line_matches \
      "cmd failed: docker-compose -f /data/quorbin/run/proxy.yaml up -d --force-recreate --remove-orphans"
    check "its second line is the command's standard error" \
      [ "$(sed -n 2p "$state/err")" = "stderr: ${stderrs[$i]}" ]
    check "the third line says what to run: $(sed -n 3p "$state/err")" \
      stamped_line_matches 3 "${remedies[$i]}"
    check "and it is the last" [ "$(wc -l <"$state/err")" = 3 ]
    check "no later stack was touched" not grep -q database.yaml "$fakes_ctl/events"
  done
}

case_taken_address_fails_after_the_bootstrap() {
  start_root taken || {
    ok=0
    return
  }
  install_active_files
  in_root_bg python3 "$work/admin.py" "$state/patches"
  in_root_bg python3 "$work/occupy.py"
  wait_port 2019
  wait_port 8088
  start_service
  wait_exit 60
  check "exit status 1 (got $status)" [ "$status" = 1 ]
  check "the whole bootstrap ran first" [ "$(compose_calls | grep -c .)" = 4 ]
  check "the proxy was routed" [ -s "$state/patches" ]
  check "\"listening on :8088\" was logged" grep -qE '^\[belvane\] .* listening on :8088$' "$state/out"
  check "the fatal line says the address is in use" grep -q 'address already in use' "$state/err"
}

# Under systemd (Type=notify): a status line for each step of the start-up while the port
# is still closed, then READY=1 once it accepts connections, all from the service itself.
case_notify_socket_hears_the_bootstrap_then_ready() {
  start_root notify || {
    ok=0
    return
  }
  install_active_files
  in_root_bg python3 "$work/admin.py" "$state/patches"
  in_root_bg python3 "$work/notify.py" /run/notify.sock "$state/notify"
  wait_port 2019
  local i
  for i in $(seq 100); do
    in_root test -S /run/notify.sock && break
    sleep 0.1
  done
  : >"$fakes_ctl/block-up@quorbin.yaml"
  NOTIFY=/run/notify.sock start_service
  for i in $(seq 300); do
    [ -e "$fakes_ctl/blocked-up" ] && break
    sleep 0.1
  done
  sleep 0.5
  check "the last stack is being brought up" [ -e "$fakes_ctl/blocked-up" ]
  check "the port is closed meanwhile" not port_open
  check "no READY=1 yet" not grep -q 'READY=1' "$state/notify"
  check "the status named each step, the port closed" \
    grep -q '^closed belvane STATUS=start-up: exec: docker-compose -f /data/quorbin/run/database.yaml up' \
    "$state/notify"
  check "the status now is the command that runs" [ "$(tail -n 1 "$state/notify")" = \
    "closed belvane STATUS=start-up: exec: docker-compose -f /data/quorbin/run/quorbin.yaml up -d --force-recreate --remove-orphans" ]
  rm -f "$fakes_ctl/block-up@quorbin.yaml"
  for i in $(seq 300); do
    grep -q 'READY=1' "$state/notify" && break
    sleep 0.1
  done
  check "READY=1 came once the port accepted connections" grep -qx 'open belvane READY=1' "$state/notify"
  check "with the status that it serves" \
    grep -qx 'open belvane STATUS=serving the control API on :8088' "$state/notify"
  check "READY=1 only once" [ "$(grep -c 'READY=1' "$state/notify")" = 1 ]
  check "every message from the service's own process" not grep -v '^[a-z]* belvane ' "$state/notify"
  check "health answers" health_is_ok
}

# A notify socket that is not there changes nothing.
case_missing_notify_socket_changes_nothing() {
  start_root nosocket || {
    ok=0
    return
  }
  install_active_files
  in_root_bg python3 "$work/admin.py"
  wait_port 2019
  NOTIFY=/run/nothing-here.sock start_service
  local i
  for i in $(seq 300); do
    port_open && break
    sleep 0.1
  done
  check "health answers" health_is_ok
  check "nothing on standard error" [ ! -s "$state/err" ]
}

project_version=$(sed -n 's/^project(belvane VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
usage='usage: belvane [--help | --version]'

# Runs the binary inside the root with ARGS, at most 30 s; sets $status, $out and $err.
run_binary() {
  out=$(in_root timeout 30 "$bin" "$@" 2>"$state/err1")
  status=$?
  err=$(cat "$state/err1")
}

# What the host shows of a run: /data, /run, the compose calls.
host_state() {
  in_root find /data /run -mindepth 1 -printf '%p %m\n' | sort
  cat "$fakes_ctl/events"
}

# The first line of --version names the project version, with the suffix of non-default
# settings, and the same version the build tree configured.
version_line_ok() {
  local settings want
  [[ $1 =~ ^belvane\ $project_version(\+settings\.[0-9a-f]{8})?$ ]] || return 1
  settings=$(dirname "$bin")/../../../belvane-settings.env
  [ -f "$settings" ] || return 0
  want=$(sed -n "s/^BELVANE_VERSION='\(.*\)'$/\1/p" "$settings")
  [ "$1" = "belvane $want" ]
}

# --help and --version answer and exit 0; anything else is refused with exit 2 and one line;
# none of them creates a directory, takes the lock, reads the journal or runs a command.
case_arguments_touch_nothing() {
  start_root arguments || {
    ok=0
    return
  }
  local before after
  before=$(host_state)
  run_binary --version
  check "--version exits 0 (got $status)" [ "$status" = 0 ]
  check "--version: its first line names the version (got: ${out%%$'\n'*})" \
    version_line_ok "${out%%$'\n'*}"
  check "--version: then the revision" grep -qxE 'revision: ([0-9a-f]{40}|unknown)' <<<"$out"
  check "--version: and the deployment settings" \
    grep -qx 'release host: releases.belvane.invalid' <<<"$out"
  check "--version: nothing on standard error" [ -z "$err" ]
  run_binary --help
  check "--help exits 0 (got $status)" [ "$status" = 0 ]
  check "--help: the usage first" [ "${out%%$'\n'*}" = "$usage" ]
  check "--help: both options" grep -qE '^  --version ' <<<"$out"
  check "--help: nothing on standard error" [ -z "$err" ]
  local what args line wrong
  while IFS='|' read -r what args line; do
    eval "wrong=($args)"
    run_binary "${wrong[@]}"
    check "$what: exit 2 (got $status)" [ "$status" = 2 ]
    check "$what: nothing on standard output" [ -z "$out" ]
    check "$what: one line on standard error (got: $err)" \
      [ "$err" = "belvane: $line ($usage; with none, the service starts)" ]
  done <<'CASES'
an unknown option|--verbose|unknown argument "--verbose"
a short option|-h|unknown argument "-h"
an operand|start|unknown argument "start"
an empty argument|""|unknown argument ""
a control character|$'a\tb'|unknown argument "a\tb"
two known options|--version --help|2 arguments, at most one is read
a known option and more|--help x y|3 arguments, at most one is read
CASES
  after=$(host_state)
  check "the host is as it was" [ "$before" = "$after" ]
  check "no lock file, no working directory" not in_root test -e /run/belvane -o -e /data/quorbin
}

# A second process while one runs, here in the middle of its bootstrap, exits 1 at once with one
# line naming the first, having logged, read and run nothing; --version still answers. Once the
# first is killed, the kernel has released its lock and a new start serves.
case_second_instance_is_refused_until_the_first_is_gone() {
  start_root second || {
    ok=0
    return
  }
  install_active_files
  in_root_bg python3 "$work/admin.py"
  wait_port 2019
  : >"$fakes_ctl/block-up@quorbin.yaml"
  start_service
  local i pid before
  for i in $(seq 300); do
    [ -e "$fakes_ctl/blocked-up" ] && break
    sleep 0.1
  done
  check "the first is bringing up its last stack" [ -e "$fakes_ctl/blocked-up" ]
  pid=$(in_root cat /run/belvane/belvane.pid)
  check "the lock file names the first (PID $pid)" \
    [ "$(in_root cat "/proc/$pid/comm" 2>/dev/null)" = belvane ]
  before=$(host_state)
  run_binary
  check "the second exits 1 (got $status)" [ "$status" = 1 ]
  check "it logged nothing: no journal read, no key copied" [ -z "$out" ]
  check "its one line names the first" err_is_fatal_line \
    "belvane already runs as PID $pid (it holds /run/belvane/belvane.pid); this process exits and changes nothing: stop that one first (systemctl stop belvane, or kill $pid)"
  check "it ran no command and changed no file" [ "$(host_state)" = "$before" ]
  run_binary --version
  check "--version answers beside it (got $status)" [ "$status" = 0 ]

  rm -f "$fakes_ctl/block-up@quorbin.yaml"
  for i in $(seq 300); do
    port_open && break
    sleep 0.1
  done
  check "the first serves" health_is_ok
  in_root kill -KILL "$pid"
  wait_exit 30
  check "the first is gone (status $status)" [ "$status" != timeout ]
  rm -f "$state/status"
  start_service
  for i in $(seq 300); do
    port_open && break
    sleep 0.1
  done
  check "a new start after it serves" health_is_ok
  check "and holds the lock" [ "$(in_root cat /run/belvane/belvane.pid)" != "$pid" ]
}

# A lock that cannot be taken stops the start-up before it touches the host, in one line that
# says what the service needs.
case_unusable_lock_directory_is_fatal_at_once() {
  start_root nolock || {
    ok=0
    return
  }
  in_root touch /run/belvane
  local before
  before=$(host_state)
  run_binary
  check "exit status 1 (got $status)" [ "$status" = 1 ]
  check "nothing logged" [ -z "$out" ]
  check "one line naming the cause and the need" err_is_fatal_line \
    "cannot take the one-instance lock: mkdir /run/belvane: not a directory; the service needs /run/belvane writable (RuntimeDirectory=belvane in its unit)"
  check "the host is as it was" [ "$(host_state)" = "$before" ]
}

# $err (of run_binary) is one fatal line: date, time to the second, TEXT.
err_is_fatal_line() {
  [ "$(wc -l <"$state/err1")" = 1 ] && [[ $err =~ ^[0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9:]{8}\ (.*)$ ]] &&
    [ "${BASH_REMATCH[1]}" = "$1" ]
}

# The running service names the same build as --version: in its metrics and its release route.
case_build_identity_is_the_same_everywhere() {
  start_root identity || {
    ok=0
    return
  }
  install_active_files
  in_root_bg python3 "$work/admin.py"
  wait_port 2019
  start_service
  local i version revision
  for i in $(seq 300); do
    port_open && break
    sleep 0.1
  done
  run_binary --version
  version=$(sed -n '1s/^belvane //p' <<<"$out")
  revision=$(sed -n 's/^revision: //p' <<<"$out")
  check "--version names a version and a revision" [ -n "$version" ] && [ -n "$revision" ]
  check "the metrics' gauge" grep -qxF "belvane_build_info{version=\"$version\",revision=\"$revision\"} 1" \
    <(in_root curl -s http://127.0.0.1:8088/belvane/metrics)
  check "the release route" [ "$(in_root curl -s http://127.0.0.1:8088/belvane/quorbin/release |
    python3 -c 'import json, sys; r = json.load(sys.stdin); print(r["service_version"], r["service_revision"])')" = \
    "$version $revision" ]
}

# The metrics' support access gauge as the service wires it: closed at the start, open after a
# grant, closed after the removal.
case_support_access_gauge_follows_grants() {
  start_root gauge || {
    ok=0
    return
  }
  install_active_files
  in_root mkdir -p /data/ssh
  in_root_bg python3 "$work/admin.py"
  wait_port 2019
  start_service
  local i
  for i in $(seq 300); do
    port_open && break
    sleep 0.1
  done
  gauge() {
    in_root curl -s http://127.0.0.1:8088/belvane/metrics |
      sed -n 's/^belvane_support_access_granted //p'
  }
  check "closed at the start (got $(gauge))" [ "$(gauge)" = 0 ]
  in_root curl -s -X POST http://127.0.0.1:8088/belvane/grant_access >/dev/null
  check "open after a grant (got $(gauge))" [ "$(gauge)" = 1 ]
  in_root curl -s -X POST http://127.0.0.1:8088/belvane/remove_access >/dev/null
  check "closed after the removal (got $(gauge))" [ "$(gauge)" = 0 ]
}

for c in case_arguments_touch_nothing case_second_instance_is_refused_until_the_first_is_gone \
  case_unusable_lock_directory_is_fatal_at_once case_build_identity_is_the_same_everywhere \
  case_unreachable_release_server_is_fatal case_port_stays_closed_during_bootstrap \
  case_notify_socket_hears_the_bootstrap_then_ready case_missing_notify_socket_changes_nothing \
  case_failing_stack_is_fatal_with_the_command_text case_host_failures_add_what_to_run \
  case_taken_address_fails_after_the_bootstrap case_support_access_gauge_follows_grants; do
  run_case "$c"
done
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
