#!/usr/bin/env bash
# A real host in a box: a private network, mount and PID namespace holding a Docker engine,
# the release server (HTTPS on port 443 under the release host's own name, signed by a test
# CA) and, on demand, the belvane service in a private root where its fixed paths
# ("/data/...", "/run/config/...") are fresh tmpfs. Nothing is mounted, started or listened
# on in the machine's own namespaces; everything lives under one state directory.
#
#   sandbox.sh start                 clean up any earlier run, then bring the host up
#   sandbox.sh status                what is running
#   sandbox.sh stop                  stop everything, keep the state directory (logs)
#   sandbox.sh clean                 stop everything, also what a killed run left; remove state
#   sandbox.sh exec [--] CMD...      run CMD inside the host (its root, network and PIDs)
#   sandbox.sh entry                 the command line that runs what follows it as exec does
#                                    (NUL-terminated words), valid while the host runs: for
#                                    callers that enter the host thousands of times
#   sandbox.sh shell                 an interactive shell inside the host
#   sandbox.sh docker ARGS...        the docker client, pointed at the host's engine
#   sandbox.sh service-start BINARY [--no-wait]
#                                    copy BINARY in and start it; waits for its control port
#                                    unless --no-wait
#   sandbox.sh service-wait          wait for the control port of a started service
#   sandbox.sh service-stop          end the service (SIGTERM)
#   sandbox.sh service-kill          end the service with SIGKILL
#   sandbox.sh service-pid           the service's PID, if it runs
#   sandbox.sh engine-restart        stop the host's Docker engine (SIGTERM: it stops the
#                                    containers) and start it again; containers whose restart
#                                    policy says so come back by themselves
#   sandbox.sh holder-pid            the host's init PID, whose namespaces are the host's
#   sandbox.sh env                   the state directory, DOCKER_HOST and the private root, as
#                                    NAME=VALUE lines
#   sandbox.sh images                make the host's images in another engine: the one at
#                                    BELVANE_SANDBOX_ENGINE (a DOCKER_HOST value)
#
# Environment: BELVANE_SANDBOX_DIR (state directory, default /var/tmp/belvane-sandbox),
# BELVANE_SANDBOX_WAIT (seconds to wait for the service's control port, default 300),
# BELVANE_SETTINGS (the settings of the build whose binary the host will run, read by start:
# the release host and path, the proxy's admin address; default build/release/belvane-settings.env
# of this checkout).
set -euo pipefail

SANDBOX_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_ROOT=$(cd "$SANDBOX_SRC/.." && pwd)
STATE=${BELVANE_SANDBOX_DIR:-/var/tmp/belvane-sandbox}
ROOT=$STATE/root
PIDS=$STATE/pids
LOGS=$STATE/logs
SOCK=$STATE/engine/docker.sock
SETTINGS=${BELVANE_SETTINGS:-$REPO_ROOT/build/release/belvane-settings.env}
MARKER=.belvane-sandbox
# Containers' cgroups go below a parent of the sandbox's own, so a clean-up finds them.
CGROUP_PARENT=belvane-sandbox-$(printf '%s' "$STATE" | cksum | cut -d' ' -f1)
SANDBOX_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

