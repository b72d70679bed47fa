# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the completion tests: drives a bash completion the way bash does (COMP_WORDS split
# at the word breaks, COMP_CWORD, COMP_LINE and COMP_POINT set, the function called, COMPREPLY
# compared). Counts in `cases` and `failures`.
#   completion_load SCRIPT NAME    sources SCRIPT and checks that it registers _NAME for NAME
#   expect_reply TOOL LINE WANT [nospace]
#   completion_summary             the verdict, as the exit status

failures=0
cases=0
completion_name=
# Outside a real completion the builtin refuses to run; record what the function asks for.
nospace=
compopt() { [[ $* == "-o nospace" ]] && nospace=1; }

completion_load() {
  # shellcheck source=/dev/null
  source "$1" || exit 1
  completion_name=$2
  [[ $(complete -p "$2" 2>/dev/null) == "complete -F _$2 $2" ]] || {
    echo "FAIL: the script does not register _$2 for $2"
    exit 1
  }
}

# complete_line TOOL LINE: splits LINE as bash would (whitespace, and ":" or "=" as words of
# their own), with the cursor at its end, TOOL standing for the command's name.
complete_line() {
  local tool=$1 line=$2 rest token piece
  # The line is split into words here as bash does; none of them is a pattern.
  local -
  set -f
  COMP_WORDS=("$tool")
  rest=${line#"$completion_name"}
  for token in $rest; do
    while [[ -n $token ]]; do
      if [[ $token == [:=]* ]]; then
        piece=${token%%[!:=]*}
      else
        piece=${token%%[:=]*}
      fi
      COMP_WORDS+=("$piece")
      token=${token:${#piece}}
    done
  done
  # A space at the end of the line starts an empty word.
  [[ $line == *' ' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$tool$rest"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  nospace=
  "_$completion_name" "$completion_name" "${COMP_WORDS[COMP_CWORD]}" \
    "${COMP_WORDS[COMP_CWORD - 1]:-}"
}

# expect_reply TOOL LINE WANT [nospace]: WANT is the sorted replies joined by "|".
expect_reply() {
  local tool=$1 line=$2 want=$3 space=${4:-} got
  cases=$((cases + 1))
  complete_line "$tool" "$line"
  got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd '|')
  if [[ $got != "$want" ]]; then
    echo "FAIL [$line]: got [$got], want [$want]"
    failures=$((failures + 1))
  elif [[ $space == nospace && -z $nospace ]]; then
    echo "FAIL [$line]: the replies should not be followed by a space"
    failures=$((failures + 1))
  elif [[ $space != nospace && -n $nospace ]]; then
    echo "FAIL [$line]: asked for no space after [$got]"
    failures=$((failures + 1))
  fi
}

completion_summary() {
  if ((failures)); then
    echo "$failures of $cases cases failed"
    return 1
  fi
  echo "ok: $cases cases"
}
