#!/usr/bin/env bash
# Load and memory figures of the HTTP front, side by side with Go's standard net/http server
# serving the same 2-byte reply.
#
# For each server: resident memory idle and while it holds 1,000 open keep-alive connections
# (quiet for two seconds), then requests per second, latency percentiles and server CPU time
# per request for GET /belvane/healthz with 1, 50 and 500 keep-alive connections (wrk, one
# thread). The servers run on one core and the load on another (taskset). The two servers take
# turns, run by run, so that both see the same background load; each figure is the median of
# ROUNDS runs. Everything stays on 127.0.0.1 with ephemeral ports.
#
# Usage: bench/run.sh
# Environment: DURATION (per run, default 5s), ROUNDS (3), SERVER_CPU (0), LOAD_CPU (1),
#   BUILD_DIR (build/front-release: a Release build of belvane_bench_front made if missing).
# Needs: wrk, golang-go, python3, curl, taskset (scripts/install-deps.sh, BELVANE_WITH_BENCH=1).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
duration=${DURATION:-5s}
rounds=${ROUNDS:-3}
server_cpu=${SERVER_CPU:-0}
load_cpu=${LOAD_CPU:-1}
build=${BUILD_DIR:-$root/build/front-release}
path=/belvane/healthz
held=1000
servers=(belvane go)

for tool in wrk go python3 curl taskset cmake; do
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
mkdir -p "$root/build/bench-go"
GOCACHE="$root/build/bench-go/cache" GOPATH="$root/build/bench-go/path" \
  go build -o "$tmp/goserver" "$here/goserver/main.go"
declare -A binary=([belvane]="$build/src/service/belvane_bench_front" [go]="$tmp/goserver")

ulimit -n 16384

declare -A pid port results
hz=$(getconf CLK_TCK)
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
# CPU time the process has used so far, user and system, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# start NAME: runs the server pinned to the server core and waits for its port.
start() {
  local out="$tmp/$1.port"
  taskset -c "$server_cpu" "${binary[$1]}" 127.0.0.1:0 >"$out" &
  pid[$1]=$!
  pids+=("${pid[$1]}")
  for _ in $(seq 100); do
    port[$1]=$(head -n1 "$out" 2>/dev/null || true)
    [ -n "${port[$1]}" ] && return 0
    sleep 0.05
  done
  echo "bench: $1 did not start" >&2
  exit 1
}

# memory NAME: resident memory idle, then with $held quiet keep-alive connections open.
memory() {
  local name=$1
  curl -fsS "http://127.0.0.1:${port[$name]}$path" >/dev/null
  sleep 0.5
  results[$name.rss_idle]=$(rss_kib "${pid[$name]}")
  coproc HOLD {
    taskset -c "$load_cpu" python3 "$here/hold_connections.py" "${port[$name]}" "$held" "$path" 60
  }
  local line=""
  read -r -t 60 line <&"${HOLD[0]}" || true
  if [ "$line" != ready ]; then echo "bench: holding connections failed" >&2; exit 1; fi
  sleep 2
  results[$name.rss_held]=$(rss_kib "${pid[$name]}")
  results[$name.threads_held]=$(threads "${pid[$name]}")
  local release=${HOLD[1]}
  exec {release}>&-
  wait "$HOLD_PID" 2>/dev/null || true
}

# load NAME CONNS ROUND: one wrk run; appends its figures to $tmp/NAME.CONNS.
load() {
  local name=$1 c=$2 out="$tmp/$1.$2.$3.wrk" before used
  before=$(cpu_ticks "${pid[$name]}")
  taskset -c "$load_cpu" wrk -t1 -c"$c" -d"$duration" --latency \
    "http://127.0.0.1:${port[$name]}$path" >"$out"
  used=$(($(cpu_ticks "${pid[$name]}") - before))
  # rps p50 p90 p99 (microseconds) cpu-per-request (microseconds) errors
  awk -v t="$used" -v hz="$hz" '
    function us(v) {
      if (v ~ /us$/) return v + 0
      if (v ~ /ms$/) return v * 1000
      if (v ~ /s$/) return v * 1000000
      return v
    }
    $1 == "50%" { p50 = us($2) } $1 == "90%" { p90 = us($2) } $1 == "99%" { p99 = us($2) }
    / requests in / { n = $1 }
    /^Requests\/sec:/ { rps = $2 }
    /Non-2xx|Socket errors/ { err = err $0 }
    END { printf "%d %d %d %d %.1f %s\n", rps, p50, p90, p99, t / hz * 1e6 / n, (err == "" ? "-" : "errors") }
  ' "$out" >>"$tmp/$name.$c"
  if grep -qE 'Non-2xx|Socket errors' "$out"; then
    echo "  $name, $c connections, round $3:$(grep -hE 'Non-2xx|Socket errors' "$out")" >>"$tmp/notes"
  fi
}

# median FILE COLUMN
median() { sort -n -k"$2" "$1" | awk -v k="$2" '{v[NR] = $k} END {print v[int((NR + 1) / 2)]}'; }
fmt_us() {
  awk -v v="$1" 'BEGIN {
    if (v >= 1000000) printf "%.2fs", v / 1000000
    else if (v >= 1000) printf "%.2fms", v / 1000
    else printf "%dus", v }'
}
mib() { awk -v k="$1" 'BEGIN {printf "%.1f MiB", k / 1024}'; }

for s in "${servers[@]}"; do
  echo "== memory: $s" >&2
  start "$s"
  memory "$s"
done
for s in "${servers[@]}"; do
  taskset -c "$load_cpu" wrk -t1 -c50 -d1s "http://127.0.0.1:${port[$s]}$path" >/dev/null
done
for c in 1 50 500; do
  for r in $(seq "$rounds"); do
    for s in "${servers[@]}"; do
      echo "== load: $s, $c connections, round $r" >&2
      load "$s" "$c" "$r"
    done
  done
done

printf '\nGET %s; wrk -t1, %s per run, median of %s runs; server on CPU %s, load on CPU %s\n\n' \
  "$path" "$duration" "$rounds" "$server_cpu" "$load_cpu"
printf '%-30s %18s %18s\n' "" "belvane front" "Go net/http"
for c in 1 50 500; do
  row() { printf '%-30s %18s %18s\n' "$1" "$2" "$3"; }
  row "$c conn: requests/s" "$(median "$tmp/belvane.$c" 1)" "$(median "$tmp/go.$c" 1)"
  for q in 2:p50 3:p90 4:p99; do
    row "$c conn: latency ${q#*:}" "$(fmt_us "$(median "$tmp/belvane.$c" "${q%%:*}")")" \
      "$(fmt_us "$(median "$tmp/go.$c" "${q%%:*}")")"
  done
  row "$c conn: server CPU/request" "$(median "$tmp/belvane.$c" 5)us" "$(median "$tmp/go.$c" 5)us"
done
printf '%-30s %18s %18s\n' "RSS idle" "$(mib "${results[belvane.rss_idle]}")" \
  "$(mib "${results[go.rss_idle]}")"
printf '%-30s %18s %18s\n' "RSS, $held open connections" "$(mib "${results[belvane.rss_held]}")" \
  "$(mib "${results[go.rss_held]}")"
printf '%-30s %18s %18s\n' "threads, $held connections" "${results[belvane.threads_held]}" \
  "${results[go.threads_held]}"
if [ -s "$tmp/notes" ]; then
  echo
  echo "wrk reported errors (timeouts are replies slower than 2 s):"
  cat "$tmp/notes"
fi
