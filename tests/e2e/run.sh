#!/usr/bin/env bash
# End-to-end suite: the service binary on a real host in a box (sandbox/sandbox.sh): a Docker
# engine, the proxy, database and application stacks from the HTTPS release server, the
# service's fixed paths on tmpfs in a private root. Run as root from anywhere:
#
#   tests/e2e/run.sh BINARY
#
# Cases run in order on one host, each starting from where the previous one left it
# (BELVANE_E2E_PART=1 runs case 1 and those up to 13, BELVANE_E2E_PART=2 case 1 and 18, 19, 6,
# 14 to 17, BELVANE_E2E_PART=3 case 1 and those from 22 on, each on a fresh host; all of them
# run 1 to 13, then 22 on, then 18 on, since case 14 leaves a host that does not start):
#   1 fresh host          2 update under traffic      3 update to a missing version
#   4 restart under traffic   5 support access            7 two updates at once
#   8 the command-line client (belvanectl, found at src/ctl/belvanectl of the build tree that holds BINARY)
#   9 update to the active release      10 updates to broken releases (exits; unhealthy)
#   11 a slow request across the switch      12 metrics, release and history
#   13 refusals and odd paths (checked against the API document like every reply)
#   18 update under traffic, the proxy's retry window removed      19 proxy restart
#   6 SIGKILL during an update, then a restart (twice: new stack started; proxy switched)
#   14 a release file that names no compose project: the start-up refuses it
#   15 an update to "latest" killed after its up     16 1.3.0 -> 1.2.0 -> 1.2.0, then a rollback
#   17 SIGKILLs at random moments of updates and rollbacks, each followed by a restart
#   20 a release that dies within the watch after the switch
#   21 updates with 3-second requests in flight at each switch
#   22 update to a release that answers 500 (never ready)
#   23 update to a release that answers 500 from 2 s after the switch (routed back)
#   24 updates with 3-second requests in flight, the proxy's policy set to "random" before each
#      switch; the route keeper puts it back between updates
#   25 update to a release that listens after 20 s (and declares its health path)
#   26 a Docker engine restart while the service waits for the new release to get ready
# Every reply of the control API the suite receives is checked against docs/openapi.yaml at
# the end of its case (tests/e2e/check_reply.py); a reply that does not match fails the case.
# Prints a table of what each case measured and a last line "N passed, M failed"; exits
# non-zero when any case fails. The host's state directory (BELVANE_E2E_DIR, default
# /var/tmp/belvane-e2e) is removed after a fully passing run and kept, stopped, otherwise.
# The build's settings come from belvane-settings.env at the root of BINARY's build tree, or
# from BELVANE_SETTINGS.
set -uo pipefail

# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" "$@"
export BELVANE_SANDBOX_DIR=${BELVANE_E2E_DIR:-/var/tmp/belvane-e2e}
STATE=$BELVANE_SANDBOX_DIR
WORK=$STATE/e2e
RUN_DIR=/data/quorbin/run
DL_DIR=/data/quorbin/dl
OVERLAY=/data/ssh/authorized_keys
METADATA=/run/config/ssh/authorized_keys
SUPPORT_KEY=${BELVANE_SUPPORT_KEY:-$(cat "$REPO/scripts/demo-support-key.pub" 2>/dev/null)}
TASK_WAIT=${BELVANE_E2E_TASK_WAIT:-300}
# Which cases: all of them, or one of three parts (BELVANE_E2E_PART=1, 2 or 3), each on a host
# of its own from its first start, so that several hosts run the suite side by side.
PART=${BELVANE_E2E_PART:-all}
case $PART in
  all | 1 | 2 | 3) ;;
  *)
    echo "BELVANE_E2E_PART must be 1, 2, 3 or all, not $PART" >&2
    exit 2
    ;;
esac

# --- bookkeeping ---------------------------------------------------------------------------

finish() {
  local passed=0
  log ""
  log "replies of the control API checked against docs/openapi.yaml: $REPLIES_CHECKED," \
    "in $REPLIES_BAD cases some did not match"
  summarize && passed=1
  "$SB" stop >/dev/null 2>&1 || true
  if [ "$passed" = 1 ]; then
    "$SB" clean >/dev/null 2>&1 || true
  else
    log "the host's logs are kept in $STATE/logs"
  fi
  log "$PASSED passed, $FAILED failed"
  [ "$passed" = 1 ]
  exit $?
}

# A failure that makes the remaining cases meaningless.
abort() {
  fail "$1"
  end_case "" "" "aborted"
  finish
}

# --- the host ------------------------------------------------------------------------------

# The suite's polls enter the host thousands of times, and a start of the sandbox script costs
# about ten process starts (0.1 s of CPU here): the way in is learnt once the host is up and
# kept while its holder lives (learn_entry); without it, the script is asked each time.
ENTRY=()
ENTRY_HOLDER=""
learn_entry() {
  mapfile -d '' -t ENTRY < <("$SB" entry)
  ENTRY_HOLDER=${ENTRY[2]:-}
}
hx() {
  if [ -n "$ENTRY_HOLDER" ] && [ -d "/proc/$ENTRY_HOLDER" ]; then
    "${ENTRY[@]}" "$@"
  else
    "$SB" exec "$@"
  fi
}
HOST_DOCKER=$("$SB" env | sed -n 's/^DOCKER_HOST=//p')
hdocker() { DOCKER_HOST=$HOST_DOCKER DOCKER_BUILDKIT=0 docker "$@"; }
hexists() { hx test -e "$1"; }
hcat() { hx cat "$1" 2>/dev/null; }

# Same bytes as a file of the release tree?
same_as_release() { hcat "$1" | cmp -s - "$TREE/$2"; }

# Checksums of the files in a directory of the host, one "sum name" line each.
dir_sums() { hx sh -c "cd '$1' 2>/dev/null && sha256sum * 2>/dev/null" || true; }

# --- replies against the API document ----------------------------------------------------

# Every reply of the control API the suite receives is recorded in $REPLIES (index.tsv, and
# N.head and N.body), and each case ends by checking its replies against the document.
API_DOC=$REPO/docs/openapi.yaml
REPLIES=$WORK/replies
REPLY_N=0
REPLY_FROM=1
REPLIES_CHECKED=0
REPLIES_BAD=0

# new_reply METHOD TARGET SOURCE: the next record's index line; sets REPLY (its file prefix).
new_reply() {
  REPLY_N=$((REPLY_N + 1))
  REPLY=$REPLIES/$REPLY_N
  printf '%s\t%s\t%s\t%s\n' "$REPLY_N" "$1" "$2" "$3" >>"$REPLIES/index.tsv"
}

# Run by end_case: the case's replies must match the document.
case_checks() {
  [ "$REPLY_N" -ge "$REPLY_FROM" ] || return 0
  local out n
  out=$(/usr/bin/python3 "$HERE/check_reply.py" "$API_DOC" "$REPLIES" "$REPLY_FROM" 2>&1)
  local rc=$?
  n=$(printf '%s\n' "$out" | sed -n 's/^\([0-9][0-9]*\) replies checked.*/\1/p' | tail -n 1)
  REPLIES_CHECKED=$((REPLIES_CHECKED + ${n:-0}))
  if [ "$rc" = 0 ]; then
    pass "replies match docs/openapi.yaml ($n checked)"
  else
    REPLIES_BAD=$((REPLIES_BAD + 1))
    fail "replies match docs/openapi.yaml:"$'\n'"$(printf '%s\n' "$out" | sed 's/^/        /')"
  fi
  REPLY_FROM=$((REPLY_N + 1))
}

# api METHOD PATH: sets CODE and BODY (and REPLY, the recorded reply's file prefix).
api() {
  new_reply "$1" "$2" curl
  # The path as given, dot segments too; a HEAD reply has no body to wait for.
  local how=(-X "$1" -o "$REPLY.body")
  [ "$1" != HEAD ] || how=(-I -o /dev/null)
  CODE=$(hx curl -s -m 15 --path-as-is "${how[@]}" -D "$REPLY.head" -w '%{http_code}' \
    "http://127.0.0.1:8088$2" 2>/dev/null)
  touch "$REPLY.head" "$REPLY.body"
  # Byte for byte, the final newline kept.
  BODY=$(cat "$REPLY.body"; printf x)
  BODY=${BODY%x}
}

# JSON member of BODY (empty when absent or not an object).
jget() {
  printf '%s' "$BODY" | python3 -c '
import json, sys
try:
    d = json.load(sys.stdin)
except ValueError:
    d = None
v = d.get(sys.argv[1]) if isinstance(d, dict) else None
print("" if v is None else v)' "$1"
}

