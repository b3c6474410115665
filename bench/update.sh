#!/usr/bin/env bash
# Where an update's time goes, on the host in a box (sandbox/sandbox.sh): N updates quiet, N
# under light traffic (tests/e2e/traffic.py, two clients), and N with 3-second requests in
# flight across the switch; for each, the wall time split at the service's own log lines,
# the failed and cut requests, and what the HTTP readiness check took (the service's own
# figure), whose median is held against a target of 50 ms. Then the floor: the prescribed commands alone, run by hand
# on the same host (download, `up`, `ps -q` of the new file, the time the new container needs
# to accept connections, the PATCH, `down`). Needs root.
#
#   bench/update.sh [BINARY]          (default build/release/src/service/root/belvane)
#   N=3 bench/update.sh               updates per load
#
# The host's state lives in BELVANE_SANDBOX_DIR (default /var/tmp/belvane-bench-update); it is
# stopped and removed at the end.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
BINARY=$(realpath -m "${1:-$repo/build/release/src/service/root/belvane}")
N=${N:-3}
SB=$repo/sandbox/sandbox.sh
# shellcheck source=sandbox/lib/settings.sh
source "$repo/sandbox/lib/settings.sh"
BELVANE_SETTINGS=$(settings_of "$BINARY")
export BELVANE_SETTINGS
load_settings "$BELVANE_SETTINGS" || exit 2
export BELVANE_SANDBOX_DIR=${BELVANE_SANDBOX_DIR:-/var/tmp/belvane-bench-update}
STATE=$BELVANE_SANDBOX_DIR
WORK=$STATE/bench
URL_BASE=https://$BELVANE_RELEASE_HOST/$BELVANE_RELEASE_PATH

