# SPDX-License-Identifier: MIT
# bash completion for zyvelctl                                 -*- shell-script -*-
#
# Completes the verbs and options (-h and --help after every verb, --gone of wait and --oneway of
# call among them, a verb after help, the forms of --json=), service names (asked of the directory with `zyvelctl status --names`, of the one
# that --system, --user or --address on the line chooses), a socket's path after --address, the
# codes of a call (from `zyvelctl describe`), its argument words (true and false after bool, a
# file after fd) or --json-args, and the keys of an intent record. Stands alone: needs no helpers.

# bash splits words at COMP_WORDBREAKS (":" and "=" among them), so "action=x" or "a:b" arrive in
# pieces. Joins the pieces that touch in the line, up to the cursor. Sets _zyvelctl_words,
# _zyvelctl_cword and _zyvelctl_piece: the end of the current word after its last word break,
# which is all that readline replaces with a reply.
_zyvelctl_join_words() {
  local line=${COMP_LINE:0:COMP_POINT} pos=0 i word rest lead start
  _zyvelctl_words=()
  _zyvelctl_cword=-1
  for ((i = 0; i <= COMP_CWORD && i < ${#COMP_WORDS[@]}; i++)); do
    word=${COMP_WORDS[i]}
    rest=${line:pos}
    lead=${rest%%[![:space:]]*}
    start=$((pos + ${#lead}))
    # The cursor may stand inside the current word: only the part before it counts.
    ((i == COMP_CWORD)) && word=${line:start}
    if ((i > 0 && ${#lead} == 0 && _zyvelctl_cword >= 0)); then
      _zyvelctl_words[_zyvelctl_cword]+=$word
    else
      _zyvelctl_words+=("$word")
      _zyvelctl_cword=$((${#_zyvelctl_words[@]} - 1))
    fi
    pos=$((start + ${#word}))
  done
  local cur=${_zyvelctl_words[_zyvelctl_cword]} breaks=${COMP_WORDBREAKS-}
  # Quotes are word breaks too, but readline keeps an opening quote out of the word.
  breaks=${breaks//[\"\']/}
  for ((i = ${#cur} - 1; i >= 0; i--)); do
    [[ $breaks == *"${cur:i:1}"* ]] && break
  done
  _zyvelctl_piece=${cur:i+1}
}

# Runs zyvelctl with the words given, bounded in time: a directory or service that never answers
# must not hang the shell. Asks the directory the line chooses (_zyvelctl_directory).
_zyvelctl_ask() {
  local tool=$1
  shift
  if type -P timeout >/dev/null; then
    timeout 5 "$tool" "${_zyvelctl_directory[@]}" --timeout 3 "$@" 2>/dev/null
  else
    "$tool" "${_zyvelctl_directory[@]}" --timeout 3 "$@" 2>/dev/null
  fi
}

# The registered names, one a line.
_zyvelctl_service_names() {
  _zyvelctl_ask "$1" status --names
}

# The codes and the names of the calls the service describes, one a line, from its
# "CODE<tab>NAME ..." lines.
_zyvelctl_codes() {
  local tool=$1 name=$2 line code rest
  while IFS= read -r line; do
    [[ $line == [0-9]*$'\t'* ]] || continue
    code=${line%%$'\t'*}
    rest=${line#*$'\t'}
    printf '%s\n%s\n' "$code" "${rest%% *}"
  done < <(_zyvelctl_ask "$tool" describe "$name")
}

# Offers each candidate that begins with the current word, less what bash holds as separate
# words before the current piece, quoted for the shell when needed.
_zyvelctl_offer() {
  local cur=${_zyvelctl_words[_zyvelctl_cword]} cut candidate rest
  cut=$((${#cur} - ${#_zyvelctl_piece}))
  for candidate in "$@"; do
    [[ $candidate == "$cur"* ]] || continue
    rest=${candidate:cut}
    if [[ $rest == *[!A-Za-z0-9._+,@%/=-]* ]]; then
      printf -v rest '%q' "$rest"
    fi
    COMPREPLY+=("$rest")
  done
}

_zyvelctl_offer_names() {
  local -a names=()
  local name
  while IFS= read -r name; do
    names+=("$name")
  done < <(_zyvelctl_service_names "$1")
  _zyvelctl_offer "${names[@]}"
}

_zyvelctl() {
  COMPREPLY=()
  local _zyvelctl_words _zyvelctl_cword _zyvelctl_piece
  _zyvelctl_join_words
  local -a words=("${_zyvelctl_words[@]}")
  local cword=$_zyvelctl_cword cur=${_zyvelctl_words[_zyvelctl_cword]}
  local tool=${COMP_WORDS[0]} c=1
  local -a _zyvelctl_directory=() _zyvelctl_host=()
  # The JSON forms, wherever --json stands.
  if [[ $cur == --json=* ]]; then
    _zyvelctl_offer --json=short --json=pretty
    return 0
  fi

  # Options before the verb; --timeout, --address and -H take the next word. The directory chosen
  # (on the host -H names) is the one asked for names and codes.
  while ((c < cword)) && [[ ${words[c]} == -* ]]; do
    case ${words[c]} in
      --) ((c++)); break ;;
      --timeout) ((c++)) ;;
      --system | --user | --address=*) _zyvelctl_directory=("${words[c]}") ;;
      --address)
        ((c + 1 < cword)) && _zyvelctl_directory=(--address "${words[c + 1]}")
        ((c++))
        ;;
      --host=*) _zyvelctl_host=("${words[c]}") ;;
      -H | --host)
        ((c + 1 < cword)) && _zyvelctl_host=(-H "${words[c + 1]}")
        ((c++))
        ;;
    esac
    ((c++))
  done
  _zyvelctl_directory=("${_zyvelctl_host[@]}" "${_zyvelctl_directory[@]}")
  if ((c > cword)); then
    # The word after -H: a host this user's ssh knows of.
    if [[ ${words[cword - 1]} == -H || ${words[cword - 1]} == --host ]]; then
      local host
      while IFS= read -r host; do
        _zyvelctl_offer "$host"
      done < <(compgen -A hostname -- "$cur")
    fi
    # The word after --address: a socket's path.
    if [[ ${words[cword - 1]} == --address ]]; then
      local path
      while IFS= read -r path; do
        _zyvelctl_offer "$path"
      done < <(compgen -f -- "$cur")
    fi
    return 0
  fi
  if ((cword == c)); then
    if [[ $cur == -* ]]; then
      _zyvelctl_offer --json --timeout --system --user --address --host --help --version
    else
      _zyvelctl_offer status wait describe call monitor help
    fi
    return 0
  fi

  local verb=${words[c]} prev=${words[cword - 1]}
  [[ $prev == --timeout || $prev == --count ]] && return 0
  case $verb in
    status | wait | describe | monitor)
      if [[ $cur == -* ]]; then
        case $verb in
          status) _zyvelctl_offer --names --full --json --timeout --help -h ;;
          monitor) _zyvelctl_offer --directory --count --json --timeout --help -h ;;
          wait) _zyvelctl_offer --gone --json --timeout --help -h ;;
          *) _zyvelctl_offer --json --timeout --help -h ;;
        esac
        return 0
      fi
      # describe and wait --gone take one name; the others as many as are given.
      local j named=0 one=0
      [[ $verb == describe ]] && one=1
      for ((j = c + 1; j < cword; j++)); do
        case ${words[j]} in
          --timeout) ((j++)) ;;
          --gone) [[ $verb == wait ]] && one=1 ;;
          -*) ;;
          *) named=1 ;;
        esac
      done
      ((one && named)) && return 0
      _zyvelctl_offer_names "$tool"
      return 0
      ;;
    call) ;;
    help)
      # One verb, and nothing after it.
      ((cword == c + 1)) && _zyvelctl_offer status wait describe call monitor help
      return 0
      ;;
    *) return 0 ;;
  esac

  # call [OPTIONS] NAME CODE ARGUMENT...
  local n=$((c + 1))
  while ((n < cword)) && [[ ${words[n]} == -* ]]; do
    [[ ${words[n]} == -- ]] && { ((n++)); break; }
    [[ ${words[n]} == --timeout ]] && ((n++))
    ((n++))
  done
  if ((cword == n)); then
    if [[ $cur == -* ]]; then
      _zyvelctl_offer --oneway --json --timeout --no-check --help -h
    else
      _zyvelctl_offer_names "$tool"
    fi
    return 0
  fi
  if ((cword == n + 1)); then
    local -a codes=()
    local code
    while IFS= read -r code; do
      codes+=("$code")
    done < <(_zyvelctl_codes "$tool" "${words[n]}")
    _zyvelctl_offer "${codes[@]}"
    return 0
  fi

  # The arguments as one JSON text instead of words: nothing to offer in it, nor after it.
  if ((cword == n + 2)) && [[ $cur == -* ]]; then
    _zyvelctl_offer --json-args
    return 0
  fi
  [[ ${words[n + 2]} == --json-args* ]] && return 0

  # Walk the argument words after the code to learn what the current word is.
  local j=$((n + 2))
  while ((j < cword)); do
    case ${words[j]} in
      i32 | s16 | i64 | f64 | bytes)
        ((j + 1 == cword)) && return 0
        ((j += 2))
        ;;
      bool)
        ((j + 1 == cword)) && { _zyvelctl_offer true false; return 0; }
        ((j += 2))
        ;;
      fd)
        if ((j + 1 == cword)); then
          local -a files=()
          local file
          while IFS= read -r file; do
            files+=("$file")
          done < <(compgen -f -- "$cur")
          _zyvelctl_offer "${files[@]}"
          return 0
        fi
        ((j += 2))
        ;;
      intent)
        # The record takes every argument after it as a key.
        [[ $cur == *=* ]] && return 0
        _zyvelctl_offer action= data= type= launchFlags= component= categories=
        ((${#COMPREPLY[@]})) && compopt -o nospace 2>/dev/null
        return 0
        ;;
      *) ((j++)) ;;
    esac
  done
  _zyvelctl_offer i32 i64 s16 bool f64 bytes fd null intent
  return 0
}

complete -F _zyvelctl zyvelctl
