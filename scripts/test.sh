#!/usr/bin/env bash
# The whole test suite: installs what it needs, then builds and runs the unit and integration
# tests plainly, under AddressSanitizer with UndefinedBehaviorSanitizer, and under
# ThreadSanitizer, then a minute of each fuzzer, and finally the end-to-end suite on a real host
# in a box.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

run_ctest() {
  local dir=$1
  shift
  echo "== tests in $dir"
  "$@" ctest --test-dir "$dir" --output-on-failure -j2 --timeout 600
}

./scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release
run_ctest build/release

echo "== Debian package"
./scripts/package-check.sh build/release

if [ "${BELVANE_SKIP_SANITIZERS:-0}" != 1 ]; then
  # The sanitizer trees look for memory and thread faults: a 1-second watch after each switch
  # runs the same code as the release tree's 5 s, and keeps their crash campaigns short.
  ./scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DBELVANE_SANITIZE=address,undefined \
    -DBELVANE_WATCH_WINDOW=1
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest build/asan
  ./scripts/build.sh build/tsan -DCMAKE_BUILD_TYPE=Debug -DBELVANE_SANITIZE=thread \
    -DBELVANE_WATCH_WINDOW=1
  # ThreadSanitizer needs a fixed memory layout.
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build/tsan setarch "$(uname -m)" -R
fi

if [ "${BELVANE_SKIP_FUZZ:-0}" != 1 ]; then
  echo "== fuzz smoke"
  ./scripts/fuzz.sh smoke
fi

if [ "${BELVANE_SKIP_E2E:-0}" != 1 ] && [ -x tests/e2e/run.sh ]; then
  echo "== end-to-end suite"
  tests/e2e/run.sh build/release/src/service/root/belvane
  echo "== fleet suite"
  tests/e2e/fleet.sh build/release/src/service/root/belvane
fi