app_answer() { hx curl -s -m 15 http://127.0.0.1:80/ 2>/dev/null || true; }

proxy_dial() {
  hx curl -s -m 5 "$BELVANE_PROXY_DIAL_URL" 2>/dev/null |
    tr -d '"\n' || true
}

# Short IDs of the application's containers (running or not), optionally of one image.
app_containers() {
  local filter=(--filter label=com.docker.compose.service=quorbin)
  [ $# -gt 0 ] && filter+=(--filter "ancestor=belvane-sandbox/quorbin:$1")
  hdocker ps -a "${filter[@]}" --format '{{.ID}}' 2>/dev/null | sort
}

# "image state" of every application container, for notes and messages.
app_container_report() {
  hdocker ps -a --filter label=com.docker.compose.service=quorbin \
    --format '{{.Image}}:{{.State}}' 2>/dev/null | sed 's|belvane-sandbox/quorbin:||' | sort | tr '\n' ' '
}

running_service_container() {
  hdocker ps --filter "label=com.docker.compose.service=$1" --format '{{.ID}}' 2>/dev/null | head -n 1
}

# The compose project of a container, and the one a release file declares (as compose 1.29
# spells it: lower case, only letters, digits, "-" and "_").
container_project() {
  hdocker inspect --format '{{index .Config.Labels "com.docker.compose.project"}}' "$1" 2>/dev/null
}
declared_project() {
  sed -n 's/^x-project-name: *//p' "$1" | head -n 1 | tr 'A-Z' 'a-z' | tr -cd 'a-z0-9_-'
}

version_of_release_file() { sed -n 's/^x-project-name: quorbin-//p' "$1"; }

service_log() { cat "$STATE/logs/service.log" 2>/dev/null; }

# The service's count of proxy routes it repaired (empty when it cannot be read).
route_repairs() {
  hx curl -s -m 15 http://127.0.0.1:8088/belvane/metrics 2>/dev/null |
    sed -n 's/^belvane_proxy_route_repairs_total \([0-9]*\).*/\1/p' | head -n 1
}

# Starts the service and waits for its control port; sets START_SECONDS.
start_service() {
  local t0=$SECONDS
  if "$SB" service-start "$BINARY"; then
    START_SECONDS=$((SECONDS - t0))
    return 0
  fi
  START_SECONDS=$((SECONDS - t0))
  return 1
}

# follow_task ID: polls the task until it is no longer running; sets TASK_STATUS, TASK_TYPE,
# TASK_ERROR and TASK_SECONDS. Prints a progress line every few seconds.
follow_task() {
  local id=$1 t0=$SECONDS last=-5
  TASK_STATUS='' TASK_TYPE='' TASK_ERROR=''
  while :; do
    api GET "/belvane/task_status?task_id=$id"
    { read -r TASK_STATUS; read -r TASK_TYPE; TASK_ERROR=$(cat); } < <(printf '%s' "$BODY" | python3 -c '
import json, sys
try:
    d = json.load(sys.stdin)
except ValueError:
    d = {}
d = d if isinstance(d, dict) else {}
print(d.get("task_status", "")); print(d.get("task_type", "")); print(d.get("task_error", ""), end="")')
    TASK_SECONDS=$((SECONDS - t0))
    if [ "$TASK_STATUS" != running ]; then
      log "  task $id: ${TASK_STATUS:-no status (HTTP $CODE: $BODY)} after $TASK_SECONDS s"
      return 0
    fi
    if [ $((TASK_SECONDS - last)) -ge 5 ]; then
      log "  task $id: running ($TASK_SECONDS s; proxy answers \"$(app_answer)\")"
      last=$TASK_SECONDS
    fi
    if [ "$TASK_SECONDS" -ge "$TASK_WAIT" ]; then
      log "  task $id still running after $TASK_WAIT s; giving up"
      TASK_STATUS=timeout
      return 1
    fi
    sleep 0.5
  done
}

# post_update VERSION: sets TASK_ID (empty on failure).
post_update() {
  api POST "/belvane/quorbin/update?version=$1"
  task_accepted "update to $1"
}

# task_accepted WHAT: after the POST of a change, sets TASK_ID from its reply (empty on failure).
task_accepted() {
  TASK_ID=$(jget task_id)
  if [ "$CODE" = 200 ] && [ -n "$TASK_ID" ]; then
    pass "$1 accepted (task $TASK_ID)"
  else
    fail "$1 accepted: HTTP $CODE, body [$BODY]"
    TASK_ID=
  fi
}

# Follows the task just posted (none: its post already failed the case) to its end, which must
# be a success.
follow_success() {
  [ -n "$TASK_ID" ] || return 0
  follow_task "$TASK_ID"
  expect "task ends in success" "$TASK_STATUS" success
  [ -z "$TASK_ERROR" ] || fail "task error: $TASK_ERROR"
}

# Seconds until the application answers "quorbin VERSION" through the proxy, polled for at most
# 30 s; nothing when it does not.
seconds_to_answer() {
  local t0=$SECONDS deadline=$((SECONDS + 30))
  while [ $SECONDS -lt $deadline ]; do
    if [ "$(hx curl -s -m 2 http://127.0.0.1:80/ 2>/dev/null)" = "quorbin $1" ]; then
      echo $((SECONDS - t0))
      return 0
    fi
    sleep 0.2
  done
}

ack_task() {
  api POST "/belvane/task_ack?task_id=$1"
  expect "task acknowledged" "$CODE $(jget status)" "200 ok"
}

# Background traffic through the proxy, bounded by the generator itself (240 s unless given).
traffic_start() {
  TRAFFIC_NAME=$1
  rm -f "$WORK/$1.stop" "$WORK/$1.json"
  hx python3 "$WORK/traffic.py" --url http://127.0.0.1:80/ --threads 2 --max-seconds "${2:-240}" \
    --stop-file "$WORK/$1.stop" --out "$WORK/$1.json" &
  TRAFFIC_PID=$!
  sleep 1
}

traffic_stop() {
  touch "$WORK/$TRAFFIC_NAME.stop"
  wait "$TRAFFIC_PID" 2>/dev/null
  [ -f "$WORK/$TRAFFIC_NAME.json" ]
}

# traffic FIELD: a figure of the last traffic summary ("answers.X" and "last" work too).
traffic() {
  python3 - "$WORK/$TRAFFIC_NAME.json" "$1" <<'EOF'
import json, sys
d = json.load(open(sys.argv[1]))
key = sys.argv[2]
if key == "last":
    print(d["sequence"][-1][0] if d["sequence"] else "")
elif key == "first":
    print(d["sequence"][0][0] if d["sequence"] else "")
elif key == "order":
    print(" -> ".join(f"{s[0]} ({s[2] - s[1] + 1})" for s in d["sequence"]))
elif key.startswith("answers."):
    print(d["answers"].get(key[len("answers."):], 0))
elif key == "reasons":
    print("; ".join(d["reasons"]))
else:
    print(d[key])
EOF
}

report_traffic() {
  log "  traffic: $(traffic requests) requests, $(traffic failures) failed, slowest $(traffic slowest_ms) ms"
  log "  answers in order: $(traffic order)"
  [ "$(traffic failures)" = 0 ] || log "  failures: $(traffic reasons)"
}

# --- cases ---------------------------------------------------------------------------------

case_fresh_host() {
  begin_case "1 fresh host"
  check "no working directories before the first start" bash -c "! $SB exec test -e /data/quorbin"
  if ! start_service; then abort "service starts and opens its control port"; fi
  pass "service opened its control port after $START_SECONDS s"
  api GET /belvane/healthz
  expect "health probe" "$CODE $(printf '%s' "$BODY" | tr -d '"\n')" "200 ok"
  local stack
  for stack in proxy database quorbin; do
    check "$stack: latest release downloaded to $DL_DIR/$stack-latest.yaml" \
      same_as_release "$DL_DIR/$stack-latest.yaml" "latest/$stack.yaml"
    check "$stack: installed as $RUN_DIR/$stack.yaml" \
      same_as_release "$RUN_DIR/$stack.yaml" "latest/$stack.yaml"
    check "$stack: container running" test -n "$(running_service_container "$stack")"
    expect "$stack: in the compose project its release file names" \
      "$(container_project "$(running_service_container "$stack")")" \
      "$(declared_project "$TREE/latest/$stack.yaml")"
  done
  expect "working directories have mode 0600" \
    "$(hx stat -c %a /data/quorbin "$RUN_DIR" "$DL_DIR" | tr '\n' ' ')" "600 600 600 "
  local latest id
  latest=$(version_of_release_file "$TREE/latest/quorbin.yaml")
  id=$(app_containers "$latest" | head -n 1)
  expect "proxy routed to the application container" "$(proxy_dial)" "$id:8080"
  expect "application answers through the proxy" "$(app_answer)" "quorbin $latest"
  check "no overlay key file without host metadata" bash -c "! $SB exec test -e $OVERLAY"
  end_case 1 0 "up in $START_SECONDS s, serving $latest"
}

case_update_under_traffic() {
  local from=$1 to=$2
  begin_case "2 update $from -> $to under traffic"
  local old_ids
  old_ids=$(app_containers "$from")
  traffic_start update
  post_update "$to"
  if [ -n "$TASK_ID" ]; then
    follow_task "$TASK_ID"
    expect "task ends in success" "$TASK_STATUS" success
    expect "task type" "$TASK_TYPE" update
    [ -z "$TASK_ERROR" ] || fail "task error: $TASK_ERROR"
  fi
  sleep 2
  if ! traffic_stop; then abort "traffic summary written"; fi
  report_traffic
  expect "failed requests during the update" "$(traffic failures)" 0
  check "old version answered before the switch" test "$(traffic "answers.quorbin $from")" -gt 0
  expect "first answer from the old version" "$(traffic first)" "quorbin $from"
  expect "last answer from the new version" "$(traffic last)" "quorbin $to"
  expect "application answers with the new version" "$(app_answer)" "quorbin $to"
  local new_ids
  new_ids=$(app_containers "$to")
  expect "one container of the new version" "$(echo "$new_ids" | grep -c .)" 1
  expect "only the new version's containers remain" "$(app_containers)" "$new_ids"
  check "old containers are gone" bash -c "[ -z \"$(app_containers "$from")\" ]"
  expect "proxy routed to the new container" "$(proxy_dial)" "$(echo "$new_ids" | head -n 1):8080"
  check "active file holds release $to" same_as_release "$RUN_DIR/quorbin.yaml" "$to/quorbin.yaml"
  check "no download file left" bash -c "! $SB exec test -e $DL_DIR/quorbin-$to.yaml"
  check "no parked file left" bash -c "! $SB exec test -e $RUN_DIR/quorbin.yaml.tmp"
  [ -n "$TASK_ID" ] && ack_task "$TASK_ID"
  if [ -n "$TASK_ID" ]; then
    api GET "/belvane/task_status?task_id=$TASK_ID"
    check "acknowledged task is gone" test "$CODE" = 500
  fi
  [ -n "$old_ids" ] || fail "there was an old container to replace"
  end_case "$(traffic requests)" "$(traffic failures)" \
    "task $TASK_SECONDS s, $(traffic "answers.quorbin $from") old + $(traffic "answers.quorbin $to") new answers"
}

case_restart() {
  local serving=$1
  begin_case "4 restart under traffic"
  local run_before dl_before ids_before
  run_before=$(dir_sums "$RUN_DIR")
  dl_before=$(dir_sums "$DL_DIR")
  ids_before=$(app_containers)
  # What a restart costs the application's users: light traffic through the proxy across it.
  traffic_start restart
  local t0=$SECONDS
  "$SB" service-stop
  check "control port closed after the stop" bash -c "! $SB exec curl -s -m 2 -o /dev/null http://127.0.0.1:8088/belvane/healthz"
  if ! start_service; then abort "service starts again"; fi
  local restart_seconds=$((SECONDS - t0))
  pass "service opened its control port after $START_SECONDS s"
  sleep 2
  if ! traffic_stop; then abort "traffic summary written"; fi
  report_traffic
  log "  a restart under traffic: $(traffic failures) of $(traffic requests) requests through the" \
    "proxy failed; stop to open port $restart_seconds s"
  check "nothing downloaded (log)" bash -c "! grep -q Downloading '$STATE/logs/service.log'"
  expect "download directory unchanged" "$(dir_sums "$DL_DIR")" "$dl_before"
  expect "active files unchanged" "$(dir_sums "$RUN_DIR")" "$run_before"
  local ups
  ups=$(service_log | grep ' exec: docker-compose -f .* up -d --force-recreate --remove-orphans' |
    sed -n 's/.* -f \([^ ]*\) up .*/\1/p' | tr '\n' ' ')
  expect "every stack brought up again, in order" "$ups" \
    "$RUN_DIR/proxy.yaml $RUN_DIR/database.yaml $RUN_DIR/quorbin.yaml "
  local stack
  for stack in proxy database quorbin; do
    check "$stack: container running" test -n "$(running_service_container "$stack")"
  done
  local id
  id=$(app_containers "$serving")
  expect "one application container" "$(echo "$id" | grep -c .)" 1
  check "application container recreated" test "$id" != "$ids_before"
  expect "proxy routed to the current version's container" "$(proxy_dial)" "$id:8080"
  expect "application answers" "$(app_answer)" "quorbin $serving"
  end_case "$(traffic requests)" "$(traffic failures)" \
    "up in $START_SECONDS s; failures reported: a restart recreates every stack"
}

case_access() {
  begin_case "5 support access"
  local key_line=$SUPPORT_KEY requests=0 failures=0
  check "support key known to the suite" test -n "$key_line"
  local meta=$WORK/metadata_keys
  printf '%s\n' \
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE2ed5fE5S7B7pZ7rFmg4b2cyl8qk1mG2dV0O6c2PzQx admin@host.example" \
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHd0bWw3q6xP1Yp3v1bC1c4vYy6t5l2m9Zr6GQKqT8Rz ops@host.example" >"$meta"
  printf '%s\n%s\n' "$(cat "$meta")" "$key_line" >"$WORK/expect_granted"
  printf '%s\n' "$key_line" >"$WORK/expect_key_only"

  overlay_is() { hcat "$OVERLAY" | cmp -s - "$1"; }
  call() {
    api POST "$1"
    requests=$((requests + 1))
    [ "$CODE" = 200 ] || failures=$((failures + 1))
    expect "POST $1" "$CODE $(printf '%s' "$BODY" | tr -d '"\n')" "200 ok"
  }

  # Without host metadata.
  call /belvane/grant_access
  check "grant without metadata: overlay holds only the support key" overlay_is "$WORK/expect_key_only"
  expect "overlay owned by 1000:1000" "$(hx stat -c %u:%g "$OVERLAY" 2>/dev/null)" 1000:1000
  call /belvane/remove_access
  check "removal without metadata deletes the overlay" bash -c "! $SB exec test -e $OVERLAY"

  # With host metadata, copied into the overlay at start.
  hx sh -c "cat > $METADATA" <"$meta"
  "$SB" service-stop
  if ! start_service; then abort "service starts with a metadata key file"; fi
  check "start copies the metadata file to the overlay" overlay_is "$meta"
  expect "overlay owned by 1000:1000" "$(hx stat -c %u:%g "$OVERLAY" 2>/dev/null)" 1000:1000
  call /belvane/grant_access
  check "grant appends the support key to the metadata lines" overlay_is "$WORK/expect_granted"
  expect "overlay owned by 1000:1000" "$(hx stat -c %u:%g "$OVERLAY" 2>/dev/null)" 1000:1000
  call /belvane/remove_access
  check "removal restores the metadata lines exactly" overlay_is "$meta"
  api GET /belvane/grant_access
  requests=$((requests + 1))
  expect "GET of the grant route refused" "$CODE" 405
  check "metadata file untouched" bash -c "$SB exec cat $METADATA | cmp -s - '$meta'"
  end_case "$requests" "$failures" ""
}

# The version named by the active file, when it is byte for byte a release file.
active_release() {
  local active v
  active=$(hcat "$RUN_DIR/quorbin.yaml")
  for v in $(cd "$TREE" && ls -d [0-9]*); do
    if [ "$active" = "$(cat "$TREE/$v/quorbin.yaml")" ]; then echo "$v"; fi
  done
}

# Two updates requested back to back must not interleave: whether the second waits or is
# refused, the host ends with one whole release active, serving, and alone.
case_overlapping_updates() {
  local first=$1 second=$2
  begin_case "7 two updates at once ($first, $second)"
  traffic_start overlap
  local id1 id2 st1 st2
  post_update "$first"
  id1=$TASK_ID
  api POST "/belvane/quorbin/update?version=$second"
  id2=$(jget task_id)
  log "  second request: HTTP $CODE $BODY"
  st1=none st2=refused
  if [ -n "$id1" ]; then
    follow_task "$id1"
    st1=$TASK_STATUS
    [ -z "$TASK_ERROR" ] || log "  first task error: $TASK_ERROR"
  fi
  if [ -n "$id2" ]; then
    follow_task "$id2"
    st2=$TASK_STATUS
    [ -z "$TASK_ERROR" ] || log "  second task error: $TASK_ERROR"
  fi
  sleep 1
  if ! traffic_stop; then abort "traffic summary written"; fi
  report_traffic
  expect "failed requests" "$(traffic failures)" 0
  expect "first update ends in success" "$st1" success
  check "second update succeeds or is refused" test "$st2" = success -o "$st2" = refused -o "$st2" = error
  local want=$first
  [ "$st2" = success ] && want=$second
  local version
  version=$(active_release)
  expect "active file is the whole release of the last successful update" "$version" "$want"
  expect "application answers with it" "$(app_answer)" "quorbin $want"
  expect "only its containers remain" "$(app_containers)" "$(app_containers "$want")"
  expect "one container" "$(app_containers | grep -c .)" 1
  check "no parked file left" bash -c "! $SB exec test -e $RUN_DIR/quorbin.yaml.tmp"
  check "no download file left" bash -c "! $SB exec test -e $DL_DIR/quorbin-$first.yaml -o -e $DL_DIR/quorbin-$second.yaml"
  [ -n "$id1" ] && ack_task "$id1"
  [ -n "$id2" ] && ack_task "$id2"
  SERVING=$want
  end_case "$(traffic requests)" "$(traffic failures)" "second: $st2; serving $want"
}

# ctl ARGS...: runs the command-line client inside the host, against the service there;
# sets CTL_RC and leaves its output in $WORK/ctl.out and $WORK/ctl.err.
ctl() {
  # What --json prints of a one-request command is the service's reply body, recorded too.
  local route=()
  if [ "$1" = --json ]; then
    case ${2:-} in
      status) route=(GET "/belvane/task_status?task_id=$3") ;;
      ack) route=(POST "/belvane/task_ack?task_id=$3") ;;
      release) route=(GET /belvane/quorbin/release) ;;
      history) route=(GET /belvane/quorbin/history) ;;
      grant-access) route=(POST /belvane/grant_access) ;;
      remove-access) route=(POST /belvane/remove_access) ;;
    esac
  fi
  hx "$WORK/belvanectl" "$@" >"$WORK/ctl.out" 2>"$WORK/ctl.err"
  CTL_RC=$?
  if [ ${#route[@]} -gt 0 ]; then
    new_reply "${route[0]}" "${route[1]}" "ctl:$CTL_RC"
    cp "$WORK/ctl.out" "$REPLY.body"
  fi
  CTL_OUT=$(cat "$WORK/ctl.out")
  CTL_ERR=$(cat "$WORK/ctl.err")
  CTL_RUNS=$((CTL_RUNS + 1))
}

# ctl_expect DESCRIPTION RC ARGS...: runs the client and checks its exit status.
ctl_expect() {
  local what=$1 rc=$2
  shift 2
  ctl "$@"
  if [ "$CTL_RC" = "$rc" ]; then
    pass "$what: exit $rc"
  else
    CTL_BAD=$((CTL_BAD + 1))
    fail "$what: exit $CTL_RC, want $rc (stdout [$CTL_OUT], stderr [$CTL_ERR])"
  fi
}

# contains TEXT PART
contains() { case $1 in *"$2"*) return 0 ;; esac; return 1; }

