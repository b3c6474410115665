#!/usr/bin/env bash
# Installs every build, test and demo dependency from Debian packages. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build mold pkg-config clang-format
  libboost-dev libcurl4-openssl-dev libssl-dev libutf8proc-dev
  libgtest-dev libgmock-dev googletest nlohmann-json3-dev
  clang-19 libclang-rt-19-dev
  systemd libsystemd-dev systemd-container
  curl ca-certificates openssl caddy python3 iproute2 util-linux procps strace
  lintian
  prometheus ansible-lint
  python3-jsonschema python3-yaml openapi-specification
)
if [ "${BELVANE_WITH_SANDBOX:-1}" = 1 ]; then
  packages+=(docker.io docker-compose busybox-static ansible)
fi
if [ "${BELVANE_WITH_BENCH:-0}" = 1 ]; then
  packages+=(wrk golang-go)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
