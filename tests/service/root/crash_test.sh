#!/usr/bin/env bash
# The crash campaign (crash.py): the real binary in a private root (fresh PID, mount and
# network namespaces, tmpfs on "/data" and "/run"), with the stateful fake docker-compose and
# docker first on PATH, killed with SIGKILL at every step boundary of updates and rollbacks and
# at random moments, and started again after each kill. Nothing here touches the machine's own
# "/data", "/run/config" or port 8088.
#
#   crash_test.sh BINARY FAKES SHIM [crash.py options...]
# FAKES is the belvane_fakes command, SHIM the crash_shim library preloaded into the binary.
# Environment: CRASH_SEED (the random moments' seed, shared by every shard of a campaign),
# CRASH_RANDOM (how many random kills a shard of random moments makes).
set -uo pipefail

bin=$(realpath "${1:?usage: crash_test.sh BINARY FAKES SHIM}")
fakes=$(realpath "${2:?usage: crash_test.sh BINARY FAKES SHIM}")
shim=$(realpath "${3:?usage: crash_test.sh BINARY FAKES SHIM}")
shift 3
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
# shellcheck source=tests/service/root/campaign.sh
source "$repo/tests/service/root/campaign.sh" crash

# The environment's choices win over the arguments'; CRASH_RANDOM only in a shard of random
# moments.
opts=()
if [ -n "${CRASH_RANDOM:-}" ] && ! [[ " $* " =~ " --random 0 " ]]; then
  opts+=(--random "$CRASH_RANDOM")
fi
[ -n "${CRASH_SEED:-}" ] && opts+=(--seed "$CRASH_SEED")
ROOT_PASS=(ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS)
run_campaign crash.py --shim "$shim" "$@" "${opts[@]}"