is_uuid() { [[ $1 =~ ^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$ ]]; }

# The service's reply to a task status request, byte for byte, in FILE.
raw_task_status() {
  api GET "/belvane/task_status?task_id=$1"
  cp "$REPLY.body" "$2"
}

# The real client against the real service: a followed update to success and to an error, an
# unfollowed one read back with status and ack, access grants, and an unreachable service.
case_client() {
  local to=$1 next=$2 missing=9.9.9
  begin_case "8 client (updates to $missing, $to, $next)"
  CTL_RUNS=0 CTL_BAD=0
  local ctl_bin
  ctl_bin=$(realpath -m "$(dirname "$BINARY")/../../ctl/belvanectl")
  if ! [ -x "$ctl_bin" ]; then
    fail "belvanectl beside the service binary: $ctl_bin is missing; case skipped"
    end_case "" "" "skipped: no belvanectl"
    return
  fi
  cp "$ctl_bin" "$WORK/belvanectl"

  ctl_expect "health" 0 health
  expect "health prints" "$CTL_OUT" ok

  local id
  ctl_expect "update to missing $missing, followed" 1 update "$missing"
  check "stderr gives the task's error" contains "$CTL_ERR" "belvanectl: update failed: "
  check "which names the release server's 404" contains "$CTL_ERR" "unexpected status 404 Not Found"
  log "  stderr: $(head -n 2 "$WORK/ctl.err" | tr '\n' '|')"
  check "stdout reports the failure" contains "$CTL_OUT" "update to $missing failed after "
  id=$(sed -n 's/^task \([0-9a-f-]*\) accepted: .*/\1/p' "$WORK/ctl.out")
  check "stdout names the task" test -n "$id"
  api GET "/belvane/task_status?task_id=$id"
  expect "the followed task was acknowledged" "$CODE $(jget error)" "500 task \"$id\" does not exist"

  ctl_expect "update to $to, followed" 0 update "$to"
  expect "stdout: acceptance, then the outcome" \
    "$(sed -e 's/^task [0-9a-f-]* accepted: /task ID accepted: /' -e 's/ after [0-9.ms]*$/ after T/' "$WORK/ctl.out")" \
    "task ID accepted: updating quorbin to $to"$'\n'"update to $to succeeded after T"
  expect "nothing on stderr" "$CTL_ERR" ""
  expect "application answers with the new version" "$(app_answer)" "quorbin $to"
  check "active file holds release $to" same_as_release "$RUN_DIR/quorbin.yaml" "$to/quorbin.yaml"

  ctl_expect "update to $next --no-wait" 0 update "$next" --no-wait
  id=$CTL_OUT
  check "it prints only the task ID" is_uuid "$id"
  ctl_expect "status at once" 0 status "$id"
  local first=$CTL_OUT
  log "  first status: $(printf '%s' "$first" | tr '\n' '|')"
  check "status shows the update running or done" \
    test "$first" = $'task_status: running\ntask_type: update' -o "$first" = $'task_status: success\ntask_type: update'
  local deadline=$((SECONDS + TASK_WAIT))
  while [ "$CTL_RC" = 0 ] && [ "$CTL_OUT" = $'task_status: running\ntask_type: update' ] &&
    [ $SECONDS -lt $deadline ]; do
    sleep 0.5
    ctl status "$id"
  done
  expect "status once it ended" "$CTL_RC $CTL_OUT" "0 task_status: success"$'\n'"task_type: update"
  ctl_expect "--json status" 0 --json status "$id"
  raw_task_status "$id" "$WORK/service.out"
  check "--json status prints the service's reply unchanged" cmp -s "$WORK/ctl.out" "$WORK/service.out"
  expect "which is the finished task" "$CTL_OUT" '{"task_status":"success","task_type":"update"}'
  ctl_expect "ack" 0 ack "$id"
  expect "ack prints" "$CTL_OUT" ok
  ctl_expect "status after the ack" 1 status "$id"
  check "stderr has the service's error" contains "$CTL_ERR" "task \"$id\" does not exist"
  ctl_expect "--json status after the ack" 1 --json status "$id"
  raw_task_status "$id" "$WORK/service.out"
  check "--json prints the service's error reply unchanged" cmp -s "$WORK/ctl.out" "$WORK/service.out"
  expect "application answers with $next" "$(app_answer)" "quorbin $next"

  hcat "$OVERLAY" >"$WORK/overlay_before"
  { cat "$WORK/overlay_before"; printf '%s\n' "$SUPPORT_KEY"; } >"$WORK/overlay_granted"
  ctl_expect "grant-access" 0 grant-access
  expect "grant-access prints" "$CTL_OUT" ok
  check "overlay gains the support key" bash -c "$SB exec cat $OVERLAY | cmp -s - '$WORK/overlay_granted'"
  ctl_expect "remove-access" 0 remove-access
  expect "remove-access prints" "$CTL_OUT" ok
  check "overlay back as before" bash -c "$SB exec cat $OVERLAY | cmp -s - '$WORK/overlay_before'"

  ctl_expect "health at a closed port" 3 --url http://127.0.0.1:1 health
  check "stderr says it cannot reach the service" \
    contains "$CTL_ERR" "belvanectl: cannot reach the service at http://127.0.0.1:1"
  SERVING=$next
  end_case "$CTL_RUNS" "$CTL_BAD" "serving $next"
}

