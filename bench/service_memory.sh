#!/usr/bin/env bash
# Private memory of the real service once start-up is over, and where it goes.
#
# Runs the binary in a private root (fresh PID, mount and network namespaces, tmpfs on "/data"
# and "/run"), with the tests' fake docker-compose and docker, a stand-in for the proxy's admin API and an HTTPS
# release server with a CA of its own, so that the bootstrap downloads all three compose files
# as on a fresh host. Waits for the control port, lets it settle, and prints its RssAnon with
# the mappings that hold the private memory (from /proc/PID/smaps). Nothing touches the
# machine's own "/data", "/run/config" or port 8088. Needs root and openssl.
#
# Usage: bench/service_memory.sh [BINARY [FAKES]]
# BINARY defaults to build/release/src/service/root/belvane, FAKES (the belvane_fakes command)
# to tests/support/belvane_fakes in BINARY's build tree.
# Environment: RELEASE_HOST (default the binary's, from belvane-settings.env at the root of its
# build tree or BELVANE_SETTINGS).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
bin=$(realpath "${1:-$repo/build/release/src/service/root/belvane}")
fakes=$(realpath "${2:-$(dirname "$bin")/../../../tests/support/belvane_fakes}")
# shellcheck source=sandbox/lib/settings.sh
source "$repo/sandbox/lib/settings.sh"
if [ -z "${RELEASE_HOST:-}" ]; then
  load_settings "$(settings_of "$bin")" || exit 1
  RELEASE_HOST=$BELVANE_RELEASE_HOST
fi

work=$(mktemp -d /tmp/belvane-memory.XXXXXX)
# shellcheck source=tests/service/root/private_root.sh
source "$repo/tests/service/root/private_root.sh"
state=$work/state
cleanup() {
  stop_holder
  rm -rf "$work"
}
trap cleanup EXIT

install_fakes
echo 0123456789abcdef0123 >"$fakes_ctl/out-ps"
write_admin_standin

# The release server: any path answers a small compose file.
write_release_standin state
start_root state >&2 || exit 1

(in_root python3 "$work/admin.py" &) 2>/dev/null
(in_root python3 "$work/release.py" "$work/srv.crt" "$work/srv.key" &) 2>/dev/null
wait_port 2019 || true
wait_port 443 || true
(in_root bash -c 'echo $$ >"$STATE/pid"; exec "$0"' "$bin" >"$state/out" 2>"$state/err" &) 2>/dev/null
for _ in $(seq 300); do
  [ "$(in_root curl -s --max-time 5 http://127.0.0.1:8088/belvane/healthz)" = ok ] && break
  sleep 0.1
done
pid=$(cat "$state/pid")
grep -q "listening on" "$state/out" || { echo "the service did not come up:" >&2; cat "$state/err" >&2; exit 1; }
echo "downloads: $(grep -c 'downloading latest' "$state/out")"
sleep 2
in_root awk '/^(RssAnon|RssFile|VmRSS|Threads):/ {print}' "/proc/$pid/status"
echo "private memory by mapping (KiB, largest first):"
in_root awk '
  /^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6 ? $6 : "[anon]"); next }
  /^Anonymous:/ { anon[name] += $2 }
  END { for (n in anon) if (anon[n] > 0) printf "%8d  %s\n", anon[n], n }
' "/proc/$pid/smaps" | sort -rn | head -25
