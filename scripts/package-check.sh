#!/usr/bin/env bash
# Builds the Debian package from a build tree and checks it:
#   scripts/package-check.sh BUILD_DIR
# - cpack -G DEB, the package's version and files; lintian (no error, warning or hardening tag);
# - systemd-analyze verify on the unit (works without a running systemd);
# - in a private root (an overlay of this machine's root in a mount namespace of its own, with
#   a fresh /run and /tmp, where no systemd runs; this machine's files and dpkg database stay
#   as they are, and a package installed here is first purged there):
#   - dpkg -i, the installed files and the unit's enablement;
#   - the maintainer scripts as under a running systemd (a private mount namespace where
#     /run/systemd/system exists, stand-ins for systemctl and deb-systemd-invoke first on PATH
#     recording their calls): an upgrade reloads the units and says in one line that the new
#     binary runs from the next start, and never restarts, stops or starts the service; a
#     first install starts it; a removal stops it;
#   - dpkg -r, dpkg -P, nothing left;
# - the same package under a real systemd (scripts/unit-check.sh says what it checks).
# Needs root and the packages of scripts/install-deps.sh (docker.io and docker-compose
# included: the package depends on them).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=${1:?usage: scripts/package-check.sh BUILD_DIR}
unit=belvane.service
# Inside the private root, the second argument is the package to install.
inside=${BELVANE_PACKAGE_ROOT:-}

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
trap 'rm -rf "$work"' EXIT

# Verifies the unit; warnings about other units (the Docker engine's own) are not ours to fix.
verify() {
  local out
  out=$(systemd-analyze verify "$1" 2>&1) || {
    echo "$out"
    fail "systemd-analyze verify $1 failed"
  }
  if grep -i belvane <<<"$out"; then fail "systemd-analyze verify warns about $1"; fi
  [ -z "$out" ] || echo "(about other units) $out"
}

files=(/usr/sbin/belvane /usr/bin/belvanectl /lib/systemd/system/$unit
  /usr/share/doc/belvane/README.md /usr/share/doc/belvane/docs/operating.md
  /usr/share/doc/belvane/docs/openapi.yaml /usr/lib/belvane/bin/docker-compose
  /usr/share/belvane/belvane.rules.yml /usr/share/bash-completion/completions/belvanectl
  /usr/share/man/man1/belvanectl.1.gz /usr/share/man/man8/belvane.8.gz
  /usr/share/doc/belvane/copyright)

# --- outside the private root: the package built and read ------------------------------
if [ -z "$inside" ]; then

echo "== package: build"
cmake --build "$build" -j"${BELVANE_JOBS:-2}" >/dev/null
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log"
  fail "cpack failed"
}
deb=$(ls "$work"/out/belvane_*.deb)
[ "$(dpkg-deb -f "$deb" Package)" = belvane ] || fail "package name"
# The project version, with the suffix of a build whose settings are not the defaults; the
# binaries say the same.
package_version=$(dpkg-deb -f "$deb" Version)
[[ $package_version =~ ^$version(\+settings\.[0-9a-f]{8})?$ ]] ||
  fail "package version $package_version, project version $version"

wrapper=/usr/lib/belvane/bin/docker-compose
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's#^\.##' >"$work/contents"
for f in "${files[@]}"; do
  grep -qx "$f" "$work/contents" || fail "the package lacks $f"
done
echo "$(basename "$deb"): ${files[*]}"

dpkg-deb -x "$deb" "$work/root"
for b in usr/sbin/belvane usr/bin/belvanectl; do
  [ "$("$work/root/$b" --version | head -n 1)" = "${b##*/} $package_version" ] ||
    fail "$b --version: $("$work/root/$b" --version | head -n 1), package $package_version"
done
# The sandbox and the end-to-end suites run the service with packaging/docker-compose and the
# unit's PATH: they must be what the package holds.
cmp -s packaging/docker-compose "$work/root$wrapper" ||
  fail "the package's $wrapper differs from packaging/docker-compose"
[ -x "$work/root$wrapper" ] || fail "$wrapper is not executable"
unit_path=$(sed -n 's/^Environment=PATH=//p' "$work/root/lib/systemd/system/$unit")
[ "${unit_path%%:*}" = "${wrapper%/*}" ] ||
  fail "the unit's PATH ($unit_path) does not start with ${wrapper%/*}"
bash -n "$work/root/usr/share/bash-completion/completions/belvanectl" ||
  fail "the bash completion is not valid bash"
gzip -t "$work/root/usr/share/man/man1/belvanectl.1.gz" || fail "the manual page is not gzip"

