#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The zsh completions parse (zsh -n), each names its program on its #compdef line, and each loads
# as the function compinit would make of it. Skipped (77) without zsh.
# usage: zsh_completion_test.sh COMPLETION_FOLDER
set -uo pipefail
folder=$1
if ! command -v zsh >/dev/null; then
  echo "skipped: no zsh"
  exit 77
fi
failures=0
for program in zyvelctl olvet zyvel-session; do
  file=$folder/_$program
  if ! zsh -n "$file"; then
    echo "FAIL: $file does not parse"
    failures=$((failures + 1))
  elif [[ $(head -1 "$file") != "#compdef $program" ]]; then
    echo "FAIL: $file does not begin with #compdef $program"
    failures=$((failures + 1))
  elif ! zsh -fc "fpath=(${folder@Q} \$fpath); autoload -Uz _$program; autoload +X _$program" \
    >/dev/null; then
    echo "FAIL: $file does not load as a function"
    failures=$((failures + 1))
  fi
done
((failures)) && exit 1
echo "ok: 3 completions"
