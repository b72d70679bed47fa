#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The machine's directory as its installed system unit runs it: the installed unit's command,
# as an unprivileged user (nobody), with the socket made and handed over by another process as
# the service manager does it (the test's launcher, activate), told ready through NOTIFY_SOCKET.
# Then it lists, calls, shows the status with the host's command (read from /proc) and monitors a
# host's calls, which the host allows only when it sees that the directory is the one answering
# at the socket. Needs root to become nobody, and is skipped otherwise.
# usage: activation_test.sh CMAKE BUILD_DIR ACTIVATE
set -uo pipefail
cmake=$1
build=$2
activate=$3

if [[ $(id -u) != 0 ]]; then
  echo "skipped: only root may start the directory as another user"
  exit 77
fi
uid=$(id -u nobody 2>/dev/null) && gid=$(id -g nobody 2>/dev/null) || {
  echo "skipped: there is no user nobody"
  exit 77
}

work=$(mktemp -d) || exit 1
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
# Everyone may look into it, as into /run: the build folder may be private to its owner.
chmod 0755 "$work"
prefix=$work/prefix
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# Waits up to a minute for `pattern` in `file`; false, with the file shown, when it never comes.
wait_for() {
  local file=$1 pattern=$2
  for ((i = 0; i < 6000; i++)); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.01
  done
  echo "--- $file:"
  cat "$file"
  return 1
}

if ! "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "FAIL: cmake --install"
  exit 1
fi
command=$(sed -n 's/^ExecStart=//p' "$prefix/lib/systemd/system/zyvel-directoryd.service")
program=${command%%\" *}
program=${program#\"}
program=${program%\"}
# The rest of the line, with the runtime folder the service manager would make for the unit.
arguments=${command#\"$program\"}
if [[ ! -x $program ]]; then
  echo "FAIL: the unit's command [$program] is not the installed program"
  exit 1
fi

# The socket's folder as the tmpfiles entry makes it: root's, open to be searched.
mkdir -m 0755 "$work/run"
socket=$work/run/service-manager
export ZYVEL_SERVICE_MANAGER=$socket
# The unit's runtime folder, the user's only, as the service manager makes it.
mkdir -m 0700 "$work/runtime"
chown "$uid:$gid" "$work/runtime"
arguments=${arguments//'${RUNTIME_DIRECTORY}'/$work/runtime}
read -r -a arguments <<<"$arguments"
"$activate" "$socket" 0666 "$uid" "$gid" "$work/notify" -- "$program" "${arguments[@]}" \
  >"$work/activate.out" 2>"$work/directory.log" &
pids+=($!)
wait_for "$work/activate.out" '^ready$' || { cat "$work/directory.log"; exit 1; }

"$prefix/libexec/zyvel/zyvel-samples" --ready-fd 9 9>"$work/host.ready" 2>"$work/host.log" &
pids+=($!)
wait_for "$work/host.ready" . || { cat "$work/host.log" "$work/directory.log"; exit 1; }

listed=$(timeout 60 "$prefix/bin/olvet" list 2>&1)
grep -q $'\tsample\\.echo: ' <<<"$listed" || fail "olvet list shows [$listed]"
called=$(timeout 60 "$prefix/bin/olvet" call sample.echo 1 i32 7 2>&1) ||
  fail "olvet call sample.echo says [$called]"
status=$(timeout 60 "$prefix/bin/zyvelctl" status --full sample.echo 2>&1)
grep -q "zyvel-samples" <<<"$status" ||
  fail "zyvelctl status does not show the host's command: [$status]"

timeout 60 "$prefix/bin/zyvelctl" monitor --count 1 sample.echo >"$work/monitor.out" 2>&1 &
monitor=$!
pids+=($monitor)
if wait_for "$work/monitor.out" '^-- monitoring'; then
  if grep -q '^-- monitoring 1 service$' "$work/monitor.out"; then
    timeout 60 "$prefix/bin/olvet" call sample.echo 1 i32 8 >/dev/null 2>&1
    wait "$monitor" || fail "zyvelctl monitor ended with status $?"
    grep -q 'sample\.echo' <(tail -n +2 "$work/monitor.out") ||
      fail "zyvelctl monitor saw no call: [$(cat "$work/monitor.out")]"
  else
    fail "the directory under socket activation may not monitor: $(head -1 "$work/monitor.out")"
  fi
else
  fail "zyvelctl monitor did not attach"
fi

# What it registered is kept in the runtime folder, for a directory started again.
[[ -s $work/runtime/registrations ]] ||
  fail "no registrations kept in the runtime folder: [$(ls -l "$work/runtime")]"

if ((failures)); then
  echo "--- the directory's log:"
  cat "$work/directory.log"
  echo "$failures checks failed"
  exit 1
fi
echo "ok: the installed unit's command under socket activation, as nobody"
