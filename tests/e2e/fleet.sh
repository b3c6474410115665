#!/usr/bin/env bash
# Fleet suite: the rollout and rollback playbooks (ansible/) against three hosts in a box at
# once, each its own sandbox (state directory, namespaces, Docker engine, release server and
# service), reached by Ansible through the host's own namespaces (the nsenter connection),
# never through this machine's network. Run as root from anywhere:
#
#   tests/e2e/fleet.sh BINARY
#
# The role runs belvanectl on each host: the one at src/ctl/belvanectl of the build tree that
# holds BINARY, copied into each host's state directory.
#
# Cases, in order on the same three hosts:
#   1 a rollout under traffic on every host
#   2 the same rollout again: no host changed; then forced on one host: that one redeployed
#   3 a rollout whose release is broken on the second host: it stops there
#   4 the same rollout in check mode with the diff: what each host would do, nothing done
#   5 the fleet rolled back
#   6 a rollout in a canary wave of one host, then the rest at once ([1, "100%"]): the host
#     already on the version left alone
# Prints a table and a last line "N passed, M failed"; exits non-zero when any case fails.
# The hosts' state directories (BELVANE_FLEET_DIR, default /var/tmp/belvane-fleet) are
# removed after a fully passing run and kept, stopped, otherwise. The build's settings come
# from belvane-settings.env at the root of BINARY's build tree, or from BELVANE_SETTINGS.
set -uo pipefail

# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh" "$@"
CTL=$(realpath -m "$(dirname "$BINARY")/../../ctl/belvanectl")
BASE=${BELVANE_FLEET_DIR:-/var/tmp/belvane-fleet}
HOSTS=(host1 host2 host3)

on() {
  local host=$1
  shift
  BELVANE_SANDBOX_DIR="$BASE/$host" "$SB" "$@"
}

stop_hosts() {
  local h
  for h in "${HOSTS[@]}"; do on "$h" stop >/dev/null 2>&1 || true; done
}

finish() {
  local passed=0 h
  summarize && passed=1
  stop_hosts
  if [ "$passed" = 1 ]; then
    for h in "${HOSTS[@]}"; do on "$h" clean >/dev/null 2>&1 || true; done
    rm -rf "$BASE"
  else
    log "the hosts' logs are kept in $BASE/*/logs"
  fi
  log "$PASSED passed, $FAILED failed"
  [ "$passed" = 1 ]
  exit $?
}

abort() {
  fail "$1"
  end_case "" "" "aborted"
  finish
}

on_signal() {
  log "interrupted; stopping the hosts"
  stop_hosts
  log "$PASSED passed, $((FAILED + 1)) failed"
  exit 130
}

# What the application answers through HOST's proxy.
answer() { on "$1" exec curl -s -m 15 http://127.0.0.1:80/ 2>/dev/null || true; }

# A member of HOST's GET /belvane/quorbin/release.
release_field() {
  on "$1" exec curl -s -m 15 http://127.0.0.1:8088/belvane/quorbin/release 2>/dev/null |
    python3 -c 'import json,sys; print(json.load(sys.stdin).get(sys.argv[1], ""))' "$2" 2>/dev/null
}

history_count() {
  on "$1" exec curl -s -m 15 http://127.0.0.1:8088/belvane/quorbin/history 2>/dev/null |
    python3 -c 'import json,sys; print(len(json.load(sys.stdin)))' 2>/dev/null
}

# Background traffic through every host's proxy; traffic_failures HOST reads the count after.
traffic_start() {
  local h
  TRAFFIC_PIDS=()
  for h in "${HOSTS[@]}"; do
    rm -f "$BASE/$h/e2e/traffic.stop" "$BASE/$h/e2e/traffic.json"
    on "$h" exec python3 "$BASE/$h/e2e/traffic.py" --url http://127.0.0.1:80/ --threads 2 \
      --max-seconds 300 --stop-file "$BASE/$h/e2e/traffic.stop" \
      --out "$BASE/$h/e2e/traffic.json" &
    TRAFFIC_PIDS+=($!)
  done
  sleep 1
}

traffic_stop() {
  local h p
  for h in "${HOSTS[@]}"; do touch "$BASE/$h/e2e/traffic.stop"; done
  for p in "${TRAFFIC_PIDS[@]}"; do wait "$p" 2>/dev/null; done
}

traffic_figure() {
  python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d[sys.argv[2]])' \
    "$BASE/$1/e2e/traffic.json" "$2" 2>/dev/null || echo "?"
}

