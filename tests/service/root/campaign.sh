# What the campaigns in python (crash_test.sh, durability_test.sh) share: a private root named
# by the one argument, the fakes in $work/fakes (the campaign makes them stateful) and the
# release server's certificate; the campaign plays the stand-ins itself. Sourced as
# `source campaign.sh NAME`; needs `repo`, `bin` and `fakes` (the belvane_fakes command).
# shellcheck shell=bash

[ "$(id -u)" = 0 ] || {
  echo "needs root (namespaces and mounts)"
  exit 1
}
# shellcheck source=sandbox/lib/settings.sh
source "$repo/sandbox/lib/settings.sh"
load_settings "$(settings_of "$bin")" || exit 1

work=$(mktemp -d "/tmp/belvane-$1.XXXXXX")
# shellcheck source=tests/service/root/private_root.sh
source "$repo/tests/service/root/private_root.sh"
cleanup() {
  stop_holder
  rm -rf "$work"
}
trap cleanup EXIT

"$fakes" "$work/fakes" || exit 1
RELEASE_HOST=$BELVANE_RELEASE_HOST write_release_standin "$1" || exit 1
start_root "$1" || exit 1

# run_campaign PROGRAM OPTIONS...: the campaign in the root, with the options campaign.py reads.
run_campaign() {
  local program=$1
  shift
  in_root python3 -B "$repo/tests/service/root/$program" --bin "$bin" --fakes "$work/fakes" \
    --work "$work" --cert "$work/srv.crt" --key "$work/srv.key" \
    --release-path "/$BELVANE_RELEASE_PATH" --admin "$BELVANE_PROXY_ADMIN" \
    --dial-path "/${BELVANE_PROXY_DIAL_URL#http://*/}" "$@"
}
