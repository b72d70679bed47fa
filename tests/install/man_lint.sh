#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every manual page, as the build made it from its template, formats without a single warning.
# usage: man_lint.sh VERSION RELEASE_DATE PAGE...
set -uo pipefail
version=$1
date=$2
shift 2

if ! command -v groff >/dev/null; then
  echo "skipped: groff is not installed (Debian package groff-base)"
  exit 77
fi

pages=("$@")
((${#pages[@]})) || { echo "no manual pages given"; exit 1; }
failed=0
for page in "${pages[@]}"; do
  # -ww: every warning; -z: format, print nothing. Any message is a fault.
  messages=$(groff -man -ww -z "$page" 2>&1)
  # Formatting for a terminal also warns about characters that device lacks.
  rendered=$(groff -man -Tutf8 -ww "$page" 2>&1 >/dev/null)
  if [[ -n $messages || -n $rendered ]]; then
    echo "FAIL ${page##*/}:"
    printf '%s\n' "$messages" "$rendered"
    failed=1
  fi
  # And as a reader sees it, through man with every warning on, where man is at hand.
  if command -v man >/dev/null; then
    shown=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    if [[ -n $shown ]]; then
      echo "FAIL ${page##*/} (man -l):"
      printf '%s\n' "$shown"
      failed=1
    fi
  fi
  # Examples in no-fill blocks are not folded: they must fit an 80-column terminal.
  width=$(groff -man -Tutf8 -rLL=78n -P-cbou "$page" 2>/dev/null | LC_ALL=C.UTF-8 wc -L)
  if ((width > 80)); then
    echo "FAIL ${page##*/}: a line $width columns wide at 80"
    failed=1
  fi
  # The page names itself in .TH as it is installed, NAME SECTION, then the release it documents.
  base=${page##*/}
  read -r _ th_name th_section _ < <(grep -m1 '^\.TH ' "$page")
  th_name=${th_name//\\-/-}
  if [[ ${th_name,,}.$th_section != "$base" ]]; then
    echo "FAIL $base: its .TH line names ${th_name,,}($th_section)"
    failed=1
  fi
  if ! grep -Eq "^\.TH [^ ]+ [1-8] \"$date\" \"zyvel $version\"( |$)" "$page"; then
    echo "FAIL $base: its .TH line does not say \"$date\" \"zyvel $version\""
    failed=1
  fi
  if grep -n '@[A-Za-z_]*@' "$page"; then
    echo "FAIL $base: a template placeholder was left in"
    failed=1
  fi
done
((failed)) || echo "ok: ${#pages[@]} pages"
exit $failed
