# What the end-to-end suites share: their start, and the bookkeeping of cases, checks and the
# summary table. Sourced as `source lib.sh "$@"` from the suite, whose one argument is the
# binary; sets HERE, REPO, BINARY, SB (the sandbox), TREE (the sandbox's release tree) and
# SUITE_START.
# shellcheck shell=bash

if [ $# -ne 1 ]; then
  echo "usage: $0 BINARY" >&2
  exit 2
fi
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
BINARY=$(realpath -m "$1")
SB=$REPO/sandbox/sandbox.sh
# shellcheck source=sandbox/lib/settings.sh
source "$REPO/sandbox/lib/settings.sh"
# The sandbox and the checks read the settings the binary was built with.
BELVANE_SETTINGS=$(settings_of "$BINARY")
export BELVANE_SETTINGS
load_settings "$BELVANE_SETTINGS" || exit 2
TREE=$REPO/sandbox/releases/$BELVANE_RELEASE_PATH
SUITE_START=$SECONDS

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
