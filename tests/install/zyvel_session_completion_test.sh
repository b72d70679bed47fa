#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Drives the bash completion of zyvel-session the way bash does (completion_harness.sh): its own
# options, then COMMAND, whose words go to COMMAND's completion (zyvelctl's, loaded beside it,
# asking the directory of the zyvel-session this runs in) or to file names.
# usage: zyvel_session_completion_test.sh COMPLETION_SCRIPT ZYVELCTL_COMPLETION_SCRIPT ZYVELCTL
set -uo pipefail
script=$1
zyvelctl_script=$2
zyvelctl=$3

# shellcheck source=tests/install/completion_harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/completion_harness.sh" || exit 1
# shellcheck source=/dev/null
source "$zyvelctl_script" || exit 1
completion_load "$script" zyvel-session

if [[ -z ${ZYVEL_SERVICE_MANAGER:-} ]]; then
  echo "FAIL: not run inside a zyvel-session"
  exit 1
fi
# The command completed after the options, and run by zyvelctl's completion, is the build's.
PATH=$(dirname "$zyvelctl"):$PATH
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
: >"$work/file-one"

expect() { expect_reply zyvel-session "$@"; }

options='--|--bare|--bulk|--help|--kinds|--service|--verbose|--version|--wait|-h'
expect 'zyvel-session -' "$options"
expect 'zyvel-session --b' '--bare|--bulk'
expect 'zyvel-session --bare --v' '--verbose|--version'
expect 'zyvel-session --bulk ' ''
expect 'zyvel-session --wait ' ''
expect 'zyvel-session --bulk 3 --wait x -' "$options"
expect 'zyvel-session --service zyvelct' 'zyvelctl'
expect 'zyvel-session --bare zyvelct' 'zyvelctl'
expect 'zyvel-session -- zyvelct' 'zyvelctl'
expect 'zyvel-session -- -' ''
# COMMAND's own completion, as if its line began with it.
expect 'zyvel-session zyvelctl st' 'status'
expect 'zyvel-session -- zyvelctl -' '--address|--help|--host|--json|--system|--timeout|--user|--version'
expect 'zyvel-session --bare --wait x -- zyvelctl call sample.counter a' 'add'
expect "zyvel-session --verbose zyvelctl --address=$ZYVEL_SERVICE_MANAGER status sample.e" \
  'sample.echo'
expect 'zyvel-session zyvelctl --json=p' 'pretty'
# Without a completion of its own, file names.
expect "zyvel-session true $work/fi" "$work/file-one"

completion_summary
