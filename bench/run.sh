#!/usr/bin/env bash
# Load and memory figures of the HTTP front, side by side with Go's standard net/http server
# serving the same 2-byte reply.
#
# For each server: resident memory idle and while it holds 1,000 open keep-alive connections,
# then requests per second and latency percentiles of GET /belvane/healthz with 1, 50 and 500
# keep-alive connections (wrk, one thread). The server runs on one core and the load on
# another (taskset). Everything stays on 127.0.0.1 with ephemeral ports.
#
# Usage: bench/run.sh
# Environment: DURATION (per run, default 5s), SERVER_CPU (0), LOAD_CPU (1),
#   BUILD_DIR (build/front-release: a Release build of belvane_bench_front made if missing).
# Needs: wrk, golang-go, python3, taskset (scripts/install-deps.sh with BELVANE_WITH_BENCH=1).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
duration=${DURATION:-5s}
server_cpu=${SERVER_CPU:-0}
load_cpu=${LOAD_CPU:-1}
build=${BUILD_DIR:-$root/build/front-release}
path=/belvane/healthz
held=1000

for tool in wrk go python3 taskset cmake; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

echo "== building" >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j2 --target belvane_bench_front >/dev/null
front="$build/src/service/belvane_bench_front"
mkdir -p "$root/build/bench-go"
GOCACHE="$root/build/bench-go/cache" GOPATH="$root/build/bench-go/path" \
  go build -o "$tmp/goserver" "$here/goserver/main.go"

ulimit -n 16384

# start NAME BINARY: runs the server pinned to the server core; sets $pid and $port.
start() {
  local out="$tmp/$1.port"
  taskset -c "$server_cpu" "$2" 127.0.0.1:0 >"$out" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do
    port=$(head -n1 "$out" 2>/dev/null || true)
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  echo "bench: $1 did not start" >&2
  exit 1
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# CPU time the process has used so far, user and system, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }

# measure NAME BINARY: fills results[NAME.*].
declare -A results
measure() {
  local name=$1
  echo "== $name" >&2
  start "$name" "$2"
  curl -fsS "http://127.0.0.1:$port$path" >/dev/null
  sleep 0.5
  results[$name.rss_idle]=$(rss_kib "$pid")

  # Hold the connections open until we have read the figure, then let them go.
  coproc HOLD { taskset -c "$load_cpu" python3 "$here/hold_connections.py" "$port" "$held" "$path" 60; }
  local line
  read -r -t 60 line <&"${HOLD[0]}" || true
  if [ "$line" != ready ]; then echo "bench: holding connections failed" >&2; exit 1; fi
  sleep 2  # held and quiet
  results[$name.rss_held]=$(rss_kib "$pid")
  results[$name.threads_held]=$(threads "$pid")
  local release=${HOLD[1]}
  exec {release}>&-
  wait "$HOLD_PID" 2>/dev/null || true
  sleep 0.5

  taskset -c "$load_cpu" wrk -t1 -c50 -d1s "http://127.0.0.1:$port$path" >/dev/null  # warm-up
  for c in 1 50 500; do
    local out="$tmp/$name.$c.wrk"
    local before
    before=$(cpu_ticks "$pid")
    taskset -c "$load_cpu" wrk -t1 -c"$c" -d"$duration" --latency "http://127.0.0.1:$port$path" >"$out"
    local used=$(($(cpu_ticks "$pid") - before))
    results[$name.$c.rps]=$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$out")
    results[$name.$c.cpu]=$(awk -v t="$used" -v hz="$hz" '/ requests in / {printf "%.1fus", t / hz * 1e6 / $1}' "$out")
    for q in 50 90 99; do
      results[$name.$c.p$q]=$(awk -v q="$q%" '$1 == q {print $2; exit}' "$out")
    done
    local errors
    errors=$(awk '/Non-2xx|Socket errors/' "$out")
    results[$name.$c.errors]=${errors:-none}
  done
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

measure belvane "$front"
measure go "$tmp/goserver"

mib() { awk -v k="$1" 'BEGIN {printf "%.1f MiB", k / 1024}'; }

printf '\nGET %s, wrk -t1, %s per run, server on CPU %s, load on CPU %s\n\n' \
  "$path" "$duration" "$server_cpu" "$load_cpu"
printf '%-28s %22s %22s\n' "" "belvane front" "Go net/http"
for c in 1 50 500; do
  printf '%-28s %22s %22s\n' "$c conn: requests/s" "${results[belvane.$c.rps]}" "${results[go.$c.rps]}"
  for q in 50 90 99; do
    printf '%-28s %22s %22s\n' "$c conn: latency p$q" "${results[belvane.$c.p$q]}" "${results[go.$c.p$q]}"
  done
  printf '%-28s %22s %22s\n' "$c conn: server CPU/request" "${results[belvane.$c.cpu]}" "${results[go.$c.cpu]}"
  for s in belvane go; do
    if [ "${results[$s.$c.errors]}" != none ]; then
      echo "  $s at $c connections: ${results[$s.$c.errors]}"
    fi
  done
done
printf '%-28s %22s %22s\n' "RSS idle" "$(mib "${results[belvane.rss_idle]}")" "$(mib "${results[go.rss_idle]}")"
printf '%-28s %22s %22s\n' "RSS, $held open connections" "$(mib "${results[belvane.rss_held]}")" \
  "$(mib "${results[go.rss_held]}")"
printf '%-28s %22s %22s\n' "threads, $held connections" "${results[belvane.threads_held]}" \
  "${results[go.threads_held]}"