# kill_during_update FROM TO MOMENT: MOMENT is "started" (the new container exists) or
# "switched" (the proxy points at it).
case_kill_during_update() {
  local from=$1 to=$2 moment=$3 label=$4
  begin_case "$label SIGKILL when $moment ($from -> $to)"
  local old_dial
  old_dial=$(proxy_dial)
  post_update "$to"
  local deadline=$((SECONDS + 120)) hit=""
  while [ $SECONDS -lt $deadline ]; do
    if [ "$moment" = started ] && [ -n "$(app_containers "$to")" ]; then hit=1; fi
    if [ "$moment" = switched ] && [ "$(proxy_dial)" != "$old_dial" ]; then hit=1; fi
    [ -n "$hit" ] && break
    sleep 0.1
  done
  "$SB" service-kill
  local at="killed when $moment"
  [ -n "$hit" ] || at="the moment did not come within 120 s; killed then"
  log "  $at; host then: containers [$(app_container_report)], dial $(proxy_dial)," \
    "parked file: $(hexists "$RUN_DIR/quorbin.yaml.tmp" && echo yes || echo no)"
  [ -n "$hit" ] || fail "update reached the moment to kill"
  if ! start_service; then abort "service starts after the kill"; fi
  pass "service opened its control port after $START_SECONDS s"

  # The host must now serve one whole release: the active file is byte for byte one release
  # file, and every answer comes from that release's container.
  local version
  version=$(active_release)
  check "active file is a whole release file" test -n "$version"
  local answers
  answers=$(for _ in 1 2 3 4 5 6 7 8 9 10; do echo "$(app_answer)"; done | sort | uniq -c | sed 's/^ *//')
  expect "ten answers, all from the active release" "$answers" "10 quorbin $version"
  local id
  id=$(hdocker ps --filter label=com.docker.compose.service=quorbin \
    --filter "ancestor=belvane-sandbox/quorbin:$version" --format '{{.ID}}' | head -n 1)
  expect "proxy routed to the active release's container" "$(proxy_dial)" "$id:8080"
  log "  serving $version; containers [$(app_container_report)]"
  expect "one application container, the active release's" "$(app_containers)" "$id"
  check "no download file of the interrupted update" bash -c "! $SB exec test -e $DL_DIR/quorbin-$to.yaml"
  check "no parked file" bash -c "! $SB exec test -e $RUN_DIR/quorbin.yaml.tmp"
  check "the start-up said what it cleaned up" grep -q "of an interrupted update" "$STATE/logs/service.log"
  end_case 10 0 "serving $version after restart ($at)"
  SERVING=$version
}

# An update to the release that already serves: both files name one compose project, so the
# new stack must not be taken down as the "old" one.
case_same_version() {
  local serving=$1
  begin_case "9 update $serving -> $serving (the active release again)"
  local before
  before=$(app_containers "$serving")
  traffic_start same
  post_update "$serving"
  follow_success
  sleep 1
  if ! traffic_stop; then abort "traffic summary written"; fi
  report_traffic
  # A second container runs beside the first until it is ready and routed.
  expect "failed requests" "$(traffic failures)" 0
  local id
  id=$(app_containers "$serving")
  expect "one application container" "$(app_containers | grep -c .)" 1
  check "the container was replaced" test "$id" != "$before"
  expect "proxy routed to it" "$(proxy_dial)" "$id:8080"
  expect "application answers" "$(app_answer)" "quorbin $serving"
  check "active file holds release $serving" same_as_release "$RUN_DIR/quorbin.yaml" "$serving/quorbin.yaml"
  check "no download file left" bash -c "! $SB exec test -e $DL_DIR/quorbin-$serving.yaml"
  [ -n "$TASK_ID" ] && ack_task "$TASK_ID"
  end_case "$(traffic requests)" "$(traffic failures)" "task $TASK_SECONDS s"
}

