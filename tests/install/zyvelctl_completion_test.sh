#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Drives the bash completion of zyvelctl the way bash does (see completion_test.sh), inside a
# zyvel-session with the samples, so that names and codes come from a real directory.
# usage: zyvelctl_completion_test.sh COMPLETION_SCRIPT ZYVELCTL
set -uo pipefail
script=$1
zyvelctl=$2

# shellcheck source=/dev/null
source "$script" || exit 1
[[ $(complete -p zyvelctl 2>/dev/null) == "complete -F _zyvelctl zyvelctl" ]] || {
  echo "FAIL: the script does not register _zyvelctl for zyvelctl"
  exit 1
}

nospace=
compopt() { [[ $* == "-o nospace" ]] && nospace=1; }

failures=0
cases=0

# complete LINE: splits LINE as bash would (whitespace, and ":" or "=" as words of their own),
# with the cursor at its end; the tool is the real zyvelctl.
complete_line() {
  local line=$1 rest token piece
  local -
  set -f
  COMP_WORDS=("$zyvelctl")
  rest=${line#zyvelctl}
  for token in $rest; do
    while [[ -n $token ]]; do
      if [[ $token == [:=]* ]]; then
        piece=${token%%[!:=]*}
      else
        piece=${token%%[:=]*}
      fi
      COMP_WORDS+=("$piece")
      token=${token:${#piece}}
    done
  done
  [[ $line == *' ' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$zyvelctl$rest"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  nospace=
  _zyvelctl zyvelctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]:-}"
}

# expect LINE WANT [nospace]: WANT is the sorted replies joined by "|".
expect() {
  local line=$1 want=$2 space=${3:-} got
  cases=$((cases + 1))
  complete_line "$line"
  got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd '|')
  if [[ $got != "$want" ]]; then
    echo "FAIL [$line]: got [$got], want [$want]"
    failures=$((failures + 1))
  elif [[ $space == nospace && -z $nospace ]]; then
    echo "FAIL [$line]: the replies should not be followed by a space"
    failures=$((failures + 1))
  elif [[ $space != nospace && -n $nospace ]]; then
    echo "FAIL [$line]: asked for no space after [$got]"
    failures=$((failures + 1))
  fi
}

if [[ -z ${ZYVEL_SERVICE_MANAGER:-} ]]; then
  echo "FAIL: not run inside a zyvel-session"
  exit 1
fi

samples='sample.counter|sample.echo|sample.failing|sample.mute|sample.slow|sample.wide'
words='i32|intent|null|s16'
keys='action=|categories=|component=|data=|launchFlags=|type='

# Verbs and options.
expect 'zyvelctl ' 'call|describe|monitor|status|wait'
expect 'zyvelctl s' 'status'
expect 'zyvelctl -' '--help|--json|--timeout|--version'
expect 'zyvelctl --json ' 'call|describe|monitor|status|wait'
expect 'zyvelctl --timeout ' ''
expect 'zyvelctl --timeout 2 w' 'wait'
expect 'zyvelctl x ' ''
expect 'zyvelctl status -' '--json|--names|--timeout'
expect 'zyvelctl monitor --' '--count|--directory|--json|--timeout'
expect 'zyvelctl monitor --count ' ''

# Live names, for every verb that takes them.
expect 'zyvelctl status ' "$samples"
expect 'zyvelctl status sample.echo ' "$samples"
expect 'zyvelctl wait sample.c' 'sample.counter'
expect 'zyvelctl monitor --directory sample.s' 'sample.slow'
expect 'zyvelctl describe sample.f' 'sample.failing'
expect 'zyvelctl describe sample.echo ' ''
expect 'zyvelctl call sample.m' 'sample.mute'
expect 'zyvelctl call --json sample.w' 'sample.wide'
expect 'zyvelctl describe nothing.' ''

# Codes from describe, numbers and names; then the argument words.
expect 'zyvelctl call sample.counter ' '1|2|add|get'
expect 'zyvelctl call sample.counter a' 'add'
expect 'zyvelctl call sample.slow ' '1|sleep'
expect 'zyvelctl call sample.wide ' ''
expect 'zyvelctl call no.such.service ' ''
expect 'zyvelctl call sample.counter add ' "$words"
expect 'zyvelctl call sample.echo 1 i32 ' ''
expect 'zyvelctl call sample.echo 1 i32 -5 n' 'null'
expect 'zyvelctl call sample.echo 1 intent ' "$keys" nospace
expect 'zyvelctl call sample.echo 1 intent action=x l' 'launchFlags=' nospace
expect 'zyvelctl call sample.echo 1 intent action=' ''

# Without a directory: verbs still, names none.
(
  export ZYVEL_SERVICE_MANAGER=/nonexistent/zyvel-no-directory
  expect 'zyvelctl ' 'call|describe|monitor|status|wait'
  expect 'zyvelctl status ' ''
  expect 'zyvelctl call sample.counter ' ''
  exit $failures
)
failures=$?
cases=$((cases + 3))

if ((failures)); then
  echo "$failures of $cases cases failed"
  exit 1
fi
echo "ok: $cases cases"
