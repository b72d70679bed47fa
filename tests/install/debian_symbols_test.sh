#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian symbols file names every symbol the library exports (platform/zyvel.symbols), with
# an upstream version and no Debian revision: a symbol added to the library without it would
# have the package build give it the build's own version, which lintian refuses.
set -euo pipefail
exported=$1
debian=$2
failures=0
while read -r node symbol; do
  [[ $node == \#* || -z $node ]] && continue
  line=$(grep -F " $symbol@$node " "$debian" || true)
  if [[ -z $line ]]; then
    echo "FAIL: $symbol@$node is not in $(basename "$debian")"
    failures=$((failures + 1))
  elif [[ ! $line =~ \ [0-9]+(\.[0-9]+)*$ ]]; then
    echo "FAIL: $symbol@$node has no plain upstream version: [$line]"
    failures=$((failures + 1))
  fi
done <"$exported"
((failures == 0)) || { echo "$failures symbols missing or misversioned"; exit 1; }
echo "ok: every exported symbol is in the Debian symbols file"
