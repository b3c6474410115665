# Bookkeeping shared by the end-to-end suites: cases, checks and the summary table. Sourced.
# shellcheck shell=bash

PASSED=0
FAILED=0
CASE_NAME=
CASE_FAILS=0
CASE_START=0
TABLE=()

log() { printf '%s\n' "$*"; }

begin_case() {
  CASE_NAME=$1
  CASE_FAILS=0
  CASE_START=$SECONDS
  log ""
  log "=== case $CASE_NAME"
}

pass() { log "  ok    $1"; }
fail() {
  log "  FAIL  $1"
  CASE_FAILS=$((CASE_FAILS + 1))
}

# check DESCRIPTION COMMAND...: passes when COMMAND succeeds.
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

# expect DESCRIPTION ACTUAL WANTED
expect() {
  if [ "$2" = "$3" ]; then
    pass "$1"
  else
    fail "$1: got [$2], want [$3]"
  fi
}

# end_case REQUESTS FAILURES NOTE: one row of the final table. A suite may define case_checks,
# run first, for checks every case ends with.
end_case() {
  if declare -F case_checks >/dev/null; then case_checks; fi
  local result=passed secs=$((SECONDS - CASE_START))
  if [ "$CASE_FAILS" -eq 0 ]; then
    PASSED=$((PASSED + 1))
  else
    result=FAILED
    FAILED=$((FAILED + 1))
  fi
  TABLE+=("$(printf '%-44s %-7s %9s %9s %8s  %s' "$CASE_NAME" "$result" "${1:--}" "${2:--}" "$secs" "${3:-}")")
  log "--- case $CASE_NAME: $result ($secs s)"
}

# Prints the summary table; returns 0 when every case passed.
summarize() {
  log ""
  log "=== summary ($((SECONDS - SUITE_START)) s in all)"
  printf '%-44s %-7s %9s %9s %8s  %s\n' case result requests failures seconds notes
  local row
  for row in "${TABLE[@]}"; do printf '%s\n' "$row"; done
  [ "$FAILED" -eq 0 ] && [ "$PASSED" -gt 0 ]
}
