# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the install tests: what kind of link a program has.

# link_kind FILE: "static" for a static position-independent program, "dynamic" for one the
# dynamic loader starts, "other" for anything else (a static program at a fixed address).
link_kind() {
  local headers
  headers=$(readelf -lh "$1" 2>/dev/null) || { echo other; return; }
  if grep -q 'Requesting program interpreter' <<<"$headers"; then
    echo dynamic
  elif grep -q 'Type: *DYN' <<<"$headers"; then
    echo static
  else
    echo other
  fi
}
