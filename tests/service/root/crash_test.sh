#!/usr/bin/env bash
# The crash campaign (crash.py): the real binary in a private root (fresh PID, mount and
# network namespaces, tmpfs on "/data" and "/run"), with the stateful fake docker-compose and
# docker first on PATH, killed with SIGKILL at every step boundary of updates and rollbacks and
# at random moments, and started again after each kill. Nothing here touches the machine's own
# "/data", "/run/config" or port 8088.
#
#   crash_test.sh BINARY FAKES SHIM [crash.py options...]
# FAKES is the belvane_fakes command, SHIM the crash_shim library preloaded into the binary.
# Environment: CRASH_SEED (the random moments' seed), CRASH_RANDOM (how many random kills;
# crash.py's default is 200).
set -uo pipefail

bin=$(realpath "${1:?usage: crash_test.sh BINARY FAKES SHIM}")
fakes=$(realpath "${2:?usage: crash_test.sh BINARY FAKES SHIM}")
shim=$(realpath "${3:?usage: crash_test.sh BINARY FAKES SHIM}")
shift 3
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
[ "$(id -u)" = 0 ] || {
  echo "needs root (namespaces and mounts)"
  exit 1
}
# shellcheck source=sandbox/lib/settings.sh
source "$repo/sandbox/lib/settings.sh"
load_settings "$(settings_of "$bin")" || exit 1

work=$(mktemp -d /tmp/belvane-crash.XXXXXX)
# shellcheck source=tests/service/root/private_root.sh
source "$repo/tests/service/root/private_root.sh"
cleanup() {
  stop_holder
  rm -rf "$work"
}
trap cleanup EXIT

"$fakes" "$work/fakes" || exit 1
RELEASE_HOST=$BELVANE_RELEASE_HOST write_release_standin crash || exit 1
start_root crash || exit 1

# The environment's choices win over the arguments'.
opts=()
[ -n "${CRASH_RANDOM:-}" ] && opts+=(--random "$CRASH_RANDOM")
[ -n "${CRASH_SEED:-}" ] && opts+=(--seed "$CRASH_SEED")
ROOT_PASS=(ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS)
in_root python3 "$repo/tests/service/root/crash.py" --bin "$bin" --shim "$shim" \
  --fakes "$work/fakes" --work "$work" --cert "$work/srv.crt" --key "$work/srv.key" \
  --release-path "/$BELVANE_RELEASE_PATH" --admin "$BELVANE_PROXY_ADMIN" \
  --dial-path "/${BELVANE_PROXY_DIAL_URL#http://*/}" "$@" "${opts[@]}"