echo "== package: lintian"
# Debian's norms: any error or warning fails, and so does a hardening tag (informational to
# lintian, but a binary built without the release flags is a fault here). Every tag is printed.
command -v lintian >/dev/null || fail "lintian is not installed: run scripts/install-deps.sh"
lintian --fail-on none --display-info "$deb" >"$work/lintian.log" 2>&1 || {
  cat "$work/lintian.log"
  fail "lintian could not check the package"
}
cat "$work/lintian.log"
if grep -E '^(E|W): |^I: [^ ]+ hardening-' "$work/lintian.log" >/dev/null; then
  fail "lintian: $(grep -cE '^(E|W): ' "$work/lintian.log") errors and warnings, $(grep -c '^I: [^ ]* hardening-' "$work/lintian.log") hardening tags (above)"
fi
echo "lintian: no error, no warning, no hardening tag ($(grep -c '^I: ' "$work/lintian.log") informational tags)"

echo "== package: systemd-analyze verify (packaged unit)"
# Verify checks that ExecStart exists: point it at the extracted binary.
sed "s#^ExecStart=/usr/sbin/belvane#ExecStart=$work/root/usr/sbin/belvane#" \
  "$work/root/lib/systemd/system/$unit" >"$work/$unit"
verify "$work/$unit"

# The same package under a real systemd, in a box of its own.
echo "== package: under systemd (scripts/unit-check.sh)"
"$repo/scripts/unit-check.sh" "$build" "$deb"

# The rest in the private root: this script again, told the package to install.
echo "== package: a private root (an overlay of this machine's root)"
mkdir -p "$work/private"
unshare --mount --propagation private -- bash -c '
  set -euo pipefail
  o=$1 repo=$2 work=$3
  shift 3
  mount -t tmpfs belvane-package "$o"
  mkdir -p "$o/root" "$o/layers"
  # One overlay for the root file system and one for each top-level directory that is a file
  # system of its own, so that the root holds what this machine has where dpkg looks for it.
  layer() {
    local n=$1 lower=$2 at=$3
    mkdir -p "$o/layers/$n/upper" "$o/layers/$n/work"
    mount -t overlay belvane-package -o \
      "lowerdir=$lower,upperdir=$o/layers/$n/upper,workdir=$o/layers/$n/work" "$at"
  }
  layer root / "$o/root"
  for d in usr etc var opt srv home root; do
    if [ -d "/$d" ] && [ ! -L "/$d" ] && mountpoint -q "/$d"; then layer "$d" "/$d" "$o/root/$d"; fi
  done
  mount -t proc proc "$o/root/proc"
  mount --rbind /dev "$o/root/dev"
  mount --rbind /sys "$o/root/sys"
  # No systemd runs in the root: its postinst starts nothing, and its /run is fresh.
  mount -t tmpfs belvane-package-run "$o/root/run"
  mkdir -p "$o/root/run/lock"
  mount -t tmpfs belvane-package-tmp "$o/root/tmp"
  # The checkout and the package as they are, wherever they lie.
  for d in "$repo" "$work"; do
    mkdir -p "$o/root$d"
    mount --rbind "$d" "$o/root$d"
  done
  exec chroot "$o/root" env BELVANE_PACKAGE_ROOT=1 TMPDIR=/tmp "$@"
' sh "$work/private" "$repo" "$work" bash "$repo/scripts/package-check.sh" "$build" "$deb"
exit 0
fi

# --- in the private root ------------------------------------------------------------------
deb=${2:?the package to install}
version=$(dpkg-deb -f "$deb" Version)
if dpkg-query -W -f='${Status}' belvane 2>/dev/null | grep -q 'install ok installed'; then
  echo "== package: this machine's own belvane package purged (in the private root only)"
  dpkg -P belvane >"$work/dpkg.log" 2>&1 || {
    cat "$work/dpkg.log"
    fail "could not purge the machine's belvane package in the private root"
  }
fi

echo "== package: dpkg -i"
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || {
  cat "$work/dpkg.log"
  fail "dpkg -i failed"
}
for f in "${files[@]}"; do [ -f "$f" ] || fail "dpkg -i did not install $f"; done
[ -x /usr/sbin/belvane ] && [ -x /usr/bin/belvanectl ] || fail "programs not executable"
[ "$(/usr/bin/belvanectl --version | head -n 1)" = "belvanectl $version" ] || fail "belvanectl --version"
/usr/bin/belvanectl --help | grep '3  the service could not be reached' >/dev/null ||
  fail "belvanectl --help"
