#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Where the units and snippets go, from scratch configures of the source: for systemd's own
# prefix, what `pkg-config systemd` says (the prefix's lib/... without it); for any other prefix,
# a folder within it; and a folder the builder gives wins, relative or absolute. (The staged
# install test installs into folders given.)
# usage: unit_dirs_test.sh CMAKE SOURCE_DIR GENERATOR CXX
set -uo pipefail
cmake=$1
source_dir=$2
generator=$3
cxx=$4

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# configure NAME ENTRY...: a scratch configure; fails with its log shown.
configure() {
  local dir=$work/$1
  shift
  if ! "$cmake" -S "$source_dir" -B "$dir" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
    -DZYVEL_TESTS=OFF -DZYVEL_BENCH=OFF "$@" >"$dir.log" 2>&1; then
    tail -20 "$dir.log"
    return 1
  fi
}
# cached NAME ENTRY: the value of a cache entry of that configure.
cached() { sed -n "s/^$2:[A-Z]*=//p" "$work/$1/CMakeCache.txt"; }

# Each folder: its cache entry, pkg-config's variable, the fallback.
dirs=(
  "ZYVEL_SYSTEMD_UNIT_DIR systemdsystemunitdir lib/systemd/system"
  "ZYVEL_SYSTEMD_USER_UNIT_DIR systemduserunitdir lib/systemd/user"
  "ZYVEL_TMPFILES_DIR tmpfilesdir lib/tmpfiles.d"
  "ZYVEL_SYSUSERS_DIR sysusersdir lib/sysusers.d"
)

systemd_prefix=$(pkg-config --variable=prefix systemd 2>/dev/null) || systemd_prefix=
if [[ -n $systemd_prefix ]]; then
  if configure systemd -DCMAKE_INSTALL_PREFIX="$systemd_prefix"; then
    for dir in "${dirs[@]}"; do
      read -r entry variable _ <<<"$dir"
      want=$(pkg-config --variable="$variable" systemd)
      # Within the prefix it is kept relative to it, as the library's folders are.
      [[ $want == "$systemd_prefix"/* ]] && want=${want#"$systemd_prefix"/}
      got=$(cached systemd "$entry")
      [[ $got == "$want" ]] || fail "$entry is [$got] for $systemd_prefix, pkg-config says [$want]"
    done
  else
    fail "configure for $systemd_prefix"
  fi
else
  echo "pkg-config knows no systemd (Debian: pkg-config systemd-dev or systemd): the fallbacks only"
fi

# Another prefix: a folder within it, from pkg-config with our prefix or the fallback.
if configure private -DCMAKE_INSTALL_PREFIX="$work/private"; then
  for dir in "${dirs[@]}"; do
    read -r entry _ fallback <<<"$dir"
    got=$(cached private "$entry")
    if [[ -z $systemd_prefix ]]; then
      [[ $got == "$fallback" ]] || fail "$entry is [$got] without pkg-config, not $fallback"
    elif [[ -z $got || $got == /* || $got == ../* ]]; then
      fail "$entry is [$got] for a private prefix, not a folder within it"
    fi
  done
else
  fail "configure for a private prefix"
fi

# Given: kept as given, and what the install script writes to.
if configure given -DCMAKE_INSTALL_PREFIX="$work/given" -DZYVEL_SYSTEMD_UNIT_DIR=units/system \
  -DZYVEL_TMPFILES_DIR="$work/elsewhere/tmpfiles"; then
  [[ $(cached given ZYVEL_SYSTEMD_UNIT_DIR) == units/system ]] ||
    fail "a relative ZYVEL_SYSTEMD_UNIT_DIR became [$(cached given ZYVEL_SYSTEMD_UNIT_DIR)]"
  [[ $(cached given ZYVEL_TMPFILES_DIR) == "$work/elsewhere/tmpfiles" ]] ||
    fail "an absolute ZYVEL_TMPFILES_DIR became [$(cached given ZYVEL_TMPFILES_DIR)]"
  script=$(cat "$work/given/cmake_install.cmake")
  [[ $script == *'units/system" TYPE FILE FILES "'*/zyvel-directoryd.socket* ]] ||
    fail "the socket unit is not installed to units/system"
  [[ $script == *'units/system/zyvel-directoryd.service'* ]] ||
    fail "the service unit is not written to units/system"
  [[ $script == *"$work/elsewhere/tmpfiles\" TYPE FILE FILES \""*/zyvel.conf* ]] ||
    fail "the tmpfiles snippet is not installed to $work/elsewhere/tmpfiles"
else
  fail "configure with given folders"
fi

if ((failures)); then
  echo "$failures checks failed"
  exit 1
fi
echo "ok: the units and snippets go where systemd looks, or where they are sent"
