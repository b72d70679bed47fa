#!/bin/sh
# SPDX-License-Identifier: MIT
# Memory errors and leaks: olvet list and a few olvet calls under valgrind, in a private session.
#   sh tests/valgrind/valgrind.sh BIN_DIR [OLVET]
# OLVET defaults to BIN_DIR/olvet; name a dynamically linked one when that is static, as
# valgrind follows the heap only through a dynamic C library.
# Exits non-zero when valgrind reports an error or a leak, or a run ends with a wrong status.
set -eu
bin=${1:?usage: valgrind.sh BIN_DIR [OLVET]}
olvet=${2:-$bin/olvet}
command -v valgrind >/dev/null || { echo "valgrind.sh: valgrind is not installed" >&2; exit 2; }
if [ -z "${ZYVEL_SERVICE_MANAGER:-}" ] || [ -z "${ZYVEL_VALGRIND_INNER:-}" ]; then
  ZYVEL_VALGRIND_INNER=1 exec "$bin/zyvel-session" -- sh "$0" "$bin" "$olvet"
fi

logs=$(dirname "$ZYVEL_SERVICE_MANAGER")
failed=0
n=0
# run STATUS ARGS...: olvet ARGS under valgrind must end with STATUS and a clean report.
run() {
  want=$1
  shift
  n=$((n + 1))
  log="$logs/valgrind-$n.log"
  status=0
  valgrind -q --error-exitcode=1 --leak-check=full --show-leak-kinds=definite,indirect,possible \
    --errors-for-leak-kinds=definite,indirect,possible --log-file="$log" \
    "$olvet" "$@" >"$logs/out-$n" 2>"$logs/err-$n" || status=$?
  if [ "$status" -ne "$want" ] || [ -s "$log" ]; then
    echo "valgrind.sh: olvet $* ended with $status (expected $want)" >&2
    cat "$log" "$logs/err-$n" >&2
    failed=1
  else
    echo "valgrind.sh: olvet $*: clean"
  fi
}

run 0 list
run 0 check sample.echo
run 0 call sample.echo 1 i32 7 s16 hi null
run 0 call sample.echo 2 intent action=view data=x launchFlags=16 categories=a,b
run 0 call sample.counter 1 i32 5
run 10 call sample.failing 1
run 0 call sample.wide 1
run 10 call sample.mute 1
run 10 call nonexistent 1
run 10 call sample.echo 1 s16
exit $failed
