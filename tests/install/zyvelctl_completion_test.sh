#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Drives the bash completion of zyvelctl the way bash does (completion_harness.sh), inside a
# zyvel-session with the samples, so that names and codes come from a real directory.
# usage: zyvelctl_completion_test.sh COMPLETION_SCRIPT ZYVELCTL
set -uo pipefail
script=$1
zyvelctl=$2

# shellcheck source=tests/install/completion_harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/completion_harness.sh" || exit 1
completion_load "$script" zyvelctl

# expect LINE WANT [nospace], with the real zyvelctl
expect() { expect_reply "$zyvelctl" "$@"; }

if [[ -z ${ZYVEL_SERVICE_MANAGER:-} ]]; then
  echo "FAIL: not run inside a zyvel-session"
  exit 1
fi

samples='sample.counter|sample.echo|sample.failing|sample.mute|sample.slow|sample.wide'
words='bool|bytes|f64|fd|i32|i64|intent|null|s16'
keys='action=|categories=|component=|data=|launchFlags=|type='

# Verbs and options.
expect 'zyvelctl ' 'call|describe|help|monitor|status|wait'
expect 'zyvelctl s' 'status'
expect 'zyvelctl -' '--address|--help|--host|--json|--system|--timeout|--user|--version'
expect 'zyvelctl --json ' 'call|describe|help|monitor|status|wait'
expect 'zyvelctl --timeout ' ''
expect 'zyvelctl --timeout 2 w' 'wait'
expect 'zyvelctl x ' ''
expect 'zyvelctl status -' '--full|--help|--json|--names|--timeout|-h'
expect 'zyvelctl monitor --' '--count|--directory|--help|--json|--timeout'
expect 'zyvelctl describe -' '--help|--json|--timeout|-h'
expect 'zyvelctl call -' '--help|--json|--no-check|--oneway|--timeout|-h'
expect 'zyvelctl call --oneway sample.m' 'sample.mute'
expect 'zyvelctl call --oneway sample.counter a' 'add'
expect 'zyvelctl wait -' '--gone|--help|--json|--timeout|-h'
expect 'zyvelctl help ' 'call|describe|help|monitor|status|wait'
expect 'zyvelctl help m' 'monitor'
expect 'zyvelctl help status ' ''
expect 'zyvelctl monitor --count ' ''

# Live names, for every verb that takes them.
expect 'zyvelctl status ' "$samples"
expect 'zyvelctl status sample.echo ' "$samples"
expect 'zyvelctl wait sample.c' 'sample.counter'
expect 'zyvelctl wait --gone sample.c' 'sample.counter'
expect 'zyvelctl wait --gone sample.echo ' ''
expect 'zyvelctl wait sample.echo --gone ' ''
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
expect 'zyvelctl call sample.echo 1 bool ' 'false|true'
expect 'zyvelctl call sample.echo 1 f64 ' ''
expect 'zyvelctl call sample.echo 1 bytes 00 i' 'i32|i64|intent'
expect 'zyvelctl call sample.echo 1 intent ' "$keys" nospace
expect 'zyvelctl call sample.echo 1 intent action=x l' 'launchFlags=' nospace
expect 'zyvelctl call sample.echo 1 intent action=' ''

# The JSON forms, and the arguments as JSON.
expect 'zyvelctl --json=' 'pretty|short'
expect 'zyvelctl --json=p' 'pretty'
expect 'zyvelctl status --json=s' 'short'
expect 'zyvelctl call sample.echo 1 -' '--json-args'
expect 'zyvelctl call sample.echo 1 --json-args ' ''
expect 'zyvelctl call sample.echo 1 --json-args [] ' ''
expect 'zyvelctl call sample.echo 1 i32 5 -' ''

# Without a directory: verbs still, names none; unless the line chooses the session's.
session_socket=$ZYVEL_SERVICE_MANAGER
runtime=$(mktemp -d) || exit 1
trap 'rm -rf "$runtime"' EXIT
mkdir "$runtime/zyvel" && ln -s "$session_socket" "$runtime/zyvel/service-manager" || exit 1
expect "zyvelctl call sample.echo 1 fd $runtime/zy" "$runtime/zyvel"
(
  export ZYVEL_SERVICE_MANAGER=/nonexistent/zyvel-no-directory
  expect 'zyvelctl ' 'call|describe|help|monitor|status|wait'
  expect 'zyvelctl status ' ''
  expect 'zyvelctl call sample.counter ' ''
  expect "zyvelctl --address $session_socket status " "$samples"
  expect "zyvelctl --address=$session_socket --json call sample.counter a" 'add'
  expect "zyvelctl --address $session_socket " 'call|describe|help|monitor|status|wait'
  expect "zyvelctl --address $runtime/zy" "$runtime/zyvel"
  XDG_RUNTIME_DIR=$runtime expect 'zyvelctl --user describe sample.e' 'sample.echo'
  XDG_RUNTIME_DIR= expect 'zyvelctl --user status ' ''
  exit $failures
)
failures=$?
cases=$((cases + 9))

completion_summary
