#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Drives the bash completion of olvet the way bash does (completion_harness.sh).
# Run inside a zyvel-session with the samples, so that service names come from a real directory.
# usage: completion_test.sh COMPLETION_SCRIPT OLVET ZYVELCTL
set -uo pipefail
script=$1
olvet=$2
zyvelctl=$3

# shellcheck source=tests/install/completion_harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/completion_harness.sh" || exit 1
completion_load "$script" olvet

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

# A stand-in tool whose listing holds names that are awkward to complete.
cat >"$work/fake-olvet" <<'EOF'
#!/bin/sh
[ "$1" = list ] || exit 10
printf 'Found 4 services:\n'
printf '0\ta:b: [x.IA]\n'
printf '1\todd name: [x: [y]]\n'
printf '2\tplain: []\n'
printf '3\tplainer: [ok]\n'
EOF
chmod +x "$work/fake-olvet"

# expect TOOL LINE WANT [nospace]
expect() { expect_reply "$@"; }

keys='action=|categories=|component=|data=|launchFlags=|type='
words='i32|intent|null|s16'

# Command words, options, argument words and intent keys need no directory.
expect "$olvet" 'olvet ' '-h|call|check|list'
expect "$olvet" 'olvet c' 'call|check'
expect "$olvet" 'olvet l' 'list'
expect "$olvet" 'olvet -' '-h'
expect "$olvet" 'olvet -- ' 'call|check|list'
expect "$olvet" 'olvet -h ' '-h|call|check|list'
expect "$olvet" 'olvet x' ''
expect "$olvet" 'olvet list ' ''
expect "$olvet" 'olvet check sample.echo ' ''
expect "$olvet" 'olvet call sample.echo ' ''
expect "$olvet" 'olvet call sample.echo 1 ' "$words"
expect "$olvet" 'olvet call sample.echo 1 i' 'i32|intent'
expect "$olvet" 'olvet -- call sample.echo 1 n' 'null'
expect "$olvet" 'olvet call sample.echo 1 i32 ' ''
expect "$olvet" 'olvet call sample.echo 1 s16 ' ''
expect "$olvet" 'olvet call sample.echo 1 i32 5 ' "$words"
expect "$olvet" 'olvet call sample.echo 1 i32 -5 s16 hi null ' "$words"
expect "$olvet" 'olvet call sample.echo 1 s16 i32 ' "$words"
expect "$olvet" 'olvet call sample.echo 1 I' ''
expect "$olvet" 'olvet call sample.echo 1 intent ' "$keys" nospace
expect "$olvet" 'olvet call sample.echo 1 i32 2 intent l' 'launchFlags=' nospace
expect "$olvet" 'olvet call sample.echo 1 intent action=view ' "$keys" nospace
expect "$olvet" 'olvet call sample.echo 1 intent action=view d' 'data=' nospace
expect "$olvet" 'olvet call sample.echo 1 intent action=' ''
expect "$olvet" 'olvet call sample.echo 1 intent action=vi' ''
expect "$olvet" 'olvet call sample.echo 1 intent data=a:b c' 'categories=|component=' nospace
# The record takes every later argument as a key, argument words too.
expect "$olvet" 'olvet call sample.echo 1 intent i32 5 c' 'categories=|component=' nospace
expect "$olvet" 'olvet call sample.echo 1 intent x' ''

# A cursor inside a word completes the part before it.
COMP_WORDS=(olvet ch list)
COMP_CWORD=1
COMP_LINE='olvet ch list'
COMP_POINT=7
COMPREPLY=()
_olvet olvet c olvet
cases=$((cases + 1))
if [[ $(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd '|') != 'call|check' ]]; then
  echo "FAIL: a cursor inside 'ch' gave [${COMPREPLY[*]}]"
  failures=$((failures + 1))
fi

# Names from the listing, with the pieces bash splits off at ":" and quoting for the shell.
fake=$work/fake-olvet
expect "$fake" 'olvet check ' 'a:b|odd\ name|plain|plainer'
expect "$fake" 'olvet call p' 'plain|plainer'
expect "$fake" 'olvet check plaine' 'plainer'
expect "$fake" 'olvet check o' 'odd\ name'
# readline replaces only what follows the last word break.
expect "$fake" 'olvet check a:' 'b'
expect "$fake" 'olvet check a:b' 'b'
expect "$fake" 'olvet call x' ''
expect "$fake" 'olvet call plain 1 ' "$words"

# The real directory of this session, and none at all.
if [[ -z ${ZYVEL_SERVICE_MANAGER:-} ]]; then
  echo "FAIL: not run inside a zyvel-session"
  failures=$((failures + 1))
else
  samples='sample.counter|sample.echo|sample.failing|sample.mute|sample.slow|sample.wide'
  expect "$olvet" 'olvet check ' "$samples"
  expect "$olvet" 'olvet call sample.e' 'sample.echo'
  expect "$olvet" 'olvet -- check sample.s' 'sample.slow'
  expect "$olvet" 'olvet check nothing.' ''
  (
    export ZYVEL_SERVICE_MANAGER=$work/no-directory
    expect "$olvet" 'olvet check ' ''
    expect "$olvet" 'olvet call sample.e' ''
    exit $failures
  )
  failures=$?
  cases=$((cases + 2))
  # With zyvelctl on PATH, the codes a service describes follow its name in a call.
  (
    PATH=${zyvelctl%/*}:$PATH
    expect "$olvet" 'olvet call sample.counter ' '1|2'
    expect "$olvet" 'olvet call sample.counter 2' '2'
    expect "$olvet" 'olvet -- call sample.echo ' '1'
    expect "$olvet" 'olvet call sample.wide ' ''
    expect "$olvet" 'olvet call no.such.service ' ''
    expect "$olvet" 'olvet call sample.counter 1 ' "$words"
    expect "$olvet" 'olvet check sample.counter ' ''
    exit $failures
  )
  failures=$?
  cases=$((cases + 7))
fi

completion_summary