export DOCKER_HOST=${BELVANE_SANDBOX_ENGINE:-unix://$SOCK}
export DOCKER_BUILDKIT=0

# shellcheck source=sandbox/lib/settings.sh
source "$SANDBOX_SRC/lib/settings.sh"

say() { printf '[sandbox] %s\n' "$*" >&2; }
die() {
  printf '[sandbox] error: %s\n' "$*" >&2
  exit 1
}

# Prints the last lines of a log file, indented, to help read why a piece did not come up.
show_log() {
  local file=$1
  [ -f "$file" ] || return 0
  printf '[sandbox] --- last lines of %s ---\n' "$file" >&2
  tail -n "${2:-25}" "$file" | sed 's/^/    /' >&2
}

# wait_until [-s STEP] [-l LOG]... [-n LINES] SECONDS WHAT CMD...: runs CMD every STEP seconds
# (default 0.2) until it succeeds. CMD dies by itself when what it waits for has gone. When
# SECONDS pass first, shows the last LINES of each LOG and dies with "WHAT within SECONDS s";
# with an empty WHAT it returns 1 instead.
wait_until() {
  local step=0.2 logs=() lines=25 opt OPTIND=1 OPTARG
  while getopts 's:l:n:' opt; do
    case $opt in
      s) step=$OPTARG ;;
      l) logs+=("$OPTARG") ;;
      n) lines=$OPTARG ;;
      *) die "wait_until: unknown option" ;;
    esac
  done
  shift $((OPTIND - 1))
  local seconds=$1 what=$2 deadline log
  shift 2
  deadline=$((SECONDS + seconds))
  until "$@"; do
    if [ $SECONDS -ge $deadline ]; then
      [ -n "$what" ] || return 1
      for log in "${logs[@]}"; do show_log "$log" "$lines"; done
      die "$what within $seconds s"
    fi
    sleep "$step"
  done
}

require_root() {
  [ "$(id -u)" = 0 ] || die "run as root (the sandbox creates namespaces and mounts)"
}

