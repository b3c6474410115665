#!/usr/bin/env bash
# The durability protocol of the real binary, checked from outside (durability.py): the service
# under `strace -f` in a private root (fresh PID, mount and network namespaces, tmpfs on "/data"
# and "/run") with the stateful fake docker-compose and docker first on PATH, bootstrapping a
# fresh host and then running one update and one rollback. Nothing here touches the machine's
# own "/data", "/run/config" or port 8088.
#
#   durability_test.sh BINARY FAKES
set -uo pipefail

bin=$(realpath "${1:?usage: durability_test.sh BINARY FAKES}")
fakes=$(realpath "${2:?usage: durability_test.sh BINARY FAKES}")
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
command -v strace >/dev/null || {
  echo "needs strace (scripts/install-deps.sh installs it)"
  exit 1
}
# shellcheck source=tests/service/root/campaign.sh
source "$repo/tests/service/root/campaign.sh" durability
run_campaign durability.py
