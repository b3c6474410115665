#!/usr/bin/env bash
# The coverage-guided fuzzers (tests/fuzz), built with clang and libFuzzer in build/fuzz.
#
#   scripts/fuzz.sh build   only builds the targets
#   scripts/fuzz.sh smoke   every target for about a minute, two (FUZZ_JOBS) at a time
#   scripts/fuzz.sh long    every target for 10 million executions (capped in time); what it
#                           finds is minimised into tests/fuzz/regressions/TARGET/
#
# Both fail on any finding and print, per target, the executions, exec/s and findings.
# Environment: FUZZ_TARGETS (names, default all), FUZZ_SMOKE_SECONDS (60),
# FUZZ_LONG_RUNS (10000000), FUZZ_LONG_MAX_SECONDS (14400, the cap per target), FUZZ_JOBS (2).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

mode=${1:?usage: scripts/fuzz.sh build|smoke|long}
case $mode in build | smoke | long) ;; *) echo "usage: scripts/fuzz.sh build|smoke|long" >&2; exit 2 ;; esac

dir=build/fuzz
targets=(${FUZZ_TARGETS:-request base tasks release ctl})
jobs=${FUZZ_JOBS:-2}

echo "== fuzz build ($dir)"
started=$SECONDS
cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING=OFF -DBELVANE_FUZZ=ON "-DBELVANE_SUPPORT_KEY=$(cat scripts/demo-support-key.pub)" \
  >/dev/null
cmake --build "$dir" -j"${BELVANE_JOBS:-$(nproc)}" --target belvane_fuzzers
echo "fuzz build took $((SECONDS - started))s"
[ "$mode" != build ] || exit 0

# The request target creates and removes a directory per execution; tmpfs makes that cheap.
tmp=${TMPDIR:-/tmp}
if [ -d /dev/shm ] && [ -w /dev/shm ]; then tmp=/dev/shm; fi

out=$dir/out/$mode
rm -rf "$out"
mkdir -p "$out"

# Runs one target; its log, artifacts and a private working directory go under $out/NAME.
run_target() {
  local name=$1
  local bin=$root/$dir/tests/fuzz/${name}_fuzz
  local work=$root/$out/$name
  local corpus=$root/$dir/corpus/$name  # grows from run to run; the seeds stay as committed
  mkdir -p "$work/artifacts" "$work/cwd" "$corpus"
  local limits=(-max_total_time="${FUZZ_SMOKE_SECONDS:-60}")
  if [ "$mode" = long ]; then
    limits=(-runs="${FUZZ_LONG_RUNS:-10000000}" -max_total_time="${FUZZ_LONG_MAX_SECONDS:-14400}")
  fi
  local extra=()
  if [ "$name" = request ]; then extra=(-max_len=8192 -dict="$root/tests/fuzz/request.dict"); fi
  local rc=0
  (cd "$work/cwd" && TMPDIR=$tmp "$bin" "${limits[@]}" "${extra[@]}" -timeout=30 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
    "$corpus" "$root/tests/fuzz/corpus/$name" \
    "$root/tests/fuzz/regressions/$name") >"$work/log" 2>&1 || rc=$?
  echo "$rc" >"$work/rc"
}

# Two (FUZZ_JOBS) at a time.
pids=()
for name in "${targets[@]}"; do
  run_target "$name" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}"
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid"; done

figure() {  # figure NAME LOG: a figure of libFuzzer's final statistics
  sed -n "s/^stat::$1: *//p" "$2" | tail -n 1
}

failed=0
printf '%-10s %14s %10s %9s\n' target executions exec/s findings
for name in "${targets[@]}"; do
  work=$out/$name
  findings=$(find "$work/artifacts" -type f | wc -l)
  rc=$(cat "$work/rc")
  if [ "$rc" != 0 ] && [ "$findings" = 0 ]; then findings=1; fi  # died without an artifact
  printf '%-10s %14s %10s %9s\n' "$name" "$(figure number_of_executed_units "$work/log")" \
    "$(figure average_exec_per_sec "$work/log")" "$findings"
  if [ "$findings" != 0 ]; then
    failed=1
    echo "-- $name: rc $rc, log $work/log" >&2
    grep -E 'ERROR|property violated|SUMMARY' "$work/log" | head -n 5 >&2 || true
    for a in "$work"/artifacts/*; do
      [ -f "$a" ] || continue
      if [ "$mode" = long ]; then
        # Kept small and under a name of its own, for the replay tests.
        keep=tests/fuzz/regressions/$name/$(basename "$a")
        (cd "$work/cwd" && "$root/$dir/tests/fuzz/${name}_fuzz" -minimize_crash=1 \
          -runs=20000 -max_total_time=300 -exact_artifact_path="$work/min-$(basename "$a")" "$a") \
          >"$work/minimize.log" 2>&1 || true
        if [ -s "$work/min-$(basename "$a")" ]; then cp "$work/min-$(basename "$a")" "$keep"; else cp "$a" "$keep"; fi
        echo "   kept $keep" >&2
      else
        echo "   input $a" >&2
      fi
    done
  fi
done
exit "$failed"