# What a failed update must leave as it was: the files, the containers and the route.
snapshot_host() {
  RUN_BEFORE=$(dir_sums "$RUN_DIR")
  DL_BEFORE=$(dir_sums "$DL_DIR")
  IDS_BEFORE=$(app_containers)
  DIAL_BEFORE=$(proxy_dial)
}
expect_host_as_before() {
  local version=$1
  expect "active files unchanged" "$(dir_sums "$RUN_DIR")" "$RUN_BEFORE"
  expect "download directory unchanged" "$(dir_sums "$DL_DIR")" "$DL_BEFORE"
  check "no parked file" bash -c "! $SB exec test -e $RUN_DIR/quorbin.yaml.tmp"
  expect "no container of $version" "$(app_containers "$version")" ""
  expect "application containers unchanged" "$(app_containers)" "$IDS_BEFORE"
  expect "proxy routing unchanged" "$(proxy_dial)" "$DIAL_BEFORE"
}
# Posts an update to VERSION and follows it to an error whose text holds WHY.
update_fails() {
  local version=$1 why=$2
  post_update "$version"
  if [ -n "$TASK_ID" ]; then
    follow_task "$TASK_ID"
    expect "task ends in error" "$TASK_STATUS" error
    check "the error says why" contains "$TASK_ERROR" "$why"
    log "  task_error: $(printf '%s' "$TASK_ERROR" | head -n 3 | tr '\n' '|')"
  fi
}

# An update that fails (a version the release server lacks, a release whose container never
# gets ready) is never routed to, and nothing of it stays: the host is as it was.
case_failed_update() {
  local serving=$1 version=$2 label=$3 why=$4
  begin_case "$label update to $version ($why)"
  snapshot_host
  traffic_start failed
  update_fails "$version" "$5"
  if ! traffic_stop; then abort "traffic summary written"; fi
  report_traffic
  expect "failed requests" "$(traffic failures)" 0
  expect "every answer from the serving version" "$(traffic order | sed 's/ (.*//')" "quorbin $serving"
  expect_host_as_before "$version"
  [ -n "$TASK_ID" ] && ack_task "$TASK_ID"
  end_case "$(traffic requests)" "$(traffic failures)" "task $TASK_SECONDS s"
}

# A release that starts, is ready and routed, and dies within the watch after the switch: the
# proxy goes back to the old release, which was kept up, and the task says why.
case_dies_after_switch() {
  local serving=$1 version=2.2.0-dies
  begin_case "20 update to $version (dies within the watch after the switch)"
  snapshot_host
  traffic_start dies
  update_fails "$version" "the new release died after the switch: new container "
  sleep 1
  if ! traffic_stop; then abort "traffic summary written"; fi
  report_traffic
  log "  failed requests between its death and the route back (reported): $(traffic failures)"
  check "it served after the switch" test "$(traffic "answers.quorbin $version")" -gt 0
  expect "the last answers from the serving version" "$(traffic last)" "quorbin $serving"
  # The old container was kept up, warm, and serves again.
  expect_host_as_before "$version"
  [ -n "$TASK_ID" ] && ack_task "$TASK_ID"
  end_case "$(traffic requests)" "$(traffic failures)" "task $TASK_SECONDS s"
}

# A new 3-second request through the proxy every 0.3 s until slow_requests_stop.
slow_requests_start() {
  rm -rf "$WORK/drain"
  mkdir -p "$WORK/drain"
  # One shell in the host sends them all: entering the host once per request cost more CPU
  # than the request, and a loaded machine then sent them late.
  # shellcheck disable=SC2016
  hx sh -c '
    i=0
    while [ ! -e "$1/stop" ] && [ $i -lt 400 ]; do
      i=$((i + 1))
      curl -s -m 30 -o "$1/$i.out" -w "%{http_code}" "http://127.0.0.1:80/cgi-bin/slow?3" \
        >"$1/$i.code" 2>/dev/null &
      sleep 0.3
    done
    wait' sh "$WORK/drain" &
  SLOW_LOADER=$!
}

