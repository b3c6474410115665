#!/usr/bin/env bash
# The package's docker-compose wrapper (packaging/docker-compose) in front of a stand-in for
# the distribution's compose, which prints the arguments it was given. Each case: the
# wrapper's arguments, a compose file, and what must reach the real compose (or the refusal).
#
#   compose_wrapper_test.sh WRAPPER
set -uo pipefail

wrapper=$(realpath "${1:?usage: compose_wrapper_test.sh WRAPPER}")
work=$(mktemp -d /tmp/belvane-compose-wrapper.XXXXXX)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0

# The wrapper where the package puts it, a link to that directory, the stand-in elsewhere.
mkdir -p "$work/usr/lib/belvane/bin" "$work/usr/bin" "$work/run"
cp "$wrapper" "$work/usr/lib/belvane/bin/docker-compose"
chmod 755 "$work/usr/lib/belvane/bin/docker-compose"
ln -s "$work/usr/lib/belvane/bin" "$work/linked-bin"
cat >"$work/usr/bin/docker-compose" <<'SH'
#!/bin/sh
echo "real $*" >>"$CALLS"
case " $* " in *" ps "*) exit 3 ;; esac
exit 0
SH
chmod 755 "$work/usr/bin/docker-compose"
export CALLS=$work/calls
pkgpath=$work/usr/lib/belvane/bin:$work/usr/bin:/usr/bin:/bin

files() {
  printf 'version: "3.7"\nx-project-name: proxy\nservices: {}\n' >"$work/run/proxy.yaml"
  printf '# a release\nx-project-name: "quorbin-1.2.0"   # its own project\nx-project-name: other\n' \
    >"$work/run/quorbin.yaml"
  printf 'version: "3.7"\nservices:\n  db:\n    x-project-name: nested\n' >"$work/run/database.yaml"
  printf 'x-project-name: two words\n' >"$work/run/spaces.yaml"
  printf "x-project-name: 'mismatched\"\n" >"$work/run/quotes.yaml"
}

# case NAME PATH WANT_STATUS WANT_CALL STDERR_PART ARGS...: WANT_CALL is the one line the
# stand-in must have logged ("-" for none); STDERR_PART must appear in the wrapper's stderr.
run_case() {
  local name=$1 path=$2 want_status=$3 want_call=$4 want_err=$5
  shift 5
  rm -f "$CALLS"
  files
  local status calls err
  PATH=$path "$work/usr/lib/belvane/bin/docker-compose" "$@" 2>"$work/err" >/dev/null
  status=$?
  calls=$(cat "$CALLS" 2>/dev/null || true)
  err=$(cat "$work/err")
  local ok=1
  [ "$status" = "$want_status" ] || ok=0
  if [ "$want_call" = - ]; then [ -z "$calls" ] || ok=0; else [ "$calls" = "$want_call" ] || ok=0; fi
  case $err in *"$want_err"*) ;; *) ok=0 ;; esac
  if [ $ok = 1 ]; then
    passed=$((passed + 1))
    echo "PASS $name"
  else
    failed=$((failed + 1))
    echo "FAIL $name: status $status (want $want_status), calls [$calls] (want [$want_call]), stderr [$err]"
  fi
}

f=$work/run
run_case "the file's project becomes -p" "$pkgpath" 0 \
  "real -p proxy -f $f/proxy.yaml up -d --force-recreate --remove-orphans" "" \
  -f "$f/proxy.yaml" up -d --force-recreate --remove-orphans
run_case "a quoted name with a comment; the first line counts" "$pkgpath" 0 \
  "real -p quorbin-1.2.0 -f $f/quorbin.yaml down" "" -f "$f/quorbin.yaml" down
run_case "--file=FILE" "$pkgpath" 0 "real -p proxy --file=$f/proxy.yaml down" "" \
  "--file=$f/proxy.yaml" down
run_case "the real compose's exit status comes back" "$pkgpath" 3 \
  "real -p proxy -f $f/proxy.yaml ps -q proxy" "" -f "$f/proxy.yaml" ps -q proxy
run_case "a file without a project is refused" "$pkgpath" 1 - \
  "$f/database.yaml names no compose project" -f "$f/database.yaml" up -d
run_case "the refusal says why" "$pkgpath" 1 - "would make every stack of $f one project" \
  -f "$f/database.yaml" down
run_case "a name with a blank is refused" "$pkgpath" 1 - "is not a compose project name" \
  -f "$f/spaces.yaml" up -d
run_case "mismatched quotes are refused" "$pkgpath" 1 - "is not a compose project name" \
  -f "$f/quotes.yaml" up -d
run_case "no compose file: unchanged" "$pkgpath" 0 "real version" "" version
run_case "a project given: unchanged" "$pkgpath" 0 "real -p mine -f $f/database.yaml up" "" \
  -p mine -f "$f/database.yaml" up
run_case "a missing file: unchanged, compose reports it" "$pkgpath" 0 \
  "real -f $f/missing.yaml up" "" -f "$f/missing.yaml" up
run_case "itself again on PATH, under another name, is skipped" \
  "$work/linked-bin:$work/usr/lib/belvane/bin:$work/usr/bin" 0 \
  "real -p proxy -f $f/proxy.yaml down" "" -f "$f/proxy.yaml" down
run_case "no other compose on PATH" "$work/usr/lib/belvane/bin:/nonexistent" 127 - \
  "no docker-compose on PATH besides this one" -f "$f/proxy.yaml" down

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