check_state_dir() {
  case $STATE in
    /*/*) ;;
    *) die "BELVANE_SANDBOX_DIR must be an absolute path at least two levels deep: $STATE" ;;
  esac
  case $STATE in
    *[[:space:]]*) die "BELVANE_SANDBOX_DIR must not contain blanks: $STATE" ;;
  esac
}

# --- processes -----------------------------------------------------------------------------

# True when PID is alive and lives in the sandbox's private root.
in_sandbox() {
  local pid=$1 link
  [ -n "$pid" ] && [ -d "/proc/$pid" ] || return 1
  link=$(readlink "/proc/$pid/root" 2>/dev/null) || return 1
  [ "$link" = "$ROOT" ]
}

read_pid() { cat "$PIDS/$1.pid" 2>/dev/null || true; }

# The namespace's init, or nothing when the sandbox is not running.
holder_pid() {
  local pid
  pid=$(read_pid holder)
  if in_sandbox "$pid"; then echo "$pid"; fi
}

require_holder() {
  local pid
  pid=$(holder_pid)
  [ -n "$pid" ] || die "the sandbox is not running (start it with: $0 start)"
  echo "$pid"
}

gone() { ! [ -d "/proc/$1" ] || [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" = Z ]; }

# Waits until PID is gone or SECONDS pass; returns 1 on time-out.
wait_gone() { wait_until "$2" "" gone "$1"; }

# child_of PID MESSAGE LOG: sets the caller's "child" to the first child of PID, and succeeds
# once there is one. Shows LOG and dies with MESSAGE when PID has ended without one.
child_of() {
  child=$(awk '{print $1}' "/proc/$1/task/$1/children" 2>/dev/null || true)
  [ -n "$child" ] && return 0
  if ! [ -d "/proc/$1" ]; then
    show_log "$3"
    die "$2"
  fi
  return 1
}

# fail_if_ended NAME MESSAGE [LINES]: shows NAME's log and dies with MESSAGE when the program
# NAME (started by launch) no longer runs; otherwise returns 1, "not ready yet".
fail_if_ended() {
  if ! in_sandbox "$(read_pid "$1")"; then
    show_log "$LOGS/$1.log" "${3:-25}"
    die "$2"
  fi
  return 1
}

# The command line that runs what follows it in the sandbox with a clean environment, as
# NUL-terminated words.
entry() {
  local holder
  holder=$(require_holder)
  printf '%s\0' nsenter -t "$holder" -m -n -p -r -w -- env -i PATH="$SANDBOX_PATH" \
    HOME="$STATE/home" TERM="${TERM:-dumb}" DOCKER_HOST="$DOCKER_HOST" DOCKER_BUILDKIT=0
}

# Runs a command in the sandbox with a clean environment.
in_ns() {
  local words
  mapfile -d '' -t words < <(entry)
  [ ${#words[@]} -gt 0 ] || exit 1
  "${words[@]}" "$@"
}

# Starts a long-running program in the sandbox, detached, output appended to LOG; records
# its PID (as the machine sees it) in pids/NAME.pid.
launch() {
  local name=$1 log=$2 holder launcher child=""
  shift 2
  holder=$(require_holder)
  setsid nsenter -t "$holder" -m -n -p -r -w -- "$@" >>"$log" 2>&1 </dev/null &
  launcher=$!
  # nsenter forks once to enter the PID namespace; that child is the program.
  wait_until -s 0.05 10 "$name did not start" child_of "$launcher" "$name exited at once" "$log"
  echo "$child" >"$PIDS/$name.pid"
}

# Ends a program started by launch: SIGNAL first, SIGKILL after SECONDS.
end_program() {
  local name=$1 signal=$2 seconds=$3 pid
  pid=$(read_pid "$name")
  if in_sandbox "$pid"; then
    kill "-$signal" "$pid" 2>/dev/null || true
    if ! wait_gone "$pid" "$seconds"; then
      say "$name (PID $pid) did not end within $seconds s of SIG$signal; killing it"
      kill -KILL "$pid" 2>/dev/null || true
      wait_gone "$pid" 10 || say "$name (PID $pid) is still there"
    fi
  fi
  rm -f "$PIDS/$name.pid"
}

# --- clean-up ------------------------------------------------------------------------------

# Kills what is left of any run that used this state directory, whether it was stopped, is
# still running, or was killed half-way: the namespace's init (which takes every process in
# the namespaces with it, containers included), any other process in the private root, then
# the engine's cgroups. Mounts live only in the private mount namespace and go with it.
reap() {
  local pid holder
  holder=$(read_pid holder)
  if in_sandbox "$holder"; then
    kill -KILL "$holder" 2>/dev/null || true
    wait_gone "$holder" 20 || die "the sandbox's init (PID $holder) does not go away"
  fi
  # A process whose root is the private root, in case an init was never recorded.
  local entry
  for entry in /proc/[0-9]*; do
    pid=${entry#/proc/}
    if in_sandbox "$pid"; then
      kill -KILL "$pid" 2>/dev/null || true
      wait_gone "$pid" 10 || die "PID $pid in the sandbox root does not go away"
    fi
  done
  local dir
  for dir in /sys/fs/cgroup/*/"$CGROUP_PARENT" /sys/fs/cgroup/"$CGROUP_PARENT"; do
    [ -d "$dir" ] || continue
    find "$dir" -depth -type d -exec rmdir {} \; 2>/dev/null || true
    [ -d "$dir" ] && say "cgroup $dir is still in use"
  done
  rm -f "$PIDS"/*.pid 2>/dev/null || true
}

cmd_clean() {
  require_root
  check_state_dir
  if [ -e "$STATE" ] && ! [ -e "$STATE/$MARKER" ]; then
    die "$STATE exists but was not made by the sandbox; not touching it"
  fi
  [ -e "$STATE" ] || return 0
  reap
  if grep -qF " $STATE" /proc/self/mountinfo; then
    die "something is mounted below $STATE in the machine's namespace; not removing it"
  fi
  rm -rf --one-file-system "$STATE"
  say "removed $STATE"
}

cmd_stop() {
  require_root
  check_state_dir
  [ -e "$STATE/$MARKER" ] || {
    say "nothing to stop"
    return 0
  }
  if [ -n "$(holder_pid)" ]; then
    end_program service TERM 10
    end_program release-server TERM 10
    # The engine stops its containers first (each has a 10 s stop time-out).
    end_program dockerd TERM 45
  fi
  reap
  say "stopped; logs are in $LOGS"
}

# --- start ---------------------------------------------------------------------------------

make_pki() {
  local pki=$STATE/pki
  mkdir -p "$pki"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
    -subj "/CN=belvane sandbox test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$pki/ca.key" -out "$pki/ca.crt" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj "/CN=$BELVANE_RELEASE_HOST" -keyout "$pki/releases.key" -out "$pki/releases.csr" \
    2>/dev/null
  printf '%s\n' "subjectAltName=DNS:$BELVANE_RELEASE_HOST" "basicConstraints=CA:FALSE" \
    "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >"$pki/releases.ext"
  openssl x509 -req -in "$pki/releases.csr" -CA "$pki/ca.crt" -CAkey "$pki/ca.key" \
    -CAcreateserial -days 30 -extfile "$pki/releases.ext" -out "$pki/releases.crt" 2>/dev/null
  mkdir -p "$STATE/etc"
  cat /etc/ssl/certs/ca-certificates.crt "$pki/ca.crt" >"$STATE/etc/ca-certificates.crt"
  {
    grep -v "[[:space:]]$BELVANE_RELEASE_HOST\$" /etc/hosts || true
    echo "127.0.0.1 $BELVANE_RELEASE_HOST"
  } >"$STATE/etc/hosts"
  # No name server: the host's containers only look up each other, which the engine answers.
  printf '# the sandbox host has no name server\nnameserver 127.0.0.1\n' >"$STATE/etc/resolv.conf"
}

# The namespaces' init: the first child of unshare, once it is in the private root.
holder_ready() {
  child_of "$1" "the namespaces could not be set up" "$LOGS/holder.log" && in_sandbox "$child"
}

start_holder() {
  local unshare_pid child="" top_state top_repo
  top_state=$(echo "$STATE" | cut -d/ -f2)
  top_repo=$(echo "$REPO_ROOT" | cut -d/ -f2)
  cp "$SANDBOX_SRC/lib/holder-init.sh" "$STATE/holder-init.sh"
  setsid unshare --pid --fork --mount-proc --net --mount --propagation private -- \
    bash "$STATE/holder-init.sh" "$STATE" "$top_state" "$top_repo" \
    >"$LOGS/holder.log" 2>&1 </dev/null &
  unshare_pid=$!
  wait_until -s 0.1 -l "$LOGS/holder.log" 20 "the private root was not ready" \
    holder_ready "$unshare_pid"
  echo "$child" >"$PIDS/holder.pid"
  say "namespaces ready (init PID $child, private root $ROOT)"
}

engine_answers() {
  docker version --format '{{.Server.Version}}' >/dev/null 2>&1 ||
    fail_if_ended dockerd "the Docker engine exited while starting"
}

start_engine() {
  mkdir -p "$STATE/engine/data" "$STATE/engine/exec"
  echo '{}' >"$STATE/engine/daemon.json"
  launch dockerd "$LOGS/dockerd.log" env -i PATH="$SANDBOX_PATH" HOME="$STATE/home" \
    dockerd --config-file "$STATE/engine/daemon.json" \
    --data-root "$STATE/engine/data" --exec-root "$STATE/engine/exec" \
    --pidfile "$STATE/engine/dockerd.pid" -H "unix://$SOCK" \
    --cgroup-parent "/$CGROUP_PARENT" --log-level warn
  wait_until -s 0.5 -l "$LOGS/dockerd.log" 60 "the Docker engine did not answer on $SOCK" \
    engine_answers
  # Clients inside the host find the engine at the usual place too.
  in_ns ln -sfn "$SOCK" /run/docker.sock
  say "Docker engine $(docker version --format '{{.Server.Version}}') up ($SOCK)"
  docker network inspect edge >/dev/null 2>&1 || docker network create edge >/dev/null
  say "network \"edge\" ready"
}

# import_image TAG ROOT SETTING...: the image of the root file system ROOT with SETTINGs in
# Dockerfile form (CMD, ENV, EXPOSE), imported in one step: an image built from a Dockerfile
# costs a container per instruction, per host.
import_image() {
  local tag=$1 root=$2 setting started=$SECONDS
  shift 2
  local changes=()
  for setting in "$@"; do changes+=(--change "$setting"); done
  if ! tar -C "$root" -c . | docker import "${changes[@]}" - "$tag" >"$LOGS/build.log" 2>&1; then
    show_log "$LOGS/build.log" 40
    die "making image $tag failed"
  fi
  say "image $tag made ($((SECONDS - started)) s)"
}

# Every image is Debian's static busybox, a link in /bin for each of its programs, and what the
# image adds (sandbox/images/NAME).
build_images() {
  local ctx=$STATE/images src=$SANDBOX_SRC/images lib version applet root
  rm -rf "$ctx"
  local base=$ctx/busybox
  mkdir -p "$base/bin" "$base/tmp" "$base/etc" "$base/var/lib"
  cp /bin/busybox "$base/bin/busybox"
  for applet in $(/bin/busybox --list); do
    [ "$applet" = busybox ] || ln -s busybox "$base/bin/$applet"
  done
  import_image belvane-sandbox/busybox:1.35 "$base" 'CMD ["/bin/sh"]'

  # The reverse proxy: Debian's caddy binary and the libraries it links.
  root=$ctx/proxy
  cp -a "$base" "$root"
  mkdir -p "$root/usr/bin" "$root/etc/caddy"
  cp /usr/bin/caddy "$root/usr/bin/caddy"
  for lib in $(ldd /usr/bin/caddy | grep -oE '/[^ ]+'); do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
  cp "$src/proxy/caddy.json" "$root/etc/caddy/caddy.json"
  import_image belvane-sandbox/proxy:2.6.2 "$root" 'ENV XDG_CONFIG_HOME=/config' \
    'ENV XDG_DATA_HOME=/data' 'EXPOSE 80 2019' \
    'CMD ["/usr/bin/caddy", "run", "--config", "/etc/caddy/caddy.json"]'

  # A stand-in for the host's database stack: keeps a data directory on a volume and answers
  # on port 5432 so that the stack has something to be up for.
  root=$ctx/database
  cp -a "$base" "$root"
  cp "$src/database/database" "$root/bin/database"
  import_image belvane-sandbox/database:1.0 "$root" 'EXPOSE 5432' 'CMD ["/bin/database"]'

  # The application: answers every request on port 8080 with its own version text, and
  # /cgi-bin/slow?SECONDS after that many seconds; /ready.txt is the health path a release
  # file may declare.
  for version in $(release_versions); do
    root=$ctx/quorbin-$version
    cp -a "$base" "$root"
    mkdir -p "$root/www/cgi-bin"
    echo "quorbin $version" >"$root/www/index.html"
    echo "quorbin $version ready" >"$root/www/ready.txt"
    sed "s/@VERSION@/$version/" "$src/quorbin/slow" >"$root/www/cgi-bin/slow"
    chmod 755 "$root/www/cgi-bin/slow"
    cp "$src/quorbin/quorbin" "$root/bin/quorbin"
    cp "$src/quorbin/failing" "$root/bin/quorbin-failing"
    import_image "belvane-sandbox/quorbin:$version" "$root" "ENV QUORBIN_VERSION=$version" \
      'EXPOSE 8080' 'CMD ["/bin/quorbin"]'
  done
}

# The application versions the release tree holds.
release_versions() {
  local dir
  for dir in "$SANDBOX_SRC/releases/$BELVANE_RELEASE_PATH"/*/; do
    dir=${dir%/}
    dir=${dir##*/}
    [ "$dir" = latest ] || echo "$dir"
  done
}

# The same check the service's own client makes: the name from the hosts file, the
# certificate against the system bundle (which now holds the test CA).
releases_answer() {
  in_ns curl -fsS -m 2 -o /dev/null \
    "https://$BELVANE_RELEASE_HOST/$BELVANE_RELEASE_PATH/latest/quorbin.yaml" \
    2>"$LOGS/release-check.log" ||
    fail_if_ended release-server "the release server exited while starting"
}

start_release_server() {
  local rs=$STATE/release-server
  mkdir -p "$rs/storage" "$rs/home"
  cp -r "$SANDBOX_SRC/releases" "$rs/tree"
  sed "s|@STATE@|$STATE|g" "$SANDBOX_SRC/release-server/caddy.json.in" >"$rs/caddy.json"
  launch release-server "$LOGS/release-server.log" env -i PATH="$SANDBOX_PATH" \
    HOME="$rs/home" XDG_CONFIG_HOME="$rs/home" XDG_DATA_HOME="$rs/home" \
    caddy run --config "$rs/caddy.json"
  wait_until -s 0.3 -l "$LOGS/release-check.log" -l "$LOGS/release-server.log" 20 \
    "the release server did not answer https://$BELVANE_RELEASE_HOST/" releases_answer
  say "release server up: https://$BELVANE_RELEASE_HOST/$BELVANE_RELEASE_PATH/" \
    "(versions: $(release_versions | tr '\n' ' '))"
}

cmd_start() {
  require_root
  check_state_dir
  local tool
  for tool in unshare nsenter dockerd containerd docker docker-compose docker-init caddy openssl curl busybox; do
    command -v "$tool" >/dev/null || die "$tool is missing (run scripts/install-deps.sh)"
  done
  [ -x /usr/bin/docker-init ] || die "/usr/bin/docker-init is missing (package docker.io)"
  [ -x /bin/busybox ] || die "/bin/busybox is missing (package busybox-static)"
  load_settings "$SETTINGS" || die "the host needs the settings of the build it will run"
  case $BELVANE_RELEASE_HOST in
    *:*) die "the release server listens on port 443 only, not for $BELVANE_RELEASE_HOST" ;;
  esac
  [ -d "$SANDBOX_SRC/releases/$BELVANE_RELEASE_PATH" ] ||
    die "the release tree sandbox/releases has no $BELVANE_RELEASE_PATH"
  cmd_clean
  local started=$SECONDS
  mkdir -p "$STATE" "$PIDS" "$LOGS" "$STATE/home" "$STATE/bin"
  touch "$STATE/$MARKER"
  # Later commands read the settings the host was made with.
  cp "$SETTINGS" "$STATE/settings.env"
  # The files of the package the service needs beside its binary, where the package puts
  # them: the compose wrapper, first on the PATH the unit gives the service.
  install -D -m 0755 "$REPO_ROOT/packaging/docker-compose" \
    "$STATE/package/usr/lib/belvane/bin/docker-compose"
  make_pki
  say "test CA and certificate for $BELVANE_RELEASE_HOST made"
  start_holder
  start_engine
  build_images
  start_release_server
  say "host up in $((SECONDS - started)) s"
}

