#!/usr/bin/env bash
# The real `belvanectl doctor` with the service's own settings, in a private root of its own
# (fresh mount, PID and network namespaces, tmpfs on "/data" and "/run"; no name server
# reachable) whose /usr carries the package's compose wrapper where the unit's PATH finds it:
# - a fresh host without an engine: the machine's own docker and docker-compose behind the
#   wrapper, no key directory, a release server whose name does not resolve, no proxy yet;
# - the host put right: a stand-in engine first on the PATH, the key directory, an HTTPS
#   release server for the build's release host (a CA of the test's own), the proxy's admin
#   API on 127.0.0.1:2019.
#
#   doctor_test.sh BELVANECTL WRAPPER SETTINGS
set -uo pipefail

bin=$(realpath "${1:?usage: doctor_test.sh BELVANECTL WRAPPER SETTINGS}")
wrapper=$(realpath "${2:?}")
settings=$(realpath "${3:?}")
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
[ "$(id -u)" = 0 ] || {
  echo "needs root (namespaces and mounts)"
  exit 1
}
# shellcheck source=sandbox/lib/settings.sh
source "$repo/sandbox/lib/settings.sh"
load_settings "$settings" || exit 1

work=$(mktemp -d /tmp/belvane-doctor.XXXXXX)
passed=0
failed=0
# shellcheck source=tests/service/root/private_root.sh
source "$repo/tests/service/root/private_root.sh"

cleanup() {
  stop_holder
  rm -rf "$work"
}
trap cleanup EXIT

# The unit's PATH, as the package installs it.
unit_path=$(sed -n 's/^Environment=PATH=//p' "$repo/packaging/belvane.service")

# The package's wrapper in a root's /usr (laid over the machine's by the root's init).
package_wrapper() {
  mkdir -p "$work/$1/package/usr/lib/belvane/bin"
  install -m 0755 "$wrapper" "$work/$1/package/usr/lib/belvane/bin/docker-compose"
}

# 20 s a check: a sanitizer build on a loaded machine starts docker-compose (Python) slowly.
doctor() {
  in_root env BELVANE_DOCTOR_LIMIT=20 "$@" "$bin" doctor >"$state/out" 2>"$state/err"
  status=$?
}

# Line N of the output is exactly TEXT.
line_is() { [ "$(sed -n "$1p" "$state/out")" = "$2" ]; }

show() {
  sed 's/^/    out: /' "$state/out"
  sed 's/^/    err: /' "$state/err"
}

release_url="https://$BELVANE_RELEASE_HOST/$BELVANE_RELEASE_PATH/latest/proxy.yaml"

# ---- a fresh host, the engine not running
package_wrapper fresh
if start_root fresh; then
  # The root's init makes the key directory; this host has none.
  in_root rmdir /data/ssh
  doctor
  check "exit status 1 (got $status)" [ "$status" = 1 ]
  check "the engine is not reachable, and what to run" line_is 1 \
    'FAIL  docker engine: not reachable (Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?): start it with "systemctl start docker"'
  check "compose through the package's wrapper" grep -qxE \
    'ok    docker-compose: [0-9]+\.[0-9]+\.[0-9]+ \(/usr/lib/belvane/bin/docker-compose\)' "$state/out"
  check "the network waits for the engine" line_is 3 \
    'skip  network edge: not checked: the engine does not answer'
  check "the key directory is missing, and how to make it" line_is 4 \
    'FAIL  key directory /data/ssh: missing: create it with "mkdir -p /data/ssh" (the service writes /data/ssh/authorized_keys there for the host'"'"'s SSH set-up)'
  check "the release server's name does not resolve" grep -qxE \
    "FAIL  release server $BELVANE_RELEASE_HOST: the name does not resolve \(.*\): check the host's DNS \(/etc/resolv.conf\) or add the name to /etc/hosts" \
    "$state/out"
  check "the proxy is not up before the first start" line_is 6 \
    "skip  proxy admin API ${BELVANE_PROXY_ADMIN}: not up yet: the service's first start brings the proxy up"
  check "six lines" [ "$(wc -l <"$state/out")" = 6 ]
  check "the count of failures on standard error" \
    [ "$(cat "$state/err")" = "belvanectl: 3 of 6 checks failed" ]
  check "nothing was created" [ -z "$(in_root ls -A /data)" ]
  [ "$failed" = 0 ] || show
  stop_holder
else
  check "the fresh root came up" false
fi

# ---- the host put right
failed_before=$failed
package_wrapper ready
write_release_standin ready || check "the release server's certificate was made" false
mkdir -p "$work/engine"
cat >"$work/engine/docker" <<EOF
#!/bin/sh
echo "docker \$*" >>$work/calls
case \$1 in
  version) echo 20.10.24 ;;
  network) echo bridge ;;
  *) exit 2 ;;
esac
EOF
chmod 0755 "$work/engine/docker"
cat >"$work/dial.py" <<'PY'
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'"0123456789ab:8080"' if self.path == sys.argv[1] else b""
        self.send_response(200 if body else 404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[2])), H).serve_forever()
PY
if start_root ready; then
  in_root mkdir -p /data/quorbin/run
  in_root touch /data/quorbin/run/proxy.yaml
  (in_root python3 "$work/release.py" "$work/srv.crt" "$work/srv.key") 2>/dev/null &
  disown
  admin_port=${BELVANE_PROXY_ADMIN##*:}
  (in_root python3 "$work/dial.py" "/${BELVANE_PROXY_DIAL_URL#http://*/}" "$admin_port") \
    2>/dev/null &
  disown
  wait_port 443 && wait_port "$admin_port" || check "the stand-ins listen" false
  doctor BELVANE_DOCTOR_PATH="$work/engine:$unit_path"
  check "exit status 0 (got $status)" [ "$status" = 0 ]
  check "every line is ok" [ "$(grep -c '^ok    ' "$state/out")" = 6 ]
  check "the network is there" line_is 3 'ok    network edge: present, driver bridge'
  check "the release server answers over HTTPS" line_is 5 \
    "ok    release server $BELVANE_RELEASE_HOST: the name resolves and $release_url answers 200 OK"
  check "the proxy names the application's upstream" line_is 6 \
    "ok    proxy admin API ${BELVANE_PROXY_ADMIN}: answers, the application's upstream is 0123456789ab:8080"
  check "nothing on standard error" [ ! -s "$state/err" ]
  check "the engine was only asked" [ "$(cut -d' ' -f2 "$work/calls" | sort -u | tr '\n' ' ')" = "network version " ]
  [ "$failed" = "$failed_before" ] || show
  stop_holder
else
  check "the ready root came up" false
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
