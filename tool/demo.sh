#!/bin/sh
# SPDX-License-Identifier: MIT
# A short tour of olvet inside a private session with the sample services.
# Usage: sh tool/demo.sh BIN_DIR
set -u

if [ "${1:-}" != "--inside" ]; then
  bin=$(cd "${1:-build/bin}" 2>/dev/null && pwd) || {
    echo "demo: no folder ${1:-build/bin}; run make first" >&2
    exit 1
  }
  for program in olvet zyvelctl zyvel-session zyvel-directoryd zyvel-samples; do
    [ -x "$bin/$program" ] || { echo "demo: $bin/$program is missing; run make first" >&2; exit 1; }
  done
  script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
  exec "$bin/zyvel-session" -- sh "$script" --inside "$bin"
fi
bin=$2

# Shows a command line as one would type it, then what it printed and, when not 0, its status.
show() {
  tool=olvet
  run "$@"
}

showctl() {
  tool=zyvelctl
  run "$@"
}

run() {
  line="\$ $tool"
  for word in "$@"; do
    case $word in
      *[!A-Za-z0-9._=/:+-]* | '') line="$line '$word'" ;;
      *) line="$line $word" ;;
    esac
  done
  printf '%s\n' "$line"
  "$bin/$tool" "$@" 2>&1
  status=$?
  [ "$status" -eq 0 ] || printf '(exit status %s)\n' "$status"
  echo
}

show list
show check sample.echo
show check no.such.service
show call sample.echo 1 i32 42 i32 -7 s16 'hello, world' s16 'café ☕' null
show call sample.echo 1 intent action=zyvel.intent.action.VIEW data=content://notes/7 \
  type=text/plain launchFlags=16 component=zyvel.notes/.Viewer
show call sample.counter 1 i32 5
show call sample.counter 1 i32 5
show call sample.failing 1

# The companion tool: who registered what, what a service offers, and calls as they are served.
showctl status
showctl describe sample.counter
showctl --json call sample.counter get

printf '%s\n' '$ zyvelctl monitor --count 5 sample.counter sample.echo &'
calls=$(mktemp -d) && mkfifo "$calls/lines"
"$bin/zyvelctl" monitor --count 5 sample.counter sample.echo >"$calls/lines" 2>&1 &
monitor=$!
exec 3<"$calls/lines"
read -r attached <&3 && printf '%s\n' "$attached"
printf '%s\n' '$ olvet call sample.counter 1 i32 5 >/dev/null' \
  '$ zyvelctl call sample.echo echo s16 hello >/dev/null'
"$bin/olvet" call sample.counter 1 i32 5 >/dev/null
"$bin/zyvelctl" call sample.echo echo s16 hello >/dev/null
cat <&3
exec 3<&-
wait "$monitor"
rm -r "$calls"