# --- service -------------------------------------------------------------------------------

service_running() { in_sandbox "$(read_pid service)"; }

# The PATH the packaged unit gives the service.
unit_path() {
  local path
  path=$(sed -n 's/^Environment=PATH=//p' "$REPO_ROOT/packaging/belvane.service")
  [ -n "$path" ] || die "packaging/belvane.service sets no PATH"
  echo "$path"
}

cmd_service_start() {
  require_root
  local binary=${1:-}
  [ -n "$binary" ] || die "usage: $0 service-start BINARY [--no-wait]"
  [ -x "$binary" ] || die "$binary is not an executable file"
  require_holder >/dev/null
  service_running && die "the service is already running (PID $(read_pid service))"
  cp "$binary" "$STATE/bin/belvane.new"
  mv -f "$STATE/bin/belvane.new" "$STATE/bin/belvane"
  local n=1 path
  path=$(unit_path) || exit 1
  while [ -e "$LOGS/service.$n.log" ]; do n=$((n + 1)); done
  ln -sfn "service.$n.log" "$LOGS/service.log"
  # The service reads no configuration; only PATH (the unit's own, which puts the package's
  # compose wrapper first) and the engine's socket matter. The CA variables name the same
  # bundle the sandbox bound over.
  launch service "$LOGS/service.$n.log" env -i \
    PATH="$path" HOME="$STATE/home" DOCKER_HOST="$DOCKER_HOST" \
    DOCKER_CONFIG="$STATE/home/.docker" LANG=C.UTF-8 TZ="${TZ:-UTC}" \
    SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt \
    CURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt \
    "$STATE/bin/belvane"
  say "service started (PID $(read_pid service), log $LOGS/service.$n.log)"
  if [ "${2:-}" != --no-wait ]; then cmd_service_wait; fi
}

