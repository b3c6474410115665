#!/usr/bin/env bash
# Builds the Debian package from a build tree and checks it:
#   scripts/package-check.sh BUILD_DIR
# - cpack -G DEB, the package's version and files;
# - systemd-analyze verify on the unit (works without a running systemd);
# - dpkg -i, the installed files and the unit's enablement, dpkg -r, dpkg -P, nothing left.
# Needs the packages of scripts/install-deps.sh (docker.io and docker-compose included: the
# package depends on them). Installing is skipped where systemd runs, since the package's
# postinst would then start the real service.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/package-check.sh BUILD_DIR}
unit=belvane.service

fail() {
  echo "package-check: $*" >&2
  exit 1
}

version=$(sed -n 's/^project(belvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
[ -f "$build/CPackConfig.cmake" ] || fail "$build is not a configured build tree"
[ -f /lib/systemd/system/docker.service ] ||
  fail "docker.service is not installed (the unit requires it): run scripts/install-deps.sh"

work=$(mktemp -d)
installed=0
cleanup() {
  if [ "$installed" = 1 ]; then dpkg -P belvane >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== package: build"
cmake --build "$build" -j"${BELVANE_JOBS:-2}" >/dev/null
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log"
  fail "cpack failed"
}
deb=$(ls "$work"/out/belvane_*.deb)
[ "$(dpkg-deb -f "$deb" Package)" = belvane ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] ||
  fail "package version $(dpkg-deb -f "$deb" Version), project version $version"

files=(/usr/sbin/belvane /usr/bin/belvanectl /lib/systemd/system/$unit
  /usr/share/doc/belvane/README.md /usr/share/belvane/belvane.rules.yml)
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's#^\.##' >"$work/contents"
for f in "${files[@]}"; do
  grep -qx "$f" "$work/contents" || fail "the package lacks $f"
done
echo "$(basename "$deb"): ${files[*]}"

# Warnings about other units (the Docker engine's own) are not ours to fix.
verify() {
  local out
  out=$(systemd-analyze verify "$1" 2>&1) || {
    echo "$out"
    fail "systemd-analyze verify $1 failed"
  }
  if grep -i belvane <<<"$out"; then fail "systemd-analyze verify warns about $1"; fi
  [ -z "$out" ] || echo "(about other units) $out"
}

echo "== package: systemd-analyze verify (packaged unit)"
dpkg-deb -x "$deb" "$work/root"
# Verify checks that ExecStart exists: point it at the extracted binary.
sed "s#^ExecStart=/usr/sbin/belvane#ExecStart=$work/root/usr/sbin/belvane#" \
  "$work/root/lib/systemd/system/$unit" >"$work/$unit"
verify "$work/$unit"

if [ -d /run/systemd/system ]; then
  echo "== package: install SKIPPED: systemd runs here, and the postinst would start the service"
  exit 0
fi
if dpkg-query -W -f='${Status}' belvane 2>/dev/null | grep -q installed; then
  fail "a belvane package is already installed here; not touching it"
fi

echo "== package: dpkg -i"
installed=1
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || {
  cat "$work/dpkg.log"
  fail "dpkg -i failed"
}
for f in "${files[@]}"; do [ -f "$f" ] || fail "dpkg -i did not install $f"; done
[ -x /usr/sbin/belvane ] && [ -x /usr/bin/belvanectl ] || fail "programs not executable"
[ "$(/usr/bin/belvanectl --version)" = "belvanectl $version" ] || fail "belvanectl --version"
/usr/bin/belvanectl --help | grep -q '3  the service could not be reached' || fail "belvanectl --help"
[ -L /etc/systemd/system/multi-user.target.wants/$unit ] || fail "the unit is not enabled"
verify /lib/systemd/system/$unit

echo "== package: dpkg -r, dpkg -P"
dpkg -r belvane >"$work/dpkg.log" 2>&1 || {
  cat "$work/dpkg.log"
  fail "dpkg -r failed"
}
for f in "${files[@]}"; do [ ! -e "$f" ] || fail "dpkg -r left $f"; done
dpkg -P belvane >"$work/dpkg.log" 2>&1 || {
  cat "$work/dpkg.log"
  fail "dpkg -P failed"
}
installed=0
left=$(find /etc/systemd/system /var/lib/systemd -name "$unit*" 2>/dev/null || true)
[ -z "$left" ] || fail "purge left $left"
dpkg-query -W belvane >/dev/null 2>&1 && fail "dpkg still knows the package"
echo "package-check: ok"
