#!/usr/bin/env bash
# The whole test suite: installs what it needs, builds, and runs the unit and integration tests
# plainly, under AddressSanitizer with UndefinedBehaviorSanitizer and under ThreadSanitizer, the
# package check, a minute of each fuzzer, and the end-to-end and fleet suites on real hosts in
# a box. Stages overlap where nothing ties them:
#
#   deps -> build-release -+-> tests-release, package         (side by side)
#                          +-> build-asan -> tests-asan --+    (builds one after another,
#                              build-tsan -> tests-tsan --+->  each tree's tests once it is
#                              build-fuzz -> fuzz            |  built, the fuzz build beside
#                                   e2e-1, e2e-2, e2e-3, <--+  the sanitizer trees' tests)
#                                   fleet, e2e-systemd
#
# The box's suites start once tests-asan and tests-tsan are done (BELVANE_BOX_AFTER_TESTS=0:
# once the TSan tree is built, beside its tests).
#
# Each stage's output goes to build/test-logs/STAGE.log; a failed stage prints what failed, and
# every stage is ended at its own time limit with its name in the output. At the end a table
# gives each stage's wall seconds, CPU seconds and tests run and passed; the command fails when
# any stage failed.
#
#   scripts/test.sh           everything (what CI runs)
#   scripts/test.sh --quick   the release tree's unit tests only, for the inner loop
#
# Environment: CRASH_SEED (the crash campaign's seed; one is drawn and printed otherwise),
# BELVANE_TEST_JOBS (tests at once per tree; default twice the cores, at least 8);
# BELVANE_BOX_AFTER_TESTS=0 (the box's suites beside the sanitizer trees' tests, not after
# them); BELVANE_SKIP_SANITIZERS=1, BELVANE_SKIP_FUZZ=1, BELVANE_SKIP_E2E=1 leave
# those stages out.
set -euo pipefail
cd "$(dirname "$0")/.."
# Debian's own tools, whatever the calling shell puts first: a version manager's shims in front
# of python3 cost most of a CPU-second per call, and the tests call it thousands of times.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

usage() {
  echo "usage: scripts/test.sh [--quick]" >&2
  exit 2
}
quick=0
[ $# -le 1 ] || usage
case ${1:-} in
  "") ;;
  --quick) quick=1 ;;
  *) usage ;;
esac

cores=$(nproc)
jobs=${BELVANE_TEST_JOBS:-$((cores * 2 > 8 ? cores * 2 : 8))}
logs=$PWD/build/test-logs
rm -rf "$logs"
mkdir -p "$logs"
run_start=$SECONDS

say() { printf '[test %4ds] %s\n' "$((SECONDS - run_start))" "$*"; }

