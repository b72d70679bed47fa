# SPDX-License-Identifier: MIT
# bash completion for zyvel-session                             -*- shell-script -*-
#
# Completes the session's options before COMMAND (nothing after --bulk and --wait, a command after
# --service), then COMMAND's name, and from there the words of COMMAND as its own completion
# would, when one is loaded (zyvelctl's and olvet's, say: they ask the directory of the shell
# around, the session's not being there yet); file names otherwise. Stands alone: needs no
# helpers.

# Offers each candidate that begins with the current word.
_zyvel_session_offer() {
  local cur=$1 candidate
  shift
  for candidate in "$@"; do
    [[ $candidate == "$cur"* ]] && COMPREPLY+=("$candidate")
  done
}

# Hands the words from COMP_WORDS[$1] on to the completion of the command there, as if the line
# began with it: COMP_WORDS, COMP_CWORD, COMP_LINE and COMP_POINT are cut to start at it.
_zyvel_session_command() {
  local first=$1 i pos=0 rest lead spec
  local line=${COMP_LINE:0:COMP_POINT}
  # Where the command's word starts in the line: past each word before it and its spaces.
  for ((i = 0; i < first; i++)); do
    rest=${line:pos}
    lead=${rest%%[![:space:]]*}
    pos=$((pos + ${#lead} + ${#COMP_WORDS[i]}))
  done
  rest=${line:pos}
  lead=${rest%%[![:space:]]*}
  pos=$((pos + ${#lead}))
  local command=${COMP_WORDS[first]}
  spec=$(complete -p "$command" 2>/dev/null)
  if [[ $spec == *" -F "* ]]; then
    local function=${spec#* -F }
    function=${function%% *}
    local -a words=("${COMP_WORDS[@]:first}")
    local cword=$((COMP_CWORD - first))
    COMP_WORDS=("${words[@]}")
    COMP_CWORD=$cword
    COMP_LINE=${line:pos}
    COMP_POINT=${#COMP_LINE}
    "$function" "$command" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    return 0
  fi
  local file
  while IFS= read -r file; do
    COMPREPLY+=("$file")
  done < <(compgen -f -- "${COMP_WORDS[COMP_CWORD]}")
}

_zyvel-session() {
  COMPREPLY=()
  local cur=${COMP_WORDS[COMP_CWORD]} c=1
  # The session's options, each value its own word; the first other word is COMMAND.
  while ((c < COMP_CWORD)); do
    case ${COMP_WORDS[c]} in
      --) ((c++)); break ;;
      --bulk | --service | --wait) ((c += 2)) ;;
      -*) ((c++)) ;;
      *) break ;;
    esac
  done
  if ((c > COMP_CWORD)); then
    # The value of the option before.
    if [[ ${COMP_WORDS[COMP_CWORD - 1]} == --service ]]; then
      local name
      while IFS= read -r name; do
        COMPREPLY+=("$name")
      done < <(compgen -c -- "$cur")
    fi
    return 0
  fi
  if ((c == COMP_CWORD)); then
    if [[ $cur == -* && ${COMP_WORDS[c - 1]} != -- ]]; then
      _zyvel_session_offer "$cur" --bare --bulk --kinds --service --wait --verbose --help -h --version --
    else
      local name
      while IFS= read -r name; do
        COMPREPLY+=("$name")
      done < <(compgen -c -- "$cur" | LC_ALL=C sort -u)
    fi
    return 0
  fi
  _zyvel_session_command "$c"
  return 0
}

complete -F _zyvel-session zyvel-session
