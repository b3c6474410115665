#!/usr/bin/env bash
# Load and memory figures of the HTTP front, side by side with Go's standard net/http server
# serving the same 2-byte reply.
#
# For each server: resident and private (RssAnon) memory idle, resident memory while it holds
# 1,000 open keep-alive connections (quiet for two seconds), the time to answer health on a new
# connection while it holds 10,000 idle ones, then requests per second, latency percentiles and
# server CPU time per request for GET /belvane/healthz with 1, 50 and 500 keep-alive
# connections (wrk, one thread). The servers run on one core and the load on another
# (taskset). The two servers take turns, run by run, so that both see the same background
# load; each figure is the median of ROUNDS runs. Everything stays on 127.0.0.1 with ephemeral
# ports. As root it also measures the real service's private memory after start-up
# (bench/service_memory.sh), to set beside the Go server's idle figure. Last come the targets,
# each met or missed.
#
# Usage: bench/run.sh
# Environment: DURATION (per run, default 5s), ROUNDS (3), SERVER_CPU (0), LOAD_CPU (1),
#   IDLE (10000 connections held for the new-connection probe), BUILD_DIR (build/front-release:
#   a Release build of belvane_bench_front and belvane made if missing).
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
idle=${IDLE:-10000}
probes=200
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
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" -j2 --target belvane_bench_front belvane belvane_fakes >/dev/null
mkdir -p "$root/build/bench-go"
GOCACHE="$root/build/bench-go/cache" GOPATH="$root/build/bench-go/path" \
  go build -o "$tmp/goserver" "$here/goserver/main.go"
declare -A binary=([belvane]="$build/src/service/front/belvane_bench_front" [go]="$tmp/goserver")

ulimit -n $((idle + 6000))

declare -A pid port results
hz=$(getconf CLK_TCK)
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
anon_kib() { awk '/^RssAnon:/ {print $2}' "/proc/$1/status"; }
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
  results[$name.anon_idle]=$(anon_kib "${pid[$name]}")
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

# idle_probe NAME: health on new connections, one after another, while $idle idle ones are held.
idle_probe() {
  local name=$1
  coproc HOLD {
    taskset -c "$load_cpu" python3 "$here/hold_connections.py" "${port[$name]}" "$idle" "$path" 300
  }
  local line=""
  read -r -t 280 line <&"${HOLD[0]}" || true
  if [ "$line" != ready ]; then echo "bench: holding $idle connections failed" >&2; exit 1; fi
  sleep 2
  results[$name.probe]=$(taskset -c "$load_cpu" python3 "$here/new_connections.py" \
    "${port[$name]}" "$path" "$probes")
  results[$name.threads_idle]=$(threads "${pid[$name]}")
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
  echo "== $idle idle connections: $s" >&2
  idle_probe "$s"
done
service_anon=""
if [ "$(id -u)" = 0 ]; then
  echo "== the service's private memory after start-up" >&2
  bash "$here/service_memory.sh" "$build/src/service/root/belvane" >"$tmp/service_memory" || true
  service_anon=$(awk '/^RssAnon:/ {print $2}' "$tmp/service_memory")
fi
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
printf '%-30s %18s %18s\n' "RssAnon idle" "$(mib "${results[belvane.anon_idle]}")" \
  "$(mib "${results[go.anon_idle]}")"
printf '%-30s %18s %18s\n' "RSS, $held open connections" "$(mib "${results[belvane.rss_held]}")" \
  "$(mib "${results[go.rss_held]}")"
printf '%-30s %18s %18s\n' "threads, $held connections" "${results[belvane.threads_held]}" \
  "${results[go.threads_held]}"
probe() { awk -v v="$1" 'BEGIN { n = split(v, f, " "); if (n != 3) { print v; exit }
  printf "%.2f / %.2f ms", f[1] / 1000, f[2] / 1000 }'; }
printf '%-30s %18s %18s\n' "new conn. p50/p99, $idle idle" "$(probe "${results[belvane.probe]}")" \
  "$(probe "${results[go.probe]}")"
if [ -n "$service_anon" ]; then
  printf '%-30s %18s %18s\n' "RssAnon, service after start" "$(mib "$service_anon")" \
    "$(mib "${results[go.anon_idle]}")"
fi

# Targets: requests per CPU-second and per second at 50 connections, p99 at 50 and 500,
# health on a new connection beside 10,000 idle ones, memory for 1,000 idle connections, idle
# private memory.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
verdict() { awk -v v="$1" -v t="$2" -v dir="$3" 'BEGIN {
  ok = (dir == "ge" ? v >= t : v <= t); print (ok ? "met" : "missed") }'; }
cpu_b=$(median "$tmp/belvane.50" 5)
cpu_g=$(median "$tmp/go.50" 5)
r=$(ratio "$cpu_g" "$cpu_b")
echo
echo "targets:"
printf '  %-58s %6sx Go  (>= 1.5x)  %s\n' "50 conn: requests per server CPU-second" "$r" "$(verdict "$r" 1.5 ge)"
r=$(ratio "$(median "$tmp/belvane.50" 1)" "$(median "$tmp/go.50" 1)")
printf '  %-58s %6sx Go  (>= 1.0x)  %s\n' "50 conn: requests per second" "$r" "$(verdict "$r" 1.0 ge)"
for c in 50 500; do
  r=$(ratio "$(median "$tmp/belvane.$c" 4)" "$(median "$tmp/go.$c" 4)")
  printf '  %-58s %6sx Go  (<= 1.0x)  %s\n' "$c conn: p99" "$r" "$(verdict "$r" 1.0 le)"
done
p99=$(awk -v v="${results[belvane.probe]}" 'BEGIN { split(v, f, " "); print (f[2] == "" ? 1e9 : f[2] / 1000) }')
printf '  %-58s %6s ms     (<= 10 ms)  %s\n' "new connection beside $idle idle ones: p99" "$p99" "$(verdict "$p99" 10 le)"
grow_b=$((results[belvane.rss_held] - results[belvane.rss_idle]))
grow_g=$((results[go.rss_held] - results[go.rss_idle]))
r=$(ratio "$grow_b" "$grow_g")
printf '  %-58s %6sx Go  (<= 0.25x) %s\n' "RSS growth for $held idle connections ($(mib "$grow_b") / $(mib "$grow_g"))" "$r" "$(verdict "$r" 0.25 le)"
if [ -n "$service_anon" ]; then
  r=$(ratio "$service_anon" "${results[go.anon_idle]}")
  printf '  %-58s %6sx Go  (<= 1.0x)  %s\n' "RssAnon of the service after start-up, beside Go idle" "$r" "$(verdict "$r" 1.0 le)"
fi
if [ -s "$tmp/notes" ]; then
  echo
  echo "wrk reported errors (timeouts are replies slower than 2 s):"
  cat "$tmp/notes"
fi
