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
[ "$(id -u)" = 0 ] || {
  echo "needs root (namespaces and mounts)"
  exit 1
}
command -v strace >/dev/null || {
  echo "needs strace (scripts/install-deps.sh installs it)"
  exit 1
}
# shellcheck source=sandbox/lib/settings.sh
source "$repo/sandbox/lib/settings.sh"
load_settings "$(settings_of "$bin")" || exit 1

work=$(mktemp -d /tmp/belvane-durability.XXXXXX)
# shellcheck source=tests/service/root/private_root.sh
source "$repo/tests/service/root/private_root.sh"
cleanup() {
  stop_holder
  rm -rf "$work"
}
trap cleanup EXIT

"$fakes" "$work/fakes" || exit 1
RELEASE_HOST=$BELVANE_RELEASE_HOST write_release_standin durability || exit 1
start_root durability || exit 1
in_root python3 -B "$repo/tests/service/root/durability.py" --bin "$bin" --fakes "$work/fakes" \
  --work "$work" --cert "$work/srv.crt" --key "$work/srv.key" \
  --release-path "/$BELVANE_RELEASE_PATH" --admin "$BELVANE_PROXY_ADMIN" \
  --dial-path "/${BELVANE_PROXY_DIAL_URL#http://*/}"
