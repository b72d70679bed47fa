#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The binary interface of libzyvel.so is the list kept in platform/zyvel.symbols: its strong
# exported symbols, each with its version node, are exactly those of the list, so that adding,
# removing or changing one is an edit of the list made on purpose (docs/ABI.md). Every exported
# symbol has a ZYVEL_ node as its default version. Symbols of vague linkage (weak: inline
# vtables and typeinfo), which each program that uses them emits for itself and the optimiser
# may fold away, are not listed.
# usage: symbols_test.sh LIBRARY LIST [--update]
#   --update writes the library's symbols into LIST instead of comparing.
set -uo pipefail
library=$1
list=$2
update=${3:-}

if ! symbols=$(nm -D --defined-only "$library"); then
  echo "FAIL: nm cannot read $library"
  exit 1
fi
# nm -D: "VALUE TYPE NAME@@NODE"; each node is an absolute symbol of its own name as well.
exported=$(awk '$2 != "A" { print $3 }' <<<"$symbols")
# The list's lines: "NODE NAME".
strong=$(awk '$2 ~ /^[BDRT]$/ { print $3 }' <<<"$symbols" | sed 's/^\(.*\)@@\(.*\)$/\2 \1/' |
  LC_ALL=C sort)

if [[ $update == --update ]]; then
  {
    echo "# SPDX-License-Identifier: MIT"
    echo "# The strong symbols libzyvel.so exports, each after its version node, mangled, sorted."
    echo "# install.symbols (tests/install/symbols_test.sh) holds the library to it. After a change"
    echo "# of the interface made on purpose (docs/ABI.md), write it again from a build:"
    echo "#   bash tests/install/symbols_test.sh build/lib/libzyvel.so \\"
    echo "#     platform/zyvel.symbols --update"
    echo "$strong"
  } >"$list"
  echo "wrote $(wc -l <<<"$strong") symbols to $list"
  exit 0
fi

failures=0
unversioned=$(grep -v '@@ZYVEL_[0-9.]*$' <<<"$exported")
if [[ -n $unversioned ]]; then
  echo "FAIL: exported outside a version node:"
  c++filt <<<"$unversioned" | head -20
  failures=$((failures + 1))
fi
want=$(grep -v '^#' "$list")
if [[ $strong != "$want" ]]; then
  echo "FAIL: the exported symbols differ from ${list##*/} (- missing, + not listed):"
  diff <(echo "$want") <(echo "$strong") | grep '^[<>]' | sed 's/^</-/; s/^>/+/' |
    head -40 | while read -r sign node name; do echo "$sign $node $name  ($(c++filt <<<"$name"))"; done
  failures=$((failures + 1))
fi
if ((failures)); then
  exit 1
fi
echo "ok: libzyvel.so exports exactly the $(wc -l <<<"$want") symbols of ${list##*/}"
