#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The directory's system service as installed: a socket unit at the directory's default socket,
# open to everyone; a notify service that runs the installed program with that socket and nothing
# else; the runtime folder's tmpfiles entry. And the user service: a socket only its user reaches,
# in a folder of theirs the socket unit makes, and the same service, which answers through a
# socket handed over as its user's service manager hands it (systemd-socket-activate).
# systemd-analyze verifies the units and rates the system service's exposure (at most 2.0) where
# it is installed (Debian package systemd; the test is skipped without it) and systemd-tmpfiles makes the folder in a scratch root (as root only, for
# it makes root the owner).
# usage: units_test.sh CMAKE BUILD_DIR DEFAULT_SOCKET
set -uo pipefail
cmake=$1
build=$2
default_socket=$3

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
# A space in the prefix, as a path may have one; and the units name it.
prefix="$work/pre fix"
units=$prefix/lib/systemd/system
user_units=$prefix/lib/systemd/user
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

if ! "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "FAIL: cmake --install"
  exit 1
fi

# The value of KEY in a unit file's lines; empty when it has none.
value() { sed -n "s/^$2=//p" "$1"; }

socket_unit=$units/zyvel-directoryd.socket
service_unit=$units/zyvel-directoryd.service
tmpfiles=$prefix/lib/tmpfiles.d/zyvel.conf
user_socket_unit=$user_units/zyvel-directoryd.socket
user_service_unit=$user_units/zyvel-directoryd.service
for file in "$socket_unit" "$service_unit" "$tmpfiles" "$user_socket_unit" "$user_service_unit"; do
  [[ -f $file ]] || fail "${file#"$prefix"/} is not installed"
done
((failures)) && exit 1

[[ $(value "$socket_unit" ListenStream) == "$default_socket" ]] ||
  fail "the socket unit listens at $(value "$socket_unit" ListenStream), not $default_socket"
[[ $(value "$socket_unit" SocketMode) == 0666 ]] || fail "the socket is not open to everyone"
[[ $(value "$socket_unit" WantedBy) == sockets.target ]] || fail "the socket is not enabled at boot"
[[ $(value "$service_unit" Type) == notify ]] || fail "the service is not of Type=notify"
# Quoted, as the prefix has a space; the socket is handed over, and the registrations are kept
# in the runtime folder the service manager makes for the directory's user and keeps while it
# restarts the service.
exec_start=$(value "$service_unit" ExecStart)
[[ $exec_start == "\"$prefix/bin/zyvel-directoryd\" --state \${RUNTIME_DIRECTORY}/registrations" ]] ||
  fail "the service runs [$exec_start], not the installed $prefix/bin/zyvel-directoryd"
[[ $(value "$service_unit" RuntimeDirectory) == zyvel-directoryd &&
  $(value "$service_unit" RuntimeDirectoryPreserve) == restart ]] ||
  fail "the service's runtime folder does not outlive a restart"
[[ $(value "$service_unit" Requires) == zyvel-directoryd.socket ]] ||
  fail "the service does not require its socket"
grep -q '@[A-Za-z_]*@' "$service_unit" && fail "a template placeholder was left in the service"
# Its own unprivileged user, without a capability, and no network namespace of its own, where the
# hosts' abstract endpoints would be out of reach.
[[ $(value "$service_unit" DynamicUser) == yes ]] || fail "the service runs as root"
grep -qx 'CapabilityBoundingSet=' "$service_unit" || fail "the service keeps capabilities"
[[ -z $(value "$service_unit" PrivateNetwork) ]] || fail "the service has a network of its own"

# The user's: where ZYVEL_SERVICE_MANAGER=$XDG_RUNTIME_DIR/zyvel/service-manager points.
[[ $(value "$user_socket_unit" ListenStream) == "%t/zyvel/service-manager" ]] ||
  fail "the user socket listens at $(value "$user_socket_unit" ListenStream)"
[[ $(value "$user_socket_unit" SocketMode) == 0600 ]] || fail "the user socket is not the user's alone"
[[ $(value "$user_socket_unit" DirectoryMode) == 0700 ]] ||
  fail "the user socket's folder is made with mode $(value "$user_socket_unit" DirectoryMode)"
[[ $(value "$user_socket_unit" WantedBy) == sockets.target ]] ||
  fail "the user socket is not enabled with the user's sockets"
[[ $(value "$user_service_unit" Type) == notify ]] || fail "the user service is not of Type=notify"
# The user's directory keeps its registrations beside its socket, in the user's runtime folder.
user_exec_start=$(value "$user_service_unit" ExecStart)
[[ $user_exec_start == "\"$prefix/bin/zyvel-directoryd\"" ]] ||
  fail "the user service runs [$user_exec_start], not the installed $prefix/bin/zyvel-directoryd"