# slow_requests_stop FROM: waits for the requests sent; adds their number to SLOW_SENT, those
# not answered 200 to SLOW_CUT, and those answered by release FROM to SLOW_BY_OLD.
slow_requests_stop() {
  local from=$1 code i
  : >"$WORK/drain/stop"
  wait "$SLOW_LOADER"
  for code in "$WORK"/drain/*.code; do
    SLOW_SENT=$((SLOW_SENT + 1))
    i=${code%.code}
    if [ "$(cat "$code")" != 200 ]; then
      SLOW_CUT=$((SLOW_CUT + 1))
    elif grep -q "quorbin $from slow" "$i.out"; then
      SLOW_BY_OLD=$((SLOW_BY_OLD + 1))
    fi
  done
}

# Updates with 3-second requests in flight at each switch: the old container goes once they
# are answered, none is cut, and no update waits for more than they take.
case_exact_drain() {
  local from=$1
  begin_case "21 updates with 3-second requests in flight at each switch"
  local to quiet k
  SLOW_SENT=0 SLOW_CUT=0 SLOW_BY_OLD=0
  to=$(other_version "$from")
  post_update "$to"
  [ -n "$TASK_ID" ] && follow_task "$TASK_ID"
  expect "a quiet update ends in success" "$TASK_STATUS" success
  quiet=$TASK_SECONDS
  [ -n "$TASK_ID" ] && ack_task "$TASK_ID"
  from=$to
  log "  quiet update: $quiet s"
  for k in 1 2 3; do
    to=$(other_version "$from")
    # From before the update until after its end.
    slow_requests_start
    sleep 3.5
    local logged
    logged=$(service_log | wc -l)
    post_update "$to"
    [ -n "$TASK_ID" ] && follow_task "$TASK_ID"
    expect "update $k ($from -> $to) ends in success" "$TASK_STATUS" success
    # The drain ended when the requests did, not at its limit: the service gave up on none, and
    # the update stayed well below the quiet one plus the drain limit (30 s). A bound of the
    # quiet update plus the requests' 3 s would only measure the machine's load.
    check "update $k's drain did not wait out its limit" \
      bash -c "! tail -n +$((logged + 1)) '$STATE/logs/service.log' | grep -q 'Gave up waiting for'"
    check "update $k took less than the quiet $quiet s + the drain limit: $TASK_SECONDS s" \
      test "$TASK_SECONDS" -lt $((quiet + 30))
    [ -n "$TASK_ID" ] && ack_task "$TASK_ID"
    slow_requests_stop "$from"
    from=$to
  done
  SERVING=$from
  expect "slow requests cut" "$SLOW_CUT" 0
  check "slow requests were answered by the release being replaced" test "$SLOW_BY_OLD" -gt 0
  log "  $SLOW_SENT slow requests, $SLOW_BY_OLD answered by the release being replaced, $SLOW_CUT cut"
  end_case "$SLOW_SENT" "$SLOW_CUT" "quiet $quiet s"
}

# A slow request running on the old release when the proxy switches completes there.
case_slow_request() {
  local from=$1 to=$2
  begin_case "11 slow request across the switch ($from -> $to)"
  local old_dial out=$WORK/slow.out
  old_dial=$(proxy_dial)
  rm -f "$out"
  # 25 s: on a loaded machine the switch comes 11 s after the update starts; the drain allows 30.
  hx curl -s -m 60 -o "$out" -w '%{http_code}' "http://127.0.0.1:80/cgi-bin/slow?25" >"$WORK/slow.code" 2>/dev/null &
  local slow_pid=$!
  sleep 1
  post_update "$to"
  local deadline=$((SECONDS + 60)) in_flight=""
  while [ $SECONDS -lt $deadline ]; do
    if [ "$(proxy_dial)" != "$old_dial" ]; then
      kill -0 "$slow_pid" 2>/dev/null && in_flight=1
      break
    fi
    sleep 0.1
  done
  check "the slow request was still in flight when the proxy switched" test -n "$in_flight"
  [ -n "$TASK_ID" ] && follow_task "$TASK_ID"
  expect "task ends in success" "$TASK_STATUS" success
  wait "$slow_pid"
  expect "the slow request completed on the old release" "$(cat "$WORK/slow.code") $(cat "$out")" \
    "200 quorbin $from slow"
  expect "application answers with the new version" "$(app_answer)" "quorbin $to"
  expect "only the new version's containers remain" "$(app_containers)" "$(app_containers "$to")"
  [ -n "$TASK_ID" ] && ack_task "$TASK_ID"
  SERVING=$to
  end_case 1 0 "task $TASK_SECONDS s"
}

# Readiness by connection: with the proxy's retry window removed from its running
# configuration, nothing holds a request while the new container binds its port, so an update
# under traffic fails none only if the switch waited for the port. The proxy's restart in the
# next case brings its configuration file, and the window, back.
case_update_without_retry_window() {
  local from=$1 to=$2
  begin_case "18 update $from -> $to under traffic, the proxy's retry window removed"
  local lb=${BELVANE_PROXY_DIAL_URL%/upstreams/0/dial}/load_balancing
  local f
  for f in try_duration try_interval; do
    hx curl -s -m 5 -o /dev/null -X DELETE "$lb/$f" 2>/dev/null
  done
  expect "the proxy's balancing holds no retry window" \
    "$(hx curl -s -m 5 "$lb" 2>/dev/null | grep -c try_)" 0
  traffic_start noretry
  post_update "$to"
  follow_success
  sleep 1
  if ! traffic_stop; then abort "traffic summary written"; fi
  report_traffic
  expect "failed requests during the update" "$(traffic failures)" 0
  expect "last answer from the new version" "$(traffic last)" "quorbin $to"
  [ -n "$TASK_ID" ] && ack_task "$TASK_ID"
  SERVING=$to
  end_case "$(traffic requests)" "$(traffic failures)" "task $TASK_SECONDS s"
}

# The route keeper: a restarted proxy comes back with its placeholder route; the service puts
# the application back within 10 s.
case_proxy_restart() {
  local serving=$1
  begin_case "19 proxy restart"
  local proxy dial back="" logged repairs
  proxy=$(running_service_container proxy)
  dial=$(proxy_dial)
  check "the proxy is routed before" test -n "$dial"
  # Earlier cases repair routes too (the engine's restart, the selection policy).
  logged=$(service_log | wc -l)
  repairs=$(route_repairs)
  if ! hdocker restart -t 5 "$proxy" >/dev/null; then abort "docker restart of the proxy"; fi
  back=$(seconds_to_answer "$serving")
  log "  answered again after ${back:-more than 30} s"
  check "the application answers through the proxy within 10 s of its restart" \
    test -n "$back" -a "${back:-99}" -le 10
  expect "the proxy routes the application container again" "$(proxy_dial)" "$dial"
  check "the repair was logged" \
    bash -c "tail -n +$((logged + 1)) '$STATE/logs/service.log' | grep -q 'routed it back'"
  hx curl -s -m 15 http://127.0.0.1:8088/belvane/metrics >"$WORK/metrics-route.txt"
  check "the repair was counted" \
    grep -qE '^belvane_proxy_route_repairs_total [1-9]' "$WORK/metrics-route.txt"
  check "by one more than the $repairs before" test "$(route_repairs)" -gt "${repairs:-0}"
  end_case 1 0 "answered again after ${back:-?} s"
}

# What monitoring and operators read from the real service after the updates so far.
case_metrics_and_history() {
  local serving=$1
  begin_case "12 metrics, release and history"
  api GET /belvane/metrics
  cp "$REPLY.body" "$WORK/metrics.txt"
  check "promtool accepts the metrics" promtool check metrics <"$WORK/metrics.txt"
  check "the active release is the info metric" \
    grep -q "^belvane_release_info{version=\"$serving\"," "$WORK/metrics.txt"
  check "successful updates are counted" \
    grep -qE '^belvane_tasks_total\{type="update",outcome="success"\} [1-9]' "$WORK/metrics.txt"
  check "failed updates are counted" \
    grep -qE '^belvane_tasks_total\{type="update",outcome="error"\} [1-9]' "$WORK/metrics.txt"
  check "requests are counted by route" \
    grep -qE '^belvane_http_requests_total\{route="/belvane/task_status",status="200"\} [1-9]' \
    "$WORK/metrics.txt"
  api GET /belvane/quorbin/release
  expect "the release route names the active release" "$CODE $(jget version)" "200 $serving"
  api GET /belvane/quorbin/history
  local newest
  newest=$(printf '%s' "$BODY" | python3 -c '
import json, sys
h = json.load(sys.stdin)
print(len(h), h[0]["type"], h[0]["version"], h[0]["outcome"])')
  log "  history: $newest"
  check "the history's newest entry is the last update" \
    bash -c "[[ '$newest' == *' update $serving success' ]]"
  end_case 3 0 ""
}

# The replies the other cases do not provoke, each checked against the document like every
# reply: every route refusing a method it does not serve, refused parameters, unknown and
# unclean paths, and the health probe on other methods.
case_api_replies() {
  begin_case "13 refusals and odd paths against the API document"
  local unknown=0b5c3a9e-4a6f-4d2b-9c1e-2f7d8e9a0b1c requests=0 bad=0 row method path want
  local rows=(
    "PUT /belvane/healthz 200" "HEAD /belvane/healthz 200" "OPTIONS /belvane/healthz 200"
    "GET /belvane/quorbin/update?version=1.3.0 405" "DELETE /belvane/quorbin/rollback 405"
    "POST /belvane/task_status?task_id=$unknown 405" "HEAD /belvane/task_ack?task_id=$unknown 405"
    "PATCH /belvane/quorbin/release 405" "TRACE /belvane/quorbin/history 405"
    "GET /belvane/grant_access 405" "OPTIONS /belvane/remove_access 405"
    "POST /belvane/metrics 405" "HEAD /belvane/metrics 405"
    "POST /belvane/quorbin/update 500" "POST /belvane/quorbin/update?version=.. 500"
    "POST /belvane/quorbin/update?version=a%2Fb 500"
    "GET /belvane/task_status 500" "GET /belvane/task_status?task_id=nope 500"
    "GET /belvane/task_status?task_id=$unknown 500"
    "POST /belvane/task_ack?task_id=${unknown//-/} 500"
    "GET /belvane/nothing 404" "POST /belvane/healthz/ 404" "DELETE /healthz 404"
    "GET /belvane//healthz?probe=1 301" "HEAD /belvane/./metrics 301"
    "POST /belvane/x/../grant_access 301"
  )
  for row in "${rows[@]}"; do
    read -r method path want <<<"$row"
    api "$method" "$path"
    requests=$((requests + 1))
    [ "$CODE" = "$want" ] || bad=$((bad + 1))
    expect "$method $path" "$CODE" "$want"
  done
  check "the redirect keeps the query" grep -qi '^location: /belvane/healthz?probe=1' \
    "$REPLIES/$((REPLY_N - 2)).head"
  end_case "$requests" "$bad" ""
}

# A host whose release files name no compose project: the start-up must stop before compose
# runs (docker-compose 1.29 would make every stack one project and remove the others), and
# the service's fatal line, in its journal, must say why.
case_unnamed_release() {
  begin_case "14 a release file that names no project"
  local ids_before tree=$STATE/release-server/tree/$BELVANE_RELEASE_PATH
  ids_before=$(hdocker ps -aq | sort)
  "$SB" service-stop
  sed '/^x-project-name:/d' "$TREE/latest/proxy.yaml" >"$tree/latest/proxy.yaml"
  hx rm -f "$RUN_DIR/proxy.yaml" "$DL_DIR/proxy-latest.yaml"
  "$SB" service-start "$BINARY" --no-wait >/dev/null
  local deadline=$((SECONDS + 120))
  while "$SB" service-pid >/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.5; done
  check "the service exits at start-up" bash -c "! $SB service-pid"
  check "its fatal line names the refused command" grep -q \
    "^[0-9/]* [0-9:]* cmd failed: docker-compose -f $RUN_DIR/proxy.yaml up -d --force-recreate --remove-orphans\$" \
    "$STATE/logs/service.log"
  check "and then why" grep -qF \
    "stderr: docker-compose (belvane): $RUN_DIR/proxy.yaml names no compose project" \
    "$STATE/logs/service.log"
  log "  the service's last lines:"
  tail -n 3 "$STATE/logs/service.log" | sed 's/^/    | /'
  check "the control port never opened" bash -c "! grep -q 'listening on' '$STATE/logs/service.log'"
  expect "no container was created or removed" "$(hdocker ps -aq | sort)" "$ids_before"
  end_case "" "" "refused before compose ran"
}

# --- kills and restarts of changes (updates and rollbacks) -----------------------------------

# The names in the download directory, one a line.
dl_names() { hx sh -c "ls -1 '$DL_DIR' 2>/dev/null" || true; }

# After a restart that followed a kill: one whole release serving, alone and routed, nothing of
# the interrupted change left, the release route naming what serves and the kept previous file
# another release. DL_BEFORE is dl_names from before the change. Sets SERVING (the image's
# version) and SERVING_RELEASE (the version the route names).
check_one_release() {
  local dl_before=$1 release image id answers
  api GET /belvane/quorbin/release
  release=$(jget version)
  check "the release route answers (HTTP $CODE)" test "$CODE" = 200
  check "the active file is release $release's file byte for byte" \
    same_as_release "$RUN_DIR/quorbin.yaml" "$release/quorbin.yaml"
  image=$(version_of_release_file "$TREE/$release/quorbin.yaml" 2>/dev/null)
  answers=$(for _ in 1 2 3 4 5 6 7 8 9 10; do echo "$(app_answer)"; done | sort | uniq -c | sed 's/^ *//')
  expect "ten answers through the proxy, all from release $release" "$answers" "10 quorbin $image"
  id=$(app_containers "$image")
  expect "one application container, release $release's ($(app_container_report))" \
    "$(app_containers)" "$id"
  expect "proxy routed to it" "$(proxy_dial)" "$id:8080"
  local left
  left=$(hx sh -c "cd '$RUN_DIR' && ls -1 | grep -E '\.tmp\$|journal'" 2>/dev/null)
  expect "no parked, temporary or journal file in $RUN_DIR" "$left" ""
  left=$(comm -13 <(printf '%s\n' "$dl_before" | sort) <(dl_names | sort) | tr '\n' ' ')
  expect "no download of the interrupted change in $DL_DIR" "$left" ""
  if hexists "$RUN_DIR/quorbin.previous.yaml"; then
    check "the previous file is another release than the active one" \
      bash -c "! $SB exec cmp -s $RUN_DIR/quorbin.previous.yaml $RUN_DIR/quorbin.yaml"
  fi
  SERVING=$image
  SERVING_RELEASE=$release
}

# post_change update VERSION | post_change rollback: sets TASK_ID (empty on failure).
post_change() {
  if [ "$1" = rollback ]; then
    api POST /belvane/quorbin/rollback
    task_accepted rollback
  else
    post_update "$2"
  fi
}