[ -L /etc/systemd/system/multi-user.target.wants/$unit ] || fail "the unit is not enabled"
verify /lib/systemd/system/$unit

# The maintainer scripts as under a running systemd; systemctl and deb-systemd-invoke (which
# would ask policy-rc.d, and then systemctl) are stand-ins that record their calls in
# $work/calls, systemctl answering as for an enabled unit that is not running.
mkdir -p "$work/fake"
cat >"$work/fake/systemctl" <<'EOF'
#!/bin/sh
echo "systemctl $*" >>"$BELVANE_CHECK_CALLS"
case " $* " in
  *" is-enabled "*) echo enabled ;;
  *" is-active "*) exit 3 ;;
esac
exit 0
EOF
printf '#!/bin/sh\necho "deb-systemd-invoke $*" >>"$BELVANE_CHECK_CALLS"\n' \
  >"$work/fake/deb-systemd-invoke"
chmod 755 "$work/fake/systemctl" "$work/fake/deb-systemd-invoke"
# as_systemd LOG CMD...: CMD with its output in LOG, in a private mount namespace whose /run
# (a fresh tmpfs) has /run/systemd/system; fails when CMD does.
as_systemd() {
  local log=$1
  shift
  : >"$work/calls"
  unshare --mount --propagation private -- sh -c \
    'mount -t tmpfs belvane-check-run /run && mkdir -p /run/systemd/system /run/lock && exec "$@"' \
    sh env PATH="$work/fake:$PATH" BELVANE_CHECK_CALLS="$work/calls" "$@" >"$log" 2>&1 || {
    cat "$log"
    return 1
  }
}
# Calls that would start, stop or restart the service.
service_calls() {
  grep -E "(^| )(start|restart|try-restart|reload-or-restart|try-reload-or-restart|stop|kill)( |$)" \
    "$work/calls" || true
}

echo "== package: upgrade under systemd (stand-ins for systemctl, deb-systemd-invoke)"
next=$version+check
dpkg-deb -R "$deb" "$work/next"
sed -i "s/^Version: .*/Version: $next/" "$work/next/DEBIAN/control"
dpkg-deb -b "$work/next" "$work/belvane_next.deb" >/dev/null
as_systemd "$work/upgrade.log" dpkg -i "$work/belvane_next.deb" || fail "the upgrade failed"
[ "$(dpkg-query -W -f='${Version}' belvane)" = "$next" ] || fail "the upgrade did not install $next"
grep -qx "systemctl --system daemon-reload" "$work/calls" ||
  fail "the upgrade did not reload the units (calls: $(tr '\n' ';' <"$work/calls"))"
[ -z "$(service_calls)" ] || fail "the upgrade touched the service: $(service_calls | tr '\n' ';')"
said=$(grep -c "^belvane: upgraded from $version; a running service keeps its binary until its next start" \
  "$work/upgrade.log" || true)
[ "$said" = 1 ] || {
  cat "$work/upgrade.log"
  fail "the upgrade did not say once that the new binary runs from the next start"
}
echo "upgrade $version -> $next: $(tr '\n' ';' <"$work/calls"); said: $(grep '^belvane: ' "$work/upgrade.log")"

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
left=$(find /etc/systemd/system /var/lib/systemd -name "$unit*" 2>/dev/null || true)
[ -z "$left" ] || fail "purge left $left"
dpkg-query -W belvane >/dev/null 2>&1 && fail "dpkg still knows the package"

echo "== package: first install and removal under systemd (the same stand-ins)"
as_systemd "$work/first.log" dpkg -i "$deb" || fail "dpkg -i under systemd failed"
grep -qE "^(systemctl|deb-systemd-invoke) (.* )?start belvane.service$" "$work/calls" ||
  fail "a first install did not start the service (calls: $(tr '\n' ';' <"$work/calls"))"
if grep -q '^belvane: upgraded' "$work/first.log"; then fail "a first install said it was an upgrade"; fi
grep -q '^belvane: .*(docker network create edge)' "$work/first.log" ||
  fail "a first install did not say how the network edge is made"
if grep -q 'docker network create' "$work/upgrade.log"; then fail "an upgrade said it again"; fi
as_systemd "$work/purge.log" dpkg -P belvane || fail "dpkg -P under systemd failed"
grep -qE "^(systemctl|deb-systemd-invoke) (.* )?stop belvane.service$" "$work/calls" ||
  fail "a removal did not stop the service (calls: $(tr '\n' ';' <"$work/calls"))"
if dpkg-query -W belvane >/dev/null 2>&1; then fail "dpkg still knows the package"; fi
echo "package-check: ok"