# Runs a playbook against the three hosts; sets PLAY_RC, leaves its output in $BASE/play.log.
play() {
  local book=$1
  shift
  (cd "$REPO/ansible" && ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 \
    ansible-playbook -i "$BASE/inventory.yml" "$book" "$@") >"$BASE/play.log" 2>&1
  PLAY_RC=$?
  sed 's/^/    | /' "$BASE/play.log" | grep -E 'TASK \[|"host[0-9]+: |failed:|PLAY RECAP|ok=|fatal' |
    head -n 60
}

reported() { grep -q "$1" "$BASE/play.log"; }

# The "changed" count of HOST in the play recap, or "none" when the recap does not list it.
recap_changed() {
  awk -v h="$1" '$1 == h && $2 == ":" {sub(/.*changed=/, ""); print $1; found = 1}
    END {if (!found) print "none"}' "$BASE/play.log"
}

setup_hosts() {
  begin_case "0 three hosts up"
  mkdir -p "$BASE"
  local h pid
  {
    echo "belvane:"
    echo "  hosts:"
  } >"$BASE/inventory.yml"
  # The hosts share nothing: they come up side by side.
  local -A started=()
  for h in "${HOSTS[@]}"; do
    # The sandbox makes the host's directory; what the suite adds comes after.
    (on "$h" start && mkdir -p "$BASE/$h/e2e" && cp "$CTL" "$BASE/$h/bin/belvanectl" &&
      cp "$HERE/traffic.py" "$BASE/$h/e2e/traffic.py" &&
      on "$h" service-start "$BINARY") >"$BASE/$h.start.log" 2>&1 &
    started[$h]=$!
  done
  local failed=""
  for h in "${HOSTS[@]}"; do
    wait "${started[$h]}" || failed+=" $h"
  done
  for h in $failed; do
    tail -n 20 "$BASE/$h.start.log"
  done
  [ -z "$failed" ] || abort "the sandbox hosts and their services start (failed:$failed)"
  for h in "${HOSTS[@]}"; do
    pid=$(on "$h" holder-pid)
    pass "$h up (namespaces of PID $pid), serving $(answer "$h")"
    {
      echo "    $h:"
      echo "      ansible_connection: community.docker.nsenter"
      echo "      ansible_nsenter_pid: $pid"
      echo "      ansible_python_interpreter: /usr/bin/python3"
      echo "      belvane_ctl: $BASE/$h/bin/belvanectl"
    } >>"$BASE/inventory.yml"
  done
  end_case "" "" "three engines, release servers and services"
}

case_rollout() {
  local to=1.2.0 latest h requests=0 failures=0
  latest=$(sed -n 's/^x-project-name: quorbin-//p' "$TREE/latest/quorbin.yaml")
  begin_case "1 rollout of $to under traffic"
  traffic_start
  play rollout.yml -e "belvane_version=$to"
  sleep 1
  traffic_stop
  expect "the playbook succeeds" "$PLAY_RC" 0
  for h in "${HOSTS[@]}"; do
    expect "$h: serves $to" "$(answer "$h")" "quorbin $to"
    expect "$h: its release record" "$(release_field "$h" version) $(release_field "$h" previous)" \
      "$to latest"
    check "$h: in the summary, before and after" reported "\"$h: latest -> $to, update success\""
    expect "$h: changed in the recap" "$(recap_changed "$h")" 1
    expect "$h: failed requests" "$(traffic_figure "$h" failures)" 0
    log "  $h: $(traffic_figure "$h" requests) requests, $(traffic_figure "$h" failures) failed"
    requests=$((requests + $(traffic_figure "$h" requests)))
    failures=$((failures + $(traffic_figure "$h" failures)))
  done
  expect "one host a wave: three waves" "$(grep -c '^PLAY \[Roll out a release\]' "$BASE/play.log")" 3
  end_case "$requests" "$failures" "from $latest to $to on 3 hosts"
}

