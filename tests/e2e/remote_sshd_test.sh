#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# zyvelctl -H through a real sshd on 127.0.0.1: a throwaway host key and user key in a folder of
# the test's own, the bridge found on the PATH the server sets. Skips (77) where no sshd can be
# started: not root, or no sshd installed.
set -euo pipefail
bin=$1
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "starting an sshd that logs this user in needs root"
sshd=$(command -v sshd || true)
[ -n "$sshd" ] || sshd=/usr/sbin/sshd
[ -x "$sshd" ] || skip "no sshd installed (openssh-server)"
command -v ssh >/dev/null && command -v ssh-keygen >/dev/null || skip "no ssh client installed"

dir=$(mktemp -d)
sshd_pid=
cleanup() {
  [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null || true
  [ -n "${session_pid:-}" ] && kill "$session_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$dir/user_key"
cp "$dir/user_key.pub" "$dir/authorized_keys"
mkdir -p /run/sshd

# A private directory and the samples, as the far machine's.
"$bin/zyvel-directoryd" --socket "$dir/service-manager" >"$dir/directory.log" 2>&1 &
session_pid=$!
for _ in $(seq 100); do [ -S "$dir/service-manager" ] && break; sleep 0.1; done
ZYVEL_SERVICE_MANAGER="$dir/service-manager" "$bin/zyvel-samples" >"$dir/samples.log" 2>&1 &
samples_pid=$!
for _ in $(seq 100); do
  ZYVEL_SERVICE_MANAGER="$dir/service-manager" "$bin/zyvelctl" status sample.wide >/dev/null 2>&1 && break
  sleep 0.1
done

port=
for candidate in $(shuf -i 20000-60000 -n 20); do
  cat >"$dir/sshd_config" <<CONFIG
Port $candidate
ListenAddress 127.0.0.1
HostKey $dir/host_key
AuthorizedKeysFile $dir/authorized_keys
PidFile $dir/sshd.pid
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
SetEnv PATH=$bin:/usr/bin:/bin ZYVEL_SERVICE_MANAGER=$dir/service-manager
CONFIG
  "$sshd" -D -e -f "$dir/sshd_config" 2>>"$dir/sshd.log" &
  sshd_pid=$!
  for _ in $(seq 50); do
    if ! kill -0 "$sshd_pid" 2>/dev/null; then sshd_pid=; break; fi
    if ssh-keyscan -p "$candidate" 127.0.0.1 >/dev/null 2>&1; then port=$candidate; break 2; fi
    sleep 0.1
  done
  [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null || true
  sshd_pid=
done
[ -n "$port" ] || { cat "$dir/sshd.log"; skip "sshd would not start on 127.0.0.1"; }

cat >"$dir/ssh" <<WRAPPER
#!/bin/sh
exec ssh -p $port -i $dir/user_key -o IdentitiesOnly=yes -o BatchMode=yes \
  -o StrictHostKeyChecking=no -o UserKnownHostsFile=$dir/known_hosts -o LogLevel=ERROR "\$@"
WRAPPER
chmod +x "$dir/ssh"

fail=0
expect() {  # expect STATUS WANTED-OUTPUT ARGS...
  local want_status=$1 want=$2
  shift 2
  local out status=0
  out=$(ZYVEL_SSH="$dir/ssh" ZYVEL_SERVICE_MANAGER=/nonexistent "$bin/zyvelctl" -H "root@127.0.0.1" "$@" 2>&1) || status=$?
  if [ "$status" != "$want_status" ] || [ "$out" != "$want" ]; then
    echo "zyvelctl -H root@127.0.0.1 $*: status $status, output:"; echo "$out"
    echo "wanted status $want_status, output:"; echo "$want"
    fail=1
  fi
}
expect 0 "$(printf 'sample.counter\nsample.echo\nsample.failing\nsample.mute\nsample.slow\nsample.wide')" status --names
expect 0 'Result: Parcel(i32 7, s16 "far")' call sample.echo 1 i32 7 s16 far
expect 0 "" wait sample.echo
# monitor: the far hosts call this process back over the session.
ZYVEL_SSH="$dir/ssh" "$bin/zyvelctl" -H root@127.0.0.1 monitor --count 2 sample.echo \
  >"$dir/monitor.out" 2>&1 &
monitor_pid=$!
for _ in $(seq 300); do grep -q '^-- monitoring' "$dir/monitor.out" && break; sleep 0.1; done
ZYVEL_SERVICE_MANAGER="$dir/service-manager" "$bin/olvet" call sample.echo 1 s16 seen >/dev/null
status=0
wait "$monitor_pid" || status=$?
if [ "$status" != 0 ] || [ "$(head -1 "$dir/monitor.out")" != "-- monitoring 1 service" ] ||
   ! grep -q ' sample.echo code=1(echo) status=OK .*s16 "seen"' "$dir/monitor.out"; then
  echo "zyvelctl -H root@127.0.0.1 monitor: status $status, output:"; cat "$dir/monitor.out"
  fail=1
fi
kill "$samples_pid" 2>/dev/null || true
exit "$fail"