# Stops every stage still running (each is its own process group, led by its timeout): the
# chains first, so that none starts another stage, then the stages.
stop_stages() {
  local f pid
  # shellcheck disable=SC2046
  kill -TERM $(jobs -p) 2>/dev/null || true
  for f in "$logs"/*.pid; do
    [ -f "$f" ] || continue
    pid=$(cat "$f")
    kill -TERM "$pid" 2>/dev/null || true
  done
}
trap 'stop_stages; exit 130' INT TERM

# What a stage's log says of its tests: "RUN PASSED", or "- -".
count_tests() {
  local log=$logs/$1.log line
  case $1 in
    tests-* | quick)
      line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
      [ -n "$line" ] && awk '{print $NF, $NF - $4}' <<<"$line" && return
      ;;
    e2e* | fleet)
      line=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$log" | tail -n 1)
      [ -n "$line" ] && awk '{print $1 + $3, $1}' <<<"$line" && return
      ;;
    package)
      local run ok
      run=$(grep -c '^== package: ' "$log" || true)
      ok=$run
      grep -q '^package-check: ok' "$log" || ok=$((run > 0 ? run - 1 : 0))
      echo "$run $ok" && return
      ;;
    fuzz)
      # One row per target in the fuzz table: "NAME EXECUTIONS EXEC/S FINDINGS".
      awk 'f && NF == 4 {n++; if ($4 == 0) ok++} /^target +executions/ {f = 1}
        END {if (n) print n, ok + 0; else print "- -"}' "$log" && return
      ;;
  esac
  echo "- -"
}

# run_stage NAME LIMIT CMD...: runs CMD as the stage NAME, its output in build/test-logs/NAME.log,
# ended (SIGTERM, then SIGKILL 30 s later) once LIMIT seconds have passed. Records the stage's
# outcome for the table; returns CMD's status.
run_stage() {
  local name=$1 limit=$2 rc=0 start=$SECONDS pid cpu
  shift 2
  say "$name: started"
  # A shell of its own around the stage, whose times are the stage's CPU alone.
  STAGE_TIMES=$logs/$name.times timeout --kill-after=30 "$limit" \
    bash -c 'rc=0; "$@" || rc=$?; times >"$STAGE_TIMES"; exit "$rc"' "$name" "$@" \
    >"$logs/$name.log" 2>&1 </dev/null &
  pid=$!
  echo "$pid" >"$logs/$name.pid"
  wait "$pid" || rc=$?
  rm -f "$logs/$name.pid"
  cpu=$(awk 'NR == 2 {
    split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%d", u[1] * 60 + u[2] + s[1] * 60 + s[2]}' \
    "$logs/$name.times" 2>/dev/null)
  local secs=$((SECONDS - start)) outcome=passed
  if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
    outcome="TIMED OUT after ${limit}s"
  elif [ "$rc" != 0 ]; then
    outcome="FAILED (exit $rc)"
  fi
  echo "$outcome|$secs|${cpu:--}|$(count_tests "$name")" >"$logs/$name.result"
  if [ "$rc" = 0 ]; then
    say "$name: passed in ${secs}s"
  else
    say "$name: $outcome in ${secs}s; its log is $logs/$name.log; what it says:"
    case $name in
      # CTest: everything but the passing tests' lines.
      tests-* | quick) grep -vE '^ *([0-9]+/[0-9]+ )?Test +#[0-9]+: .* Passed +[0-9.]+ sec$|^ +Start +[0-9]+: ' \
        "$logs/$name.log" | tail -n 400 | sed "s/^/  $name| /" ;;
      *) tail -n 200 "$logs/$name.log" | sed "s/^/  $name| /" ;;
    esac
  fi
  return "$rc"
}

# The table of every stage, in the order they started; fails when a stage failed or never ran.
finish() {
  local order=(deps build-release "$@") name ok=1 outcome secs cpu tests run passed
  echo ""
  printf '%-14s %-26s %8s %8s %8s %8s\n' stage outcome "wall s" "cpu s" tests passed
  for name in "${order[@]}"; do
    if [ -f "$logs/$name.result" ]; then
      IFS='|' read -r outcome secs cpu tests <"$logs/$name.result"
      read -r run passed <<<"$tests"
    else
      outcome="not run" secs=- cpu=- run=- passed=-
    fi
    [ "$outcome" = passed ] || ok=0
    printf '%-14s %-26s %8s %8s %8s %8s\n' "$name" "$outcome" "$secs" "$cpu" "$run" "$passed"
  done
  printf '%-14s %-26s %8s\n' total "" "$((SECONDS - run_start))"
  echo "logs: $logs; CRASH_SEED=$CRASH_SEED ($cores cores)"
  if [ "$ok" = 1 ]; then
    rm -rf "$run_tmp"
    echo "all stages passed"
    return 0
  fi
  echo "some stages failed (what they left is kept in $run_tmp)"
  return 1
}

ctest=(ctest --output-on-failure -j"$jobs" --timeout 600 --test-dir)

# Builds and fuzzers yield to the tests beside them, whose timing matters.
background=(nice -n 10)

# Everything this run makes outside the checkout lives here, so two runs never meet.
run_tmp=$(mktemp -d /var/tmp/belvane-test.XXXXXX)
export CRASH_SEED=${CRASH_SEED:-$(($(date +%s) % 1000000))}
export TMPDIR=$run_tmp

run_stage deps 1800 ./scripts/install-deps.sh || { finish; exit 1; }
run_stage build-release 2400 ./scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release ||
  { finish; exit 1; }

if [ "$quick" = 1 ]; then
  run_stage quick 1200 "${ctest[@]}" build/release -LE slow || true
  finish quick
  exit $?
fi

binary=build/release/src/service/root/belvane
stages=(tests-release package)
(run_stage tests-release 3600 "${ctest[@]}" build/release) &
(run_stage package 1200 ./scripts/package-check.sh build/release) &
sanitizers=$([ "${BELVANE_SKIP_SANITIZERS:-0}" = 1 ] || echo 1)
fuzz=$([ "${BELVANE_SKIP_FUZZ:-0}" = 1 ] || echo 1)
e2e=$([ "${BELVANE_SKIP_E2E:-0}" = 1 ] || echo 1)
[ -z "$sanitizers" ] || stages+=(build-asan tests-asan build-tsan tests-tsan)
[ -z "$fuzz" ] || stages+=(build-fuzz fuzz)

# The box's suites: Docker engines starting containers, the end-to-end suite in three parts on
# three hosts so that its waits overlap.
[ -z "$e2e" ] || stages+=(e2e-1 e2e-2 e2e-3 fleet e2e-systemd)
box_suites() {
  local part
  for part in 1 2 3; do
    (BELVANE_E2E_DIR=$run_tmp/e2e-$part BELVANE_E2E_PART=$part \
      run_stage "e2e-$part" 3600 tests/e2e/run.sh "$binary") &
  done
  (BELVANE_FLEET_DIR=$run_tmp/fleet run_stage fleet 3600 tests/e2e/fleet.sh "$binary") &
  # The package under a real systemd with a real engine, in a box whose PID 1 is systemd.
  (BELVANE_E2E_SYSTEMD_DIR=$run_tmp/e2e-systemd run_stage e2e-systemd 1800 \
    tests/e2e/systemd.sh "$binary") &
}

# The box's suites wait for the sanitizer trees' tests. Side by side, each slowed the other so
# much that the overlap gained nothing (8 cores: the TSan tree's tests took 348 s beside the
# five Docker hosts and 154 s without them; the longest of the hosts' suites 674 s beside the
# tests and 456 s after them), and tests that time what they watch failed.
box_after_tests=${BELVANE_BOX_AFTER_TESTS:-1}

fuzz_chain() {
  if run_stage build-fuzz 2400 "${background[@]}" ./scripts/fuzz.sh build; then
    # Every target at once, each for its whole minute.
    FUZZ_JOBS=16 run_stage fuzz 1200 "${background[@]}" ./scripts/fuzz.sh smoke
  fi
}

# The sanitizer trees look for memory and thread faults: a 1-second watch after each switch
# runs the same code as the release tree's 5 s, and keeps their crash campaigns short. Their
# code carries line tables only (-g1), all a report's stack needs, and the TSan tree's is built
# at -Og, as that sanitizer wants some optimization to run at a useful speed. The builds run one
# after another at a lower priority, each tree's tests as soon as it is built; the box's
# suites, whose Docker engines would starve the builds, after those tests (above).
(
  sanitizer_tests=()
  if [ -n "$sanitizers" ] && run_stage build-asan 2400 "${background[@]}" ./scripts/build.sh \
    build/asan -DCMAKE_BUILD_TYPE=Debug -DBELVANE_SANITIZE=address,undefined \
    -DBELVANE_WATCH_WINDOW=1 -DCMAKE_CXX_FLAGS_DEBUG=-g1; then
    (ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      run_stage tests-asan 3600 "${ctest[@]}" build/asan) &
    sanitizer_tests+=($!)
  fi
  if [ -n "$sanitizers" ] && run_stage build-tsan 2400 "${background[@]}" ./scripts/build.sh \
    build/tsan -DCMAKE_BUILD_TYPE=Debug -DBELVANE_SANITIZE=thread -DBELVANE_WATCH_WINDOW=1 \
    "-DCMAKE_CXX_FLAGS_DEBUG=-Og -g1"; then
    # ThreadSanitizer needs a fixed memory layout.
    (TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
      run_stage tests-tsan 3600 setarch "$(uname -m)" -R "${ctest[@]}" build/tsan) &
    sanitizer_tests+=($!)
  fi
  if [ "$box_after_tests" = 1 ]; then
    [ -z "$fuzz" ] || fuzz_chain || true &
    if [ -n "$e2e" ]; then
      [ ${#sanitizer_tests[@]} = 0 ] || wait "${sanitizer_tests[@]}" || true
      say "the box's suites start once the sanitizer trees' tests are done ($cores cores)"
      box_suites
    fi
  else
    [ -z "$e2e" ] || box_suites
    [ -z "$fuzz" ] || fuzz_chain || true
  fi
  wait
) &
wait

finish "${stages[@]}"
