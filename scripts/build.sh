#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh DIR [extra cmake arguments...]
# Builds for the demo and the tests carry the public demo support key unless one is given.
# BELVANE_TARGETS="A B" builds only those targets (and what they need) instead of everything.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:?usage: scripts/build.sh DIR [cmake args...]}
shift
key_arg=()
case " $* " in
  *" -DBELVANE_SUPPORT_KEY="*) ;;
  *) key_arg=("-DBELVANE_SUPPORT_KEY=$(cat scripts/demo-support-key.pub)") ;;
esac
cmake -S . -B "$dir" -G Ninja "${key_arg[@]}" "$@" >/dev/null
target_args=()
for target in ${BELVANE_TARGETS:-}; do target_args+=(--target "$target"); done
cmake --build "$dir" -j"${BELVANE_JOBS:-$(nproc)}" "${target_args[@]}"
