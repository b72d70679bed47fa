# SPDX-License-Identifier: MIT
# bash completion for olvet                                    -*- shell-script -*-
#
# Completes the command words, service names (asked of the directory with `olvet list`), the
# codes of a call (from `zyvelctl describe`, when zyvelctl is on PATH), its argument words and
# the keys of an intent record. Stands alone: needs no helpers.

# bash splits words at COMP_WORDBREAKS (":" and "=" among them), so "action=x" or "a:b" arrive in
# pieces. Joins the pieces that touch in the line, up to the cursor. Sets _olvet_words,
# _olvet_cword and _olvet_piece: the end of the current word after its last word break, which is
# all that readline replaces with a reply.
_olvet_join_words() {
  local line=${COMP_LINE:0:COMP_POINT} pos=0 i word rest lead start
  _olvet_words=()
  _olvet_cword=-1
  for ((i = 0; i <= COMP_CWORD && i < ${#COMP_WORDS[@]}; i++)); do
    word=${COMP_WORDS[i]}
    rest=${line:pos}
    lead=${rest%%[![:space:]]*}
    start=$((pos + ${#lead}))
    # The cursor may stand inside the current word: only the part before it counts.
    ((i == COMP_CWORD)) && word=${line:start}
    if ((i > 0 && ${#lead} == 0 && _olvet_cword >= 0)); then
      _olvet_words[_olvet_cword]+=$word
    else
      _olvet_words+=("$word")
      _olvet_cword=$((${#_olvet_words[@]} - 1))
    fi
    pos=$((start + ${#word}))
  done
  local cur=${_olvet_words[_olvet_cword]} breaks=${COMP_WORDBREAKS-}
  # Quotes are word breaks too, but readline keeps an opening quote out of the word.
  breaks=${breaks//[\"\']/}
  for ((i = ${#cur} - 1; i >= 0; i--)); do
    [[ $breaks == *"${cur:i:1}"* ]] && break
  done
  _olvet_piece=${cur:i+1}
}

# The registered names, one a line, from "INDEX<tab>NAME: [DESCRIPTOR]" lines of `olvet list`.
_olvet_service_names() {
  local tool=$1 line name
  local -a run=("$tool" list)
  # A directory or service that never answers must not hang the shell.
  type -P timeout >/dev/null && run=(timeout 5 "$tool" list)
  while IFS= read -r line; do
    [[ $line == [0-9]*$'\t'* ]] || continue
    name=${line#*$'\t'}
    printf '%s\n' "${name%%': ['*}"
  done < <("${run[@]}" 2>/dev/null)
}

# The codes the service describes, one a line, from the "CODE<tab>..." lines of `zyvelctl
# describe`; none without zyvelctl, or for a service that does not describe itself.
_olvet_codes() {
  local name=$1 line
  type -P zyvelctl >/dev/null || return 0
  local -a run=(zyvelctl --timeout 3 describe "$name")
  type -P timeout >/dev/null && run=(timeout 5 "${run[@]}")
  while IFS= read -r line; do
    [[ $line == [0-9]*$'\t'* ]] && printf '%s\n' "${line%%$'\t'*}"
  done < <("${run[@]}" 2>/dev/null)
}

# Offers each candidate that begins with the current word, less what bash holds as separate
# words before the current piece, quoted for the shell when needed.
_olvet_offer() {
  local cur=${_olvet_words[_olvet_cword]} cut candidate rest
  cut=$((${#cur} - ${#_olvet_piece}))
  for candidate in "$@"; do
    [[ $candidate == "$cur"* ]] || continue
    rest=${candidate:cut}
    if [[ $rest == *[!A-Za-z0-9._+,@%/=-]* ]]; then
      printf -v rest '%q' "$rest"
    fi
    COMPREPLY+=("$rest")
  done
}

_olvet() {
  COMPREPLY=()
  local _olvet_words _olvet_cword _olvet_piece
  _olvet_join_words
  local -a words=("${_olvet_words[@]}")
  local cword=$_olvet_cword cur=${_olvet_words[_olvet_cword]}
  local c=1 dashdash=

  # Options come before the command word, and "--" ends them.
  while ((c < cword)) && [[ ${words[c]} == -?* ]]; do
    if [[ ${words[c]} == -- ]]; then
      dashdash=1
      ((c++))
      break
    fi
    ((c++))
  done

  if ((cword == c)); then
    if [[ -n $dashdash ]]; then
      _olvet_offer list check call
    else
      _olvet_offer list check call -h
    fi
    return 0
  fi

  local command=${words[c]}
  case $command in
    check | call)
      if ((cword == c + 1)); then
        local -a names=()
        local name
        while IFS= read -r name; do
          names+=("$name")
        done < <(_olvet_service_names "${COMP_WORDS[0]}")
        _olvet_offer "${names[@]}"
        return 0
      fi
      ;;
  esac
  if [[ $command == call ]] && ((cword == c + 2)); then
    local -a codes=()
    local code
    while IFS= read -r code; do
      codes+=("$code")
    done < <(_olvet_codes "${words[c + 1]}")
    _olvet_offer "${codes[@]}"
    return 0
  fi
  [[ $command == call ]] && ((cword > c + 2)) || return 0

  # Walk the argument words after the code to learn what the current word is.
  local j=$((c + 3))
  while ((j < cword)); do
    case ${words[j]} in
      i32 | s16)
        # The current word is this word's operand.
        ((j + 1 == cword)) && return 0
        ((j += 2))
        ;;
      intent)
        # The record takes every argument after it as a key.
        [[ $cur == *=* ]] && return 0
        _olvet_offer action= data= type= launchFlags= component= categories=
        ((${#COMPREPLY[@]})) && compopt -o nospace 2>/dev/null
        return 0
        ;;
      *) ((j++)) ;;
    esac
  done
  _olvet_offer i32 s16 null intent
  return 0
}

complete -F _olvet olvet