case_again_and_forced() {
  local to=1.2.0 h before=()
  begin_case "2 the same rollout again, then forced on host1"
  for h in "${HOSTS[@]}"; do before+=("$(history_count "$h")"); done
  play rollout.yml -e "belvane_version=$to"
  expect "the playbook succeeds" "$PLAY_RC" 0
  for h in "${HOSTS[@]}"; do
    expect "$h: not changed in the recap" "$(recap_changed "$h")" 0
    check "$h: unchanged in the summary" reported "\"$h: $to, unchanged\""
  done
  local i=0
  for h in "${HOSTS[@]}"; do
    expect "$h: no task ran" "$(history_count "$h")" "${before[$i]}"
    i=$((i + 1))
  done
  play rollout.yml -e "belvane_version=$to" -e belvane_force=true --limit host1
  expect "forced: the playbook succeeds" "$PLAY_RC" 0
  expect "forced: host1 changed in the recap" "$(recap_changed host1)" 1
  expect "forced: host1 ran an update" "$(history_count host1)" "$((before[0] + 1))"
  expect "forced: host1 serves $to" "$(answer host1) $(release_field host1 version)" \
    "quorbin $to $to"
  expect "forced: host2 not in the run" "$(recap_changed host2) $(history_count host2)" \
    "none ${before[1]}"
  check "forced: the summary shows host1" reported "\"host1: $to -> $to, update success\""
  check "forced: the summary lists only host1" bash -c "! grep -q '\"host[23]: ' '$BASE/play.log'"
  end_case "" "" "second run: no host changed"
}

case_broken_second_host() {
  local to=1.3.0 from=1.2.0 h
  begin_case "3 rollout of $to, broken on host2"
  # host2's release server now serves a release of that version whose container exits.
  cp "$TREE/2.0.0-exits/quorbin.yaml" \
    "$BASE/host2/release-server/tree/$BELVANE_RELEASE_PATH/$to/quorbin.yaml"
  local before3 installed3
  before3=$(history_count host3)
  installed3=$(release_field host3 installed_at)
  play rollout.yml -e "belvane_version=$to"
  check "the playbook fails" test "$PLAY_RC" -ne 0
  check "host2's failure is reported" reported "update on host2 failed: new container .* is not ready"
  expect "host1 keeps the new release" "$(answer host1) $(release_field host1 version)" \
    "quorbin $to $to"
  expect "host2 serves its old release" "$(answer host2) $(release_field host2 version)" \
    "quorbin $from $from"
  expect "host3 untouched: release" "$(answer host3) $(release_field host3 installed_at)" \
    "quorbin $from $installed3"
  expect "host3 untouched: no task ran" "$(history_count host3)" "$before3"
  check "the rollout never reached host3" reported '"host3: not touched"'
  check "the summary shows host2's failure" reported "\"host2: $from -> $from, update error\""
  end_case "" "" "stopped at host2"
}

# The diff HOST's task showed: "BEFORE AFTER", empty when it showed none.
diff_shown() {
  grep -A4 -x -- "--- before: $1" "$BASE/play.log" |
    sed -n 's/^-version: //p; s/^+version: //p' | tr '\n' ' ' | sed 's/ $//'
}