# An update to the version named "latest" (another file of the release the start-up installs),
# killed once its `up` has started the new container, then a restart: one application stack.
case_latest_killed_after_up() {
  local serving=$1
  local image
  image=$(version_of_release_file "$TREE/latest/quorbin.yaml")
  begin_case "15 \"latest\" ($image) killed after its up"
  if [ "$serving" = "$image" ]; then
    # Another release first, so that "latest" is a stack of its own.
    post_change update 1.2.0
    [ -n "$TASK_ID" ] && follow_task "$TASK_ID"
  fi
  local dl_before hit=""
  dl_before=$(dl_names)
  post_change update latest
  local deadline=$((SECONDS + 120))
  while [ $SECONDS -lt $deadline ]; do
    [ -n "$(hdocker ps -q --filter label=com.docker.compose.service=quorbin \
      --filter "ancestor=belvane-sandbox/quorbin:$image" 2>/dev/null)" ] && hit=1 && break
    sleep 0.1
  done
  "$SB" service-kill
  check "the update's up had the latest release's container running" test -n "$hit"
  log "  killed; host then: containers [$(app_container_report)], dial $(proxy_dial)"
  if ! start_service; then abort "service starts after the kill"; fi
  pass "service opened its control port after $START_SECONDS s"
  check_one_release "$dl_before"
  log "  serving release $SERVING_RELEASE ($SERVING)"
  end_case 10 0 "serving $SERVING_RELEASE after restart"
}

# An update to the release already active keeps the previous file: a rollback after
# 1.3.0 -> 1.2.0 -> 1.2.0 goes back to 1.3.0.
case_rollback_after_same_release() {
  begin_case "16 1.3.0, 1.2.0, 1.2.0, rollback: 1.3.0"
  local step
  for step in "update 1.3.0" "update 1.2.0" "update 1.2.0" "rollback"; do
    # shellcheck disable=SC2086
    post_change $step
    if [ -n "$TASK_ID" ]; then
      follow_task "$TASK_ID"
      expect "$step ends in success" "$TASK_STATUS" success
      [ -z "$TASK_ERROR" ] || fail "task error: $TASK_ERROR"
      ack_task "$TASK_ID"
    fi
  done
  api GET /belvane/quorbin/release
  expect "the release route names 1.3.0, previous 1.2.0" "$(jget version) $(jget previous)" "1.3.0 1.2.0"
  check "active file holds release 1.3.0" same_as_release "$RUN_DIR/quorbin.yaml" "1.3.0/quorbin.yaml"
  check "the previous file holds release 1.2.0" same_as_release "$RUN_DIR/quorbin.previous.yaml" "1.2.0/quorbin.yaml"
  expect "application answers with 1.3.0" "$(app_answer)" "quorbin 1.3.0"
  expect "one application container, 1.3.0's" "$(app_containers)" "$(app_containers 1.3.0)"
  expect "proxy routed to it" "$(proxy_dial)" "$(app_containers 1.3.0):8080"
  SERVING=1.3.0
  end_case 4 0 ""
}

# SIGKILLs at random moments of updates and rollbacks (BELVANE_E2E_KILLS, default 10), each
# followed by a restart after which the host serves one whole release. The moments fall within
# the length of the last change followed to its end (BELVANE_E2E_KILL_WINDOW_MS overrides it).
case_random_kills() {
  local kills=${BELVANE_E2E_KILLS:-10}
  local window=${BELVANE_E2E_KILL_WINDOW_MS:-$((${TASK_SECONDS:-0} > 0 ? TASK_SECONDS * 1000 : 8000))}
  begin_case "17 $kills SIGKILLs at random moments"
  local i change to delay dl_before before_fails landed=""
  for i in $(seq "$kills"); do
    before_fails=$CASE_FAILS
    change=update
    to=$(printf '%s\n' 1.0.0 1.2.0 1.3.0 | grep -vx "$SERVING" | shuf -n 1)
    if [ $((RANDOM % 3)) = 0 ] && hexists "$RUN_DIR/quorbin.previous.yaml"; then
      change=rollback
      to=
    fi
    delay=$((RANDOM % window))
    dl_before=$(dl_names)
    post_change "$change" $to
    sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
    api GET "/belvane/task_status?task_id=$TASK_ID"
    local state
    state=$(jget task_status)
    "$SB" service-kill
    log "  kill $i: $change ${to:-} after $delay ms (task ${state:-?}); containers [$(app_container_report)]," \
      "parked file: $(hexists "$RUN_DIR/quorbin.yaml.tmp" && echo yes || echo no)," \
      "journal: $(hexists "$RUN_DIR/quorbin.journal.json" && echo yes || echo no)"
    landed+="${state:-?} "
    if ! start_service; then abort "service starts after kill $i"; fi
    check_one_release "$dl_before"
    log "  kill $i: serving release $SERVING_RELEASE after a restart of $START_SECONDS s" \
      "$([ "$CASE_FAILS" = "$before_fails" ] || echo "(checks failed)")"
  done
  end_case "$kills" "$CASE_FAILS" "task at the kill: $(printf '%s\n' $landed | sort | uniq -c | tr -s ' \n' ' ')"
}

# --- readiness by HTTP, the proxy's selection policy, the engine -----------------------------

POLICY_URL=${BELVANE_PROXY_DIAL_URL%/upstreams/0/dial}/load_balancing/selection_policy

# The reverse proxy's selection policy, as its admin API reads it.
proxy_policy() {
  hx curl -s -m 5 "$POLICY_URL" 2>/dev/null | sed -n 's/^{"policy":"\([^"]*\)"}$/\1/p'
}

# set_policy NAME: prints the admin API's HTTP status.
set_policy() {
  hx curl -s -m 5 -o /dev/null -w '%{http_code}' -X PATCH -H 'Content-Type: application/json' \
    -d "{\"policy\":\"$1\"}" "$POLICY_URL" 2>/dev/null
}

# new_container VERSION: waits (60 s at most) for a running application container of VERSION
# and prints its short ID.
new_container() {
  local id="" deadline=$((SECONDS + 60))
  while [ -z "$id" ] && [ $SECONDS -lt $deadline ]; do
    id=$(hdocker ps -q --filter label=com.docker.compose.service=quorbin \
      --filter "ancestor=belvane-sandbox/quorbin:$1" 2>/dev/null | head -n 1)
    [ -n "$id" ] || sleep 0.2
  done
  echo "$id"
}

# The service's log lines from line FROM on.
log_from() { tail -n +"$1" "$STATE/logs/service.log" 2>/dev/null; }

# ready_ms FROM ID PATH CODE: the milliseconds of the last readiness line from log line FROM
# on of container ID (short or full; empty: any) that asked PATH and was answered CODE.
ready_ms() {
  log_from "$1" |
    sed -n "s|.* Container $2[0-9a-f]* is ready: GET $3 answered $4 in \([0-9][0-9]*\) ms\$|\1|p" |
    tail -n 1
}

# An update to a release whose container runs and takes connections but answers 500: not
# ready, never routed to.
case_answers_500() {
  case_failed_update "$1" 2.3.0-500 22 "answers 500" "is not ready: running, GET /healthz answered 500"
}

# A release that is ready and routed, then answers 500 to every request within the watch: the
# proxy goes back to the old release, kept up and warm, and the task says why.
case_fails_after_switch() {
  local serving=$1 version=2.4.0-fails logged
  begin_case "23 update to $version (500s after the switch)"
  logged=$(($(service_log | wc -l) + 1))
  snapshot_host
  traffic_start fails
  update_fails "$version" "the new release failed after the switch: new container "
  check "on the path its release file declares, 3 times in a row" \
    contains "$TASK_ERROR" " failed 3 checks in a row: GET /ready.txt answered 500"
  sleep 1
  if ! traffic_stop; then abort "traffic summary written"; fi
  report_traffic
  log "  failed requests between its first 500 and the route back (reported): $(traffic failures)"
  local ms
  ms=$(ready_ms "$logged" "" /ready.txt 200)
  check "it was ready on its declared path before the switch" test -n "$ms"
  check "it served after the switch" test "$(traffic "answers.quorbin $version")" -gt 0
  expect "the last answers from the serving version" "$(traffic last)" "quorbin $serving"
  expect "application answers with the serving version" "$(app_answer)" "quorbin $serving"
  expect_host_as_before "$version"
  [ -n "$TASK_ID" ] && ack_task "$TASK_ID"
  end_case "$(traffic requests)" "$(traffic failures)" "task $TASK_SECONDS s, HTTP check ${ms:-?} ms"
}