[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 2; }
hx() { "$SB" exec "$@"; }
cleanup() {
  "$SB" stop >/dev/null 2>&1 || true
  # The engine's mounts may take a moment to go after the stop.
  "$SB" clean >/dev/null 2>&1 || { sleep 2; "$SB" clean >/dev/null 2>&1; } ||
    echo "the host's state stays in $STATE" >&2
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$SB" start >/dev/null || { echo "the host did not start" >&2; exit 1; }
mkdir -p "$WORK"
cp "$repo/tests/e2e/traffic.py" "$here/update_timing.py" "$WORK/"
"$SB" service-start "$BINARY" >/dev/null || { echo "the service did not start" >&2; exit 1; }

versions=(1.2.0 1.3.0)
rows=()
checks=()
k=0

# ready_ms T0 T1: the milliseconds of the service's line "Container ID is ready: GET PATH
# answered CODE in N ms" between the Unix times T0 and T1; "-" when there is none.
ready_ms() {
  python3 - "$STATE/logs/service.log" "$1" "$2" <<'PY'
import datetime, re, sys
t0, t1 = float(sys.argv[2]), float(sys.argv[3])
found = "-"
for line in open(sys.argv[1], errors="replace"):
    # "[belvane] 2026/12/17 14:15:38.052993 message", in UTC
    m = re.match(r"\[belvane\] (\S+ \S+) Container \S+ is ready: GET \S+ answered \d+ in (\d+) ms$", line)
    if not m:
        continue
    t = datetime.datetime.strptime(m.group(1), "%Y/%m/%d %H:%M:%S.%f")
    t = t.replace(tzinfo=datetime.timezone.utc).timestamp()
    if t0 - 0.01 <= t <= t1 + 0.01:
        found = m.group(2)
print(found)
PY
}
# One update under LOAD: quiet, traffic or slow.
one_update() {
  local load=$1 v=${versions[$((k % 2))]}
  k=$((k + 1))
  local failed=0 cut=0 tpid="" spid=""
  case $load in
    traffic)
      rm -f "$WORK/t.stop" "$WORK/t.json"
      hx python3 "$WORK/traffic.py" --url http://127.0.0.1:80/ --threads 2 --max-seconds 240 \
        --stop-file "$WORK/t.stop" --out "$WORK/t.json" &
      tpid=$!
      sleep 1
      ;;
    slow)
      # A 3-second request every 0.5 s throughout: several are in flight at the switch.
      rm -f "$WORK/s.json" "$WORK/s.stop"
      hx python3 "$WORK/update_timing.py" slow http://127.0.0.1:80/cgi-bin/slow 3 \
        "$WORK/s.json" "$WORK/s.stop" &
      spid=$!
      sleep 1
      ;;
  esac
  local res
  res=$(hx python3 "$WORK/update_timing.py" update "$v")
  case $load in
    traffic)
      sleep 1
      touch "$WORK/t.stop"
      wait "$tpid"
      failed=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["failures"])' "$WORK/t.json")
      ;;
    slow)
      touch "$WORK/s.stop"
      wait "$spid"
      cut=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["cut"])' "$WORK/s.json")
      ;;
  esac
  local t0 t1 status
  read -r t0 t1 status < <(python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(d["t0"], d["t1"], d["status"])' "$res")
  local split check
  split=$(BELVANE_WATCH_WINDOW=$BELVANE_WATCH_WINDOW python3 "$here/update_timing.py" split \
    "$STATE/logs/service.log" "$t0" "$t1")
  check=$(ready_ms "$t0" "$t1")
  [ "$check" = - ] || checks+=("$check")
  rows+=("$(python3 -c '
import json, sys
d = json.loads(sys.argv[1])
f = lambda k: "%.2f" % d.get(k, 0)
print(" | ".join([sys.argv[2], sys.argv[3], sys.argv[4], f("wall"), f("download"), f("old"),
      f("up"), f("ps_new"), f("label_new"), f("ready"), f("switch"), f("down"), f("install"),
      f("beyond"), sys.argv[5], sys.argv[6], sys.argv[7]]))' \
    "$split" "$load" "$v" "$status" "$failed" "$cut" "$check")")
  echo "${rows[-1]}" >&2
}

for load in quiet traffic slow; do
  for _ in $(seq "$N"); do one_update "$load"; done
done

# The floor, with the service stopped so nothing else touches the stacks.
"$SB" service-stop >/dev/null
floors=()
active=/data/quorbin/run/quorbin.yaml
for i in $(seq "$N"); do
  v=${versions[$((k % 2))]}
  k=$((k + 1))
  dl=/data/quorbin/dl/floor-$i.yaml
  f=$(hx env PATH="$STATE/bin:/usr/sbin:/usr/bin:/sbin:/bin" \
    BELVANE_SANDBOX_COMPOSE_LOG="$STATE/logs/compose.log" \
    python3 "$WORK/update_timing.py" floor "$URL_BASE/$v/quorbin.yaml" "$dl" "$active" \
    "$BELVANE_PROXY_DIAL_URL")
  hx cp "$dl" "$active"
  floors+=("$f")
  echo "floor $v: $f" >&2
done

echo
echo "| load | version | outcome | wall s | download | old container | up | ps -q new | its project | readiness | switch, watch, drain | down | install | beyond | failed | cut | HTTP check ms |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
printf '| %s |\n' "${rows[@]}"
echo
# The medians per load: the whole update, and what it spends beyond the prescribed commands,
# the release's own start-up and the watch window.
printf '%s\n' "${rows[@]}" | python3 -c '
import collections, statistics, sys
by = collections.defaultdict(list)
for line in sys.stdin:
    f = [c.strip() for c in line.split("|")]
    if len(f) > 13 and f[2] == "success":
        by[f[0]].append((float(f[3]), float(f[13])))
for load, v in by.items():
    print("%s: median wall %.2f s, median beyond the commands %.2f s (%d updates)"
          % (load, statistics.median(w for w, _ in v), statistics.median(b for _, b in v), len(v)))'
# What the HTTP readiness check adds to an update, as the service measured it on its line.
python3 - "$((3 * N))" "${checks[@]}" <<'PY'
import statistics, sys
updates, ms = int(sys.argv[1]), [int(a) for a in sys.argv[2:]]
if not ms:
    print("HTTP readiness check: no \"is ready: GET ...\" line in the service log in %d updates;"
          " target under 50 ms: not measured" % updates)
else:
    med = statistics.median(ms)
    print("HTTP readiness check: median %g ms (%d of %d updates, %d to %d ms); target under 50 ms: %s"
          % (med, len(ms), updates, min(ms), max(ms), "met" if med < 50 else "missed"))
PY
echo
python3 - "${floors[@]}" <<'PY'
import json, statistics, sys
fl = [json.loads(a) for a in sys.argv[1:]]
keys = ["download", "up", "ps_new", "app_accepts", "patch", "down"]
print("| floor (by hand, median of %d) | %s | sum |" % (len(fl), " | ".join(keys)))
print("|---|" + "---|" * (len(keys) + 1))
med = {k: statistics.median(f[k] for f in fl) for k in keys}
print("| seconds | %s | %.2f |" % (" | ".join("%.2f" % med[k] for k in keys), sum(med.values())))
PY
