# Bash completion for recdump and recpack. Installed once under each tool's
# name, so that whichever tool is completed first loads both.

# Files that match the pattern, and folders to look in; every file when no
# file matches, since a guide file or listing may have any name.
_recdump_recpack_files() {
  local pattern=$1 cur=$2
  compopt -o filenames 2> /dev/null
  mapfile -t COMPREPLY < <(compgen -f -X "!$pattern" -- "$cur")
  if ((${#COMPREPLY[@]})); then
    # A folder whose name matches is in the list already.
    mapfile -t -O ${#COMPREPLY[@]} COMPREPLY < <(compgen -d -X "$pattern" -- "$cur")
  else
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  fi
}

# True when word N of the command line can be an option: it starts with a
# dash and no "--" stands before it.
_recdump_recpack_option() {
  local n=$1 i
  [[ ${COMP_WORDS[n]} == -* ]] || return 1
  for ((i = 1; i < n; i++)); do
    [[ ${COMP_WORDS[i]} == -- ]] && return 1
  done
  return 0
}

# --schema takes the next word, a schema file of any name.
_recdump_recpack_schema() {
  [[ $1 == --schema ]] && _recdump_recpack_option $((COMP_CWORD - 1))
}

_recdump() {
  if _recdump_recpack_schema "$3"; then
    _recdump_recpack_files '*' "$2"
  elif _recdump_recpack_option "$COMP_CWORD"; then
    mapfile -t COMPREPLY < <(compgen -W '-c -v -f -h --help --version --line-buffered --json --no-progress --schema' -- "$2")
  else
    _recdump_recpack_files '*.guide' "$2"
  fi
}

_recpack() {
  # -o, alone or last in a group of short options, takes the next word.
  if [[ $3 =~ ^-[cvh]*o$ ]] && _recdump_recpack_option $((COMP_CWORD - 1)) || _recdump_recpack_schema "$3"; then
    _recdump_recpack_files '*' "$2"
  elif _recdump_recpack_option "$COMP_CWORD"; then
    mapfile -t COMPREPLY < <(compgen -W '-c -v -h -o --help --version --json --no-progress --schema' -- "$2")
  elif [[ " ${COMP_WORDS[*]:1:COMP_CWORD-1} " == *" --json "* ]]; then
    # JSON Lines, as recdump --json prints them.
    _recdump_recpack_files '*.jsonl' "$2"
  else
    _recdump_recpack_files '*.listing' "$2"
  fi
}

complete -F _recdump recdump
complete -F _recpack recpack
