#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The zsh completions parse (zsh -n), each names its program on its #compdef line, and each loads
# as the function compinit would make of it. Skipped (77) without zsh. And zyvelctl's offers the
# options of its verbs (call --oneway, wait --gone), its completion system stood in for by
# functions that write down what they are handed.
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

# offered VERB PREFIX: what zyvelctl's completion hands the completion system for
# "zyvelctl VERB PREFIX", one word a line. The top level's _arguments takes the verb off the
# words, as its '*::' does.
offered() {
  zsh -fc "
    fpath=(${folder@Q} \$fpath)
    autoload -Uz _zyvelctl
    _arguments() {
      print -rl -- \"\$@\"
      [[ \${@[-1]} == *'->verb' ]] && { state=verb; shift words; (( CURRENT-- )); }
      return 0
    }
    compadd() { print -rl -- \"\$@\"; }
    _message() { :; }
    _call_program() { :; }
    words=(zyvelctl ${1@Q} ${2@Q}); CURRENT=3; PREFIX=${2@Q}; curcontext=:
    _zyvelctl
  " 2>&1
}
for want in 'call - --oneway' 'wait - --gone\['; do
  read -r verb prefix option <<<"$want"
  if ! offered "$verb" "$prefix" | grep -q -- "^$option"; then
    echo "FAIL: zyvelctl $verb $prefix does not offer ${option%\\[}"
    failures=$((failures + 1))
  fi
done
((failures)) && exit 1
echo "ok: 3 completions, zyvelctl's options of call and wait"