# With the proxy's default policy, "random", the old container keeps getting new requests
# while it is listed behind the new one, and its drain cuts some: the service puts "first"
# back before each switch, and its route keeper does between updates. The policy is set to
# "random" after each update's up, when only the update itself can put it back before its
# switch.
case_random_policy() {
  local from=$1 updates=${BELVANE_E2E_POLICY_UPDATES:-10}
  begin_case "24 $updates updates, slow requests, policy \"random\""
  local k to logged set=0 done=0 ms=() m old_dial why code
  SLOW_SENT=0 SLOW_CUT=0 SLOW_BY_OLD=0
  logged=$(($(service_log | wc -l) + 1))
  traffic_start policy $((updates * 60))
  for k in $(seq "$updates"); do
    to=$(other_version "$from")
    slow_requests_start
    sleep 1
    old_dial=$(proxy_dial)
    post_update "$to"
    # A PATCH the proxy took while it still routed to the old container alone.
    why=""
    if [ -z "$TASK_ID" ]; then
      why="no task"
    elif [ -z "$(new_container "$to")" ]; then
      why="no container of $to within 60 s"
    elif [ "$(proxy_dial)" != "$old_dial" ]; then
      why="already switched"
    else
      code=$(set_policy random)
      [ "$code" = 200 ] || why="the PATCH answered $code"
    fi
    if [ -z "$why" ]; then set=$((set + 1)); else log "  update $k: policy not set before the switch: $why"; fi
    if [ -n "$TASK_ID" ]; then
      follow_task "$TASK_ID"
      [ "$TASK_STATUS" = success ] && done=$((done + 1))
      [ -z "$TASK_ERROR" ] || log "  update $k ($from -> $to): $TASK_ERROR"
      ack_task "$TASK_ID"
    fi
    slow_requests_stop "$from"
    m=$(ready_ms "$logged" "$(app_containers "$to")" /healthz 404)
    ms+=("${m:-?}")
    from=$to
  done
  SERVING=$from
  if ! traffic_stop; then abort "traffic summary written"; fi
  report_traffic
  log "  $SLOW_SENT slow requests, $SLOW_BY_OLD answered by the release being replaced, $SLOW_CUT cut;" \
    "HTTP checks: ${ms[*]} ms"
  # Under load the switch can come first; a policy set just after it is the drain's to put
  # right, and the cut requests below count either way.
  check "most updates had their policy set to \"random\" between their up and their switch ($set of $updates)" \
    test "$set" -ge $(((updates + 1) / 2))
  expect "updates that ended in success" "$done" "$updates"
  expect "failed requests" "$(traffic failures)" 0
  expect "slow requests cut" "$SLOW_CUT" 0
  check "slow requests were answered by the release being replaced" test "$SLOW_BY_OLD" -gt 0
  expect "each update's readiness asked the default path /healthz (answered 404)" \
    "$(log_from "$logged" | grep -c ' is ready: GET /healthz answered 404 in [0-9]* ms$')" "$updates"
  expect "the policy reads \"first\" after the updates" "$(proxy_policy)" first

  # Between updates, the route keeper.
  local repairs back="" t0 deadline
  logged=$(($(service_log | wc -l) + 1))
  repairs=$(route_repairs)
  expect "policy set to \"random\" again" "$(set_policy random)" 200
  t0=$SECONDS
  deadline=$((SECONDS + 30))
  while [ $SECONDS -lt $deadline ]; do
    if [ "$(proxy_policy)" = first ]; then
      back=$((SECONDS - t0))
      break
    fi
    sleep 0.5
  done
  log "  the route keeper set it back after ${back:-more than 30} s"
  check "the route keeper set it back to \"first\"" test -n "$back"
  local said=no
  log_from "$logged" |
    grep -qF "The proxy's selection policy was \"random\" instead of \"first\"; set it back" && said=yes
  expect "and said so" "$said" yes
  check "and counted it (repairs before: $repairs)" test "$(route_repairs)" -gt "${repairs:-0}"
  expect "application answers" "$(app_answer)" "quorbin $SERVING"
  end_case "$(($(traffic requests) + SLOW_SENT))" "$(($(traffic failures) + SLOW_CUT))" \
    "$SLOW_CUT of $SLOW_SENT slow cut; keeper ${back:-?} s"
}

# A sound release that needs 20 s before it listens, longer than a fixed count of polls would
# wait: switched to once it answers its declared health path, and nothing fails meanwhile.
case_slow_start() {
  local from=$1 to=1.4.0-slow logged
  begin_case "25 update $from -> $to under traffic"
  logged=$(($(service_log | wc -l) + 1))
  traffic_start slowstart
  post_update "$to"
  follow_success
  sleep 1
  if ! traffic_stop; then abort "traffic summary written"; fi
  report_traffic
  expect "failed requests during the update" "$(traffic failures)" 0
  expect "last answer from the new version" "$(traffic last)" "quorbin $to"
  expect "application answers with the new version" "$(app_answer)" "quorbin $to"
  local id ms
  id=$(app_containers "$to")
  expect "one application container, the new version's" "$(app_containers)" "$id"
  expect "proxy routed to it" "$(proxy_dial)" "$id:8080"
  check "active file holds release $to" same_as_release "$RUN_DIR/quorbin.yaml" "$to/quorbin.yaml"
  ms=$(ready_ms "$logged" "$id" /ready.txt 200)
  check "it was ready on the path its release file declares (/ready.txt, answered 200)" test -n "$ms"
  [ -n "$TASK_ID" ] && ack_task "$TASK_ID"
  SERVING=$to
  end_case "$(traffic requests)" "$(traffic failures)" "task $TASK_SECONDS s, HTTP check ${ms:-?} ms"
}

# The host's Docker engine restarts while the service waits for the new container to get
# ready: the containers stop and come back (restart: unless-stopped), the proxy with its
# placeholder route. The update still ends in success, and the application serves again.
case_engine_restart() {
  local from=$1 to=1.5.0-slow logged
  begin_case "26 engine restart in the wait for $to"
  logged=$(($(service_log | wc -l) + 1))
  local old_dial id started deadline posted
  old_dial=$(proxy_dial)
  traffic_start engine
  posted=$SECONDS
  post_update "$to"
  id=$(new_container "$to")
  check "the new container runs" test -n "$id"
  started=$(hdocker inspect --format '{{.State.StartedAt}}' "$id" 2>/dev/null)
  # Well inside its 10 s of start-up, after the update's up.
  sleep 2
  api GET "/belvane/task_status?task_id=$TASK_ID"
  expect "the update is waiting for it, not switched" "$CODE:$(jget task_status) $(proxy_dial)" \
    "200:running $old_dial"
  local t0=$SECONDS restart
  if ! "$SB" engine-restart; then abort "the host's engine restarts"; fi
  restart=$((SECONDS - t0))
  log "  engine stopped and back in $restart s; containers [$(app_container_report)]"
  check "the new container was started again with the engine" \
    test -n "$started" -a "$(hdocker inspect --format '{{.State.StartedAt}}' "$id" 2>/dev/null)" != "$started"
  follow_success
  local took=$((SECONDS - posted))
  # The proxy came back with its placeholder route: the switch or the route keeper routes it.
  local back
  back=$(seconds_to_answer "$to")
  log "  the application answered through the proxy ${back:-more than 30} s after the update's end"
  check "the application answers through the proxy with the new version" test -n "$back"
  if ! traffic_stop; then abort "traffic summary written"; fi
  report_traffic
  log "  failed requests while the engine and the proxy were down and unrouted (reported): $(traffic failures)"
  expect "last answer from the new version" "$(traffic last)" "quorbin $to"
  expect "one application container, the new one" "$(app_containers)" "$id"
  expect "proxy routed to it" "$(proxy_dial)" "$id:8080"
  check "active file holds release $to" same_as_release "$RUN_DIR/quorbin.yaml" "$to/quorbin.yaml"
  local ms
  ms=$(ready_ms "$logged" "$id" /healthz 404)
  check "its readiness line is logged" test -n "$ms"
  [ -n "$TASK_ID" ] && ack_task "$TASK_ID"
  SERVING=$to
  end_case "$(traffic requests)" "$(traffic failures)" \
    "update $took s (engine restart $restart s), answered ${back:-?} s after"
}

# A release version other than the one given.
other_version() {
  local v
  for v in 1.3.0 1.0.0 1.2.0; do
    if [ "$v" != "$1" ]; then
      echo "$v"
      return
    fi
  done
}

on_signal() {
  log "interrupted; stopping the host (logs stay in $STATE/logs)"
  "$SB" stop >/dev/null 2>&1 || true
  log "$PASSED passed, $((FAILED + 1)) failed"
  exit 130
}

# --- main ----------------------------------------------------------------------------------

main() {
  [ "$(id -u)" = 0 ] || {
    echo "run as root" >&2
    exit 2
  }
  trap on_signal INT TERM
  log "end-to-end suite: $BINARY on a host in a box ($STATE), cases: $PART"
  begin_case "0 host up"
  if ! [ -x "$BINARY" ]; then abort "$BINARY is an executable file"; fi
  if ! "$SB" start; then abort "the sandbox host starts"; fi
  learn_entry
  mkdir -p "$WORK" "$REPLIES"
  cp "$HERE/traffic.py" "$WORK/traffic.py"
  pass "sandbox host up"
  end_case "" "" "engine, images, release server"

  local latest
  latest=$(version_of_release_file "$TREE/latest/quorbin.yaml")
  case_fresh_host
  SERVING=$latest
  if [ "$PART" = 1 ] || [ "$PART" = all ]; then
    case_update_under_traffic "$latest" 1.2.0
    case_failed_update 1.2.0 9.9.9 3 "missing" "unexpected status 404 Not Found"
    case_restart 1.2.0
    case_access
    SERVING=1.2.0
    case_overlapping_updates 1.3.0 1.0.0
    case_client "$(other_version "$SERVING")" "$(other_version "$(other_version "$SERVING")")"
    case_same_version "$SERVING"
    case_failed_update "$SERVING" 2.0.0-exits 10a "exits at start" " is not ready: exited with exit code 3"
    case_failed_update "$SERVING" 2.1.0-unhealthy 10b "unhealthy" " is not ready: running, health unhealthy"
    case_slow_request "$SERVING" "$(other_version "$SERVING")"
    case_dies_after_switch "$SERVING"
    case_exact_drain "$SERVING"
    case_metrics_and_history "$SERVING"
    case_api_replies
  fi
  if [ "$PART" = 3 ] || [ "$PART" = all ]; then
    case_answers_500 "$SERVING"
    case_fails_after_switch "$SERVING"
    case_random_policy "$SERVING"
    case_slow_start "$SERVING"
    case_engine_restart "$SERVING"
  fi
  if [ "$PART" = 2 ] || [ "$PART" = all ]; then
    case_update_without_retry_window "$SERVING" "$(other_version "$SERVING")"
    case_proxy_restart "$SERVING"
    case_kill_during_update "$SERVING" "$(other_version "$SERVING")" started 6a
    case_kill_during_update "$SERVING" "$(other_version "$SERVING")" switched 6b
    case_latest_killed_after_up "$SERVING"
    case_rollback_after_same_release
    case_random_kills
    case_unnamed_release
  fi
  finish
}

main