case_check() {
  local to=1.3.0 h before=() installed=()
  begin_case "4 the rollout of $to in check mode, with the diff"
  for h in "${HOSTS[@]}"; do
    before+=("$(history_count "$h")")
    installed+=("$(release_field "$h" installed_at)")
  done
  play rollout.yml --check --diff -e "belvane_version=$to"
  expect "the playbook succeeds" "$PLAY_RC" 0
  check "host1: already at $to" reported '"host1: already at 1.3.0"'
  for h in host2 host3; do
    check "$h: would update" reported "\"$h: would update from 1.2.0 to $to\""
    expect "$h: changed in the recap" "$(recap_changed "$h")" 1
    expect "$h: the diff" "$(diff_shown "$h")" "1.2.0 $to"
  done
  expect "host1: not changed in the recap" "$(recap_changed host1)" 0
  expect "host1: no diff" "$(diff_shown host1)" ""
  local i=0
  for h in "${HOSTS[@]}"; do
    expect "$h: no task ran, the release kept" \
      "$(history_count "$h") $(release_field "$h" installed_at)" "${before[$i]} ${installed[$i]}"
    i=$((i + 1))
  done
  end_case "" "" "nothing changed"
}

case_rollback() {
  begin_case "5 the fleet rolled back"
  play rollback.yml
  expect "the playbook succeeds" "$PLAY_RC" 0
  local latest
  latest=$(sed -n 's/^x-project-name: quorbin-//p' "$TREE/latest/quorbin.yaml")
  expect "host1 back to 1.2.0" "$(answer host1) $(release_field host1 version)" "quorbin 1.2.0 1.2.0"
  expect "host2 back to latest" "$(answer host2) $(release_field host2 version)" \
    "quorbin $latest latest"
  expect "host3 back to latest" "$(answer host3) $(release_field host3 version)" \
    "quorbin $latest latest"
  check "reported" reported '"host1: 1.3.0 -> 1.2.0, rollback success"'
  end_case "" "" ""
}

case_canary() {
  local to=1.2.0 latest
  latest=$(sed -n 's/^x-project-name: quorbin-//p' "$TREE/latest/quorbin.yaml")
  begin_case "6 canary rollout of $to: [1, \"100%\"]"
  play rollout.yml -e '{"belvane_version": "1.2.0", "belvane_wave": [1, "100%"]}'
  expect "the playbook succeeds" "$PLAY_RC" 0
  expect "two waves" "$(grep -c '^PLAY \[Roll out a release\]' "$BASE/play.log")" 2
  # The first wave's one task line is host1's alone; the second's names host2 and host3.
  expect "the canary wave is host1" \
    "$(awk '/^TASK \[/ {cur = /Run belvanectl/; n += cur} cur && n == 1 && /^(ok|changed): / {print $2}' \
      "$BASE/play.log" | tr -d '[]' | tr '\n' ' ')" "host1 "
  expect "host1, already on $to, left alone" "$(recap_changed host1)" 0
  for h in host2 host3; do
    expect "$h: serves $to" "$(answer "$h") $(release_field "$h" version)" "quorbin $to $to"
    check "$h: in the summary" reported "\"$h: latest -> $to, update success\""
  done
  end_case "" "" "host1 first, then host2 and host3"
}

main() {
  [ "$(id -u)" = 0 ] || {
    echo "run as root" >&2
    exit 2
  }
  command -v ansible-playbook >/dev/null || {
    echo "ansible-playbook is not installed (scripts/install-deps.sh)" >&2
    exit 2
  }
  trap on_signal INT TERM
  log "fleet suite: $BINARY on three hosts in a box ($BASE)"
  setup_hosts
  [ -x "$CTL" ] || {
    echo "belvanectl beside the service binary: $CTL is missing" >&2
    exit 2
  }
  case_rollout
  case_again_and_forced
  case_broken_second_host
  case_check
  case_rollback
  case_canary
  finish
}

main
