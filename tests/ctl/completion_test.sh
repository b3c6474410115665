#!/usr/bin/env bash
# belvanectl's bash completion and manual page, as the build generates them, against what
# belvanectl itself says and accepts:
# - offered on an empty command word: exactly the commands of `belvanectl --help`;
# - offered on "-": exactly the options of `--help`, --no-wait only where it goes;
# - every command offered is one belvanectl accepts (it tries the service, exit 3, rather
#   than refusing the command line, exit 2);
# - the manual page formats without a warning and has each command and option.
#
#   completion_test.sh BELVANECTL COMPLETION MAN_GZ
set -uo pipefail
ctl=${1:?usage: completion_test.sh BELVANECTL COMPLETION MAN_GZ}
completion=${2:?}
man=${3:?}
passed=0
failed=0

check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "PASS $what"
  else
    failed=$((failed + 1))
    echo "FAIL $what"
  fi
}

# shellcheck disable=SC1090
source "$completion"
check "it completes belvanectl with its function" \
  test "$(complete -p belvanectl 2>/dev/null)" = "complete -F _belvanectl belvanectl"

# What bash offers for LINE, the cursor at its end: sorted, one line.
offered() {
  local line=$1
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  _belvanectl belvanectl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' '
}

help=$("$ctl" --help)
# "  update VERSION --no-wait  start ..." -> the command's name, from the commands section.
commands=$(sed -n '/^commands:/,/^$/p' <<<"$help" | sed -n 's/^  \([a-z][a-z-]*\).*/\1/p' |
  sort -u | tr '\n' ' ')
options=$(sed -n '/^options:/,/^$/p' <<<"$help" | grep -oE '(^|[ ,])--?[a-z][a-z-]*' |
  tr -d ' ,' | sort -u | tr '\n' ' ')
no_wait=$(sed -n '/^commands:/,/^$/p' <<<"$help" | sed -n 's/^  \([a-z-]*\) .*--no-wait.*/\1/p' |
  sort -u)
without_no_wait=$(tr ' ' '\n' <<<"$options" | grep -vx -- --no-wait | sed '/^$/d' | tr '\n' ' ')
check "--help lists commands and options to compare with" test -n "$commands" -a -n "$options"
check "--help has commands that take --no-wait" test -n "$no_wait"

# case LINE WANTED
expect() {
  local got
  got=$(offered "$1")
  if [ "$got" = "$2" ]; then
    passed=$((passed + 1))
    echo "PASS [$1] -> [$got]"
  else
    failed=$((failed + 1))
    echo "FAIL [$1] -> [$got], want [$2]"
  fi
}

expect "belvanectl " "$commands"
expect "belvanectl --json " "$commands"
expect "belvanectl --url http://10.0.0.5:8088 " "$commands"
expect "belvanectl -" "$options"
expect "belvanectl up" "update "
expect "belvanectl --json st" "status "
expect "belvanectl re" "release remove-access "
expect "belvanectl --url " ""
expect "belvanectl --url --j" ""
expect "belvanectl health " ""
expect "belvanectl status " ""
expect "belvanectl update 1.2.0 " ""
expect "belvanectl --no" "--no-wait "
for c in $no_wait; do expect "belvanectl $c -" "$options"; done
for c in $commands; do
  grep -qx "$c" <<<"$no_wait" || expect "belvanectl $c -" "$without_no_wait"
done

# Each command offered, with an operand where --help shows one, against a closed port. doctor
# asks the host instead, here pointed where every check fails at once without leaving it: it
# exits 1 after its checks.
doctor_env=(BELVANE_DOCTOR_PATH=/nonexistent BELVANE_DOCTOR_KEY_FILE=/nonexistent/k
  BELVANE_DOCTOR_RUN_DIRECTORY=/nonexistent BELVANE_DOCTOR_RELEASE_BASE=http://127.0.0.1:1/r
  BELVANE_DOCTOR_PROXY_URL=http://127.0.0.1:1/p)
for c in $(offered "belvanectl "); do
  operand=()
  grep -qE "^  $c [A-Z_]+( |$)" <<<"$help" && operand=(x)
  env "${doctor_env[@]}" "$ctl" --url http://127.0.0.1:1 "$c" "${operand[@]}" >/dev/null 2>&1
  status=$?
  if [ "$c" = doctor ]; then
    check "belvanectl accepts the offered command doctor" test $status = 1
  else
    check "belvanectl accepts the offered command $c" test $status = 3
  fi
done

# The manual page.
page=$(gzip -dc "$man") || page=
warnings=$(groff -man -Tutf8 -ww -z <<<"$page" 2>&1)
check "the manual page formats without warnings" test -n "$page" -a -z "$warnings"
[ -z "$warnings" ] || echo "$warnings"
text=$(groff -man -Tascii -P-cbou <<<"$page" 2>/dev/null)
for c in $commands $options; do
  check "the manual page has $c" grep -qE -- "^       (.*, )?$c( |,|$)" <<<"$text"
done

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