[[ $(value "$user_service_unit" Requires) == zyvel-directoryd.socket ]] ||
  fail "the user service does not require its socket"
[[ $(value "$user_service_unit" NoNewPrivileges) == yes ]] ||
  fail "the user service may gain privileges"
grep -q '@[A-Za-z_]*@' "$user_service_unit" &&
  fail "a template placeholder was left in the user service"
[[ $(grep -v '^#' "$tmpfiles") == "d ${default_socket%/*} 0755 root root -" ]] ||
  fail "the tmpfiles entry is [$(grep -v '^#' "$tmpfiles")]"

if [[ $(id -u) == 0 ]] && command -v systemd-tmpfiles >/dev/null; then
  mkdir "$work/root"
  if systemd-tmpfiles --create --root="$work/root" "$tmpfiles" >"$work/tmpfiles.log" 2>&1; then
    made=$(stat -c '%a %U %G' "$work/root${default_socket%/*}" 2>&1)
    [[ $made == "755 root root" ]] || fail "systemd-tmpfiles made the folder $made"
  else
    cat "$work/tmpfiles.log"
    fail "systemd-tmpfiles refuses the entry"
  fi
fi

# The user service's command answers through a socket handed over in a private folder, the way
# its service manager would: systemd-socket-activate listens, and on the first connection becomes
# the command with the socket (LISTEN_FDS), here with no notify socket to tell.
skipped=()
if command -v systemd-socket-activate >/dev/null; then
  program=${user_exec_start#\"}
  program=${program%\"}
  mkdir -m 0700 "$work/run"
  socket=$work/run/service-manager
  systemd-socket-activate -l "$socket" "$program" >"$work/activate.log" 2>&1 &
  activator=$!
  for ((i = 0; i < 3000; i++)); do
    [[ -S $socket ]] || ! kill -0 "$activator" 2>/dev/null && break
    sleep 0.01
  done
  if [[ -S $socket ]]; then
    listed=$(ZYVEL_SERVICE_MANAGER=$socket timeout 60 "$prefix/bin/olvet" list 2>&1)
    [[ $listed == "Found 0 services:" ]] ||
      fail "the user service's command under socket activation lists [$listed]"
  else
    cat "$work/activate.log"
    fail "systemd-socket-activate made no socket at $socket"
  fi
  kill "$activator" 2>/dev/null
  wait "$activator" 2>/dev/null
else
  skipped+=("systemd-socket-activate is not installed (Debian package systemd):"
    "the user service's command is not run")
fi

((failures)) && { echo "$failures checks failed"; exit 1; }
if ! command -v systemd-analyze >/dev/null; then
  echo "skipped: systemd-analyze is not installed (Debian package systemd): the units are not verified"
  exit 77
fi
# The manual page the units name is found beside them, as with the prefix's bin on PATH.
if ! MANPATH=$prefix/share/man systemd-analyze verify "$socket_unit" "$service_unit" \
  >"$work/verify.log" 2>&1 || [[ -s $work/verify.log ]]; then
  cat "$work/verify.log"
  echo "FAIL: systemd-analyze verify finds fault with the units"
  exit 1
fi
# The system service's exposure as the service manager rates it, offline: at most 2.0 of 10.
if ! systemd-analyze security --offline=yes "$service_unit" \
  >"$work/security.log" 2>&1; then
  cat "$work/security.log"
  echo "FAIL: systemd-analyze security cannot rate the service"
  exit 1
fi
exposure=$(sed -n 's/.*Overall exposure level for zyvel-directoryd.service: \([0-9.]*\).*/\1/p' \
  "$work/security.log")
if [[ -z $exposure ]] || ! awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }'; then
  grep -F '✗' "$work/security.log"
  echo "FAIL: the service's exposure is [${exposure:-not rated}], more than 2.0"
  exit 1
fi
# A user's manager looks for its runtime folder, which a test's environment may lack.
mkdir -m 0700 "$work/xdg"
if ! MANPATH=$prefix/share/man XDG_RUNTIME_DIR=$work/xdg systemd-analyze verify --user \
  "$user_socket_unit" "$user_service_unit" >"$work/verify-user.log" 2>&1 || [[ -s $work/verify-user.log ]]; then
  cat "$work/verify-user.log"
  echo "FAIL: systemd-analyze verify --user finds fault with the user units"
  exit 1
fi
if ((${#skipped[@]})); then
  echo "skipped: ${skipped[*]}"
  exit 77
fi
echo "ok: the units as installed"
