#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# install-deps decides with stand-ins for dpkg-query, apt-get and id on the path: nothing is
# installed or removed on this machine. Each case gives the packages dpkg knows and the user, and
# expects an exit status, exact standard output and error, and the calls the stand-ins saw.
# usage: install_deps_test.sh INSTALL_DEPS
set -uo pipefail
script=$1

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
stubs=$work/stubs
mkdir "$stubs"

# dpkg-query -W -f=FORMAT PACKAGE...: STUB_INSTALLED are installed, STUB_REMOVED are known with
# their configuration files only; of any other it knows nothing, as dpkg-query says.
cat >"$stubs/dpkg-query" <<'EOF'
#!/bin/sh
echo "dpkg-query $1" >>"$STUB_LOG"
shift 2
status=0
for p in "$@"; do
  case " $STUB_INSTALLED " in
    *" $p "*) echo "installed $p"; continue ;;
  esac
  case " $STUB_REMOVED " in
    *" $p "*) echo "config-files $p"; continue ;;
  esac
  echo "dpkg-query: no packages found matching $p" >&2
  status=1
done
exit $status
EOF
cat >"$stubs/apt-get" <<'EOF'
#!/bin/sh
echo "apt-get $* (${DEBIAN_FRONTEND:-interactive})" >>"$STUB_LOG"
exit "${STUB_APT_STATUS:-0}"
EOF
cat >"$stubs/id" <<'EOF'
#!/bin/sh
[ "$1" = -u ] && echo "$STUB_UID"
EOF
chmod +x "$stubs"/*

build='cmake ninja-build g++ make'
tests="$build libgtest-dev libgmock-dev libbenchmark-dev valgrind pkg-config groff-base man-db zsh"
partial=${tests/ libgmock-dev/}
partial=${partial/ man-db/}
query='dpkg-query -W'
refusal=$'install-deps: test needs packages that are not installed; as root, run:\n'
installs=$'\napt-get update -q (noninteractive)\napt-get install -y -q --no-install-recommends'

failures=0
cases=0
# check CASE WHAT GOT WANT
check() {
  if [[ $3 != "$4" ]]; then
    echo "FAIL $1: $2"
    echo "  got:  $3"
    echo "  want: $4"
    failures=$((failures + 1))
  fi
}
# expect NAME STEP INSTALLED REMOVED UID APT_STATUS STATUS STDOUT STDERR CALLS
expect() {
  local out status
  cases=$((cases + 1))
  : >"$work/log"
  out=$(STUB_INSTALLED=$3 STUB_REMOVED=$4 STUB_UID=$5 STUB_APT_STATUS=$6 STUB_LOG=$work/log \
    PATH=$stubs:$PATH sh "$script" "$2" 2>"$work/err")
  status=$?
  check "$1" status "$status" "$7"
  check "$1" stdout "$out" "$8"
  check "$1" stderr "$(cat "$work/err")" "$9"
  check "$1" calls "$(cat "$work/log")" "${10}"
}

# Everything there: one query, nothing said, whoever asks.
# What the tests want (systemd, the ssh server and client) is there unless a case says otherwise.
wanted='systemd openssh-server openssh-client'
expect AllThereRoot test "$tests $wanted" '' 0 0 0 '' '' "$query"
expect AllThereUser test "$tests $wanted" '' 1000 0 0 '' '' "$query"
expect WantedMissingUser test "$tests" '' 1000 0 0 '' \
  'install-deps: test leaves out what needs systemd openssh-server openssh-client (apt-get install systemd openssh-server openssh-client, as root)' "$query"
expect BuildNeedsOnlyTheBuildTools build "$build" '' 1000 0 0 '' '' "$query"
# Missing for a user: the one command, and a failure that stops make.
expect MissingUser test "$partial $wanted" '' 1000 0 1 '' \
  "${refusal}  apt-get install libgmock-dev man-db" "$query"
expect RemovedCountsAsMissing test "$partial man-db $wanted" 'libgmock-dev' 1000 0 1 '' \
  "${refusal}  apt-get install libgmock-dev" "$query"
expect UnknownToDpkg build 'cmake g++ make' '' 1000 0 1 '' \
  "${refusal/test/build}  apt-get install ninja-build" "$query"
# Missing for root: installed without questions.
expect MissingRoot test "$partial $wanted" '' 0 0 0 '' 'install-deps: installing libgmock-dev man-db' \
  "$query${installs} libgmock-dev man-db (noninteractive)"
expect NothingInstalledRoot build '' '' 0 0 0 '' "install-deps: installing $build" \
  "$query${installs} $build (noninteractive)"
# apt-get failing is a failure, and nothing is tried after it.
expect AptFails test "$partial $wanted" '' 0 100 100 '' \
  'install-deps: installing libgmock-dev man-db' \
  "$query"$'\napt-get update -q (noninteractive)'
expect UnknownStep tests "$tests" '' 0 0 2 '' 'usage: install-deps build|test|bench|fuzz|deb' ''
# The benchmarks want the programs they measure beside ours: root gets them with the rest, a
# user who has what the benchmarks need is told what is left out and goes on.
peers='strace dbus-daemon dbus-bin systemd libdbus-1-dev'
expect BenchWithPeers bench "$tests $peers" '' 1000 0 0 '' '' "$query"
expect BenchPeersMissingUser bench "$tests strace" '' 1000 0 0 '' \
  'install-deps: bench leaves out what needs dbus-daemon dbus-bin systemd libdbus-1-dev (apt-get install dbus-daemon dbus-bin systemd libdbus-1-dev, as root)' \
  "$query"
expect BenchPeersMissingRoot bench "$partial strace" '' 0 0 0 '' \
  'install-deps: installing libgmock-dev man-db dbus-daemon dbus-bin systemd libdbus-1-dev' \
  "$query${installs} libgmock-dev man-db dbus-daemon dbus-bin systemd libdbus-1-dev (noninteractive)"
expect BenchNeedsMissingUser bench "$partial" '' 1000 0 1 '' \
  "${refusal/test/bench}  apt-get install libgmock-dev man-db $peers" "$query"

# Without dpkg (not Debian) nothing is checked: only the programs the script itself uses.
bare=$work/bare
mkdir "$bare"
for tool in id apt-get; do ln -s "$stubs/$tool" "$bare/$tool"; done
for tool in sed tr; do ln -s "$(command -v "$tool")" "$bare/$tool"; done
cases=$((cases + 1))
: >"$work/log"
out=$(STUB_UID=0 STUB_LOG=$work/log PATH=$bare "$(command -v sh)" "$script" test 2>&1)
status=$?
if ((status)) || [[ -n $out || -s $work/log ]]; then
  echo "FAIL NoDpkg: status $status, said [$out], called [$(cat "$work/log")]"
  failures=$((failures + 1))
fi

if ((failures)); then
  echo "$failures checks failed in $cases cases"
  exit 1
fi
echo "ok: $cases cases"
