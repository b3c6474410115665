# The deployment settings compiled into a build's binary, read from the file CMake writes at
# the root of its build tree (BUILD/belvane-settings.env) so that no script repeats them.
# Sourced by sandbox.sh, demo.sh, tests/e2e and bench/.
# shellcheck shell=bash

BELVANE_SETTING_NAMES=(BELVANE_RELEASE_HOST BELVANE_RELEASE_PATH BELVANE_PROXY_ADMIN
  BELVANE_PROXY_DIAL_URL BELVANE_WATCH_WINDOW)

# settings_of BINARY: BELVANE_SETTINGS when set, otherwise the settings file of the build tree
# that holds BINARY (BUILD/src/service/root/belvane).
settings_of() {
  if [ -n "${BELVANE_SETTINGS:-}" ]; then
    realpath -m "$BELVANE_SETTINGS"
  else
    realpath -m "$(dirname "$1")/../../../belvane-settings.env"
  fi
}

# load_settings FILE: sets the variables of BELVANE_SETTING_NAMES from FILE. Says why on
# stderr and returns 1 when FILE is missing or leaves one of them empty.
load_settings() {
  local file=$1 name
  unset "${BELVANE_SETTING_NAMES[@]}"
  if ! [ -f "$file" ]; then
    echo "no build settings at $file: configure that build tree first, or set BELVANE_SETTINGS" >&2
    return 1
  fi
  # shellcheck source=/dev/null
  source "$file"
  for name in "${BELVANE_SETTING_NAMES[@]}"; do
    if [ -z "${!name:-}" ]; then
      echo "$file does not set $name" >&2
      return 1
    fi
  done
}