control_port_answers() {
  in_ns curl -fsS -m 2 -o /dev/null http://127.0.0.1:8088/belvane/healthz 2>/dev/null ||
    fail_if_ended service "the service exited before its control port opened" 40
}

cmd_service_wait() {
  wait_until -s 0.5 -l "$LOGS/service.log" -n 40 "${BELVANE_SANDBOX_WAIT:-300}" \
    "the service's control port :8088 did not answer" control_port_answers
  say "service answers on :8088"
}

cmd_service_pid() {
  service_running || return 1
  read_pid service
}

# --- engine --------------------------------------------------------------------------------

# What a host's reboot of its engine (an upgrade, a crash and its restart) does to the stacks.
cmd_engine_restart() {
  require_root
  require_holder >/dev/null
  local started=$SECONDS
  end_program dockerd TERM 45
  say "Docker engine stopped ($((SECONDS - started)) s)"
  start_engine
  say "Docker engine restarted in $((SECONDS - started)) s"
}

# --- status --------------------------------------------------------------------------------

cmd_status() {
  local holder
  holder=$(holder_pid)
  if [ -z "$holder" ]; then
    echo "sandbox: not running (state directory $STATE)"
    return 1
  fi
  echo "sandbox: running, init PID $holder, state $STATE"
  local name pid
  for name in dockerd release-server service; do
    pid=$(read_pid "$name")
    if in_sandbox "$pid"; then echo "  $name: PID $pid"; else echo "  $name: not running"; fi
  done
  echo "containers:"
  docker ps --format '  {{.ID}}  {{.Label "com.docker.compose.project"}}/{{.Label "com.docker.compose.service"}}  {{.Image}}  {{.Status}}' 2>/dev/null ||
    echo "  (engine not answering)"
  echo "active compose files:"
  in_ns sh -c 'ls -l /data/quorbin/run /data/quorbin/dl 2>/dev/null | sed "s/^/  /"' || true
  if load_settings "$STATE/settings.env"; then
    echo "proxy upstream: $(in_ns curl -s -m 2 "$BELVANE_PROXY_DIAL_URL" ||
      echo '(proxy admin not answering)')"
  fi
  echo "application through the proxy: $(in_ns curl -s -m 5 http://127.0.0.1/ || echo '(no answer)')"
  if service_running; then
    echo "service health: $(in_ns curl -s -m 2 http://127.0.0.1:8088/belvane/healthz || echo '(no answer)')"
  fi
}

main() {
  local cmd=${1:-}
  [ $# -gt 0 ] && shift
  case $cmd in
    start) cmd_start ;;
    stop) cmd_stop ;;
    clean) cmd_clean ;;
    status) cmd_status ;;
    exec)
      [ "${1:-}" = -- ] && shift
      [ $# -gt 0 ] || die "usage: $0 exec CMD..."
      in_ns "$@"
      ;;
    entry) entry ;;
    shell) in_ns bash -i ;;
    docker) docker "$@" ;;
    service-start) cmd_service_start "$@" ;;
    service-wait) cmd_service_wait ;;
    service-stop) end_program service TERM 10 ;;
    service-kill) end_program service KILL 10 ;;
    service-pid) cmd_service_pid ;;
    engine-restart) cmd_engine_restart ;;
    holder-pid) require_holder ;;
    images)
      [ -n "${BELVANE_SANDBOX_ENGINE:-}" ] || die "images: set BELVANE_SANDBOX_ENGINE"
      load_settings "$SETTINGS" || die "the images need the settings of the build"
      mkdir -p "$LOGS"
      build_images
      ;;
    env) printf 'BELVANE_SANDBOX_DIR=%s\nDOCKER_HOST=%s\nROOT=%s\n' "$STATE" "$DOCKER_HOST" "$ROOT" ;;
    *)
      sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2
      exit 2
      ;;
  esac
}

main "$@"
