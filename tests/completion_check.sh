#!/usr/bin/env bash
# Loads the bash completion into a bash without any start-up files and
# completes command lines in a folder of known files, setting the variables
# that bash sets on a TAB and calling the function that "complete -p" names.
set -euo pipefail
script=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

mkdir sub empty old.guide
touch a.guide b.guide 'my file.guide' 'star*.guide' starry.guide -- -odd.guide notes.txt x.listing x.out \
  sub/c.guide sub/d.listing sub/e.bin sub/f.jsonl
failures=0

registered=$(bash --norc --noprofile -c 'source "$1" && complete -p recdump recpack' - "$script")
expected=$'complete -F _recdump recdump\ncomplete -F _recpack recpack'
if [[ $registered != "$expected" ]]; then
  printf 'complete -p gives:\n%s\nexpected:\n%s\n' "$registered" "$expected" >&2
  failures=1
fi

# Prints the candidates for a command line, one a line, sorted; the cursor
# is at the end of the line, so a line that ends in a blank completes an
# empty word.
candidates() {
  bash --norc --noprofile -c '
    source "$1"
    line=$2
    read -ra COMP_WORDS <<< "$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    registration=$(complete -p "${COMP_WORDS[0]}")
    function=${registration#*-F }
    function=${function%% *}
    "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort' - "$script" "$1"
}

# Command line, then its candidates separated by "|".
cases=(
  'recdump -=--help|--json|--line-buffered|--no-progress|--schema|--version|-c|-f|-h|-v'
  'recdump --=--help|--json|--line-buffered|--no-progress|--schema|--version'
  'recdump --schema x=x.listing|x.out'
  'recpack --schema no=notes.txt'
  'recdump --v=--version'
  'recdump --l=--line-buffered'
  'recdump =-odd.guide|a.guide|b.guide|empty|my file.guide|old.guide|star*.guide|starry.guide|sub'
  'recdump -v -f =-odd.guide|a.guide|b.guide|empty|my file.guide|old.guide|star*.guide|starry.guide|sub'
  'recdump my=my file.guide'
  'recdump star=star*.guide|starry.guide'
  'recdump sub/=sub/c.guide'
  'recdump no=notes.txt'
  'recdump x=x.listing|x.out'
  'recdump o=old.guide'
  'recdump -- -=-odd.guide'
  'recpack -=--help|--json|--no-progress|--schema|--version|-c|-h|-o|-v'
  'recpack --json sub/=sub/f.jsonl'
  'recpack --json -o x=x.listing|x.out'
  'recpack =empty|old.guide|sub|x.listing'
  'recpack x=x.listing'
  'recpack sub/=sub/d.listing'
  'recpack a=a.guide'
  'recpack -o x=x.listing|x.out'
  'recpack -vo x=x.listing|x.out'
  'recpack -co x=x.listing|x.out'
  'recpack -ov x=x.listing'
  'recpack -o -v x=x.listing'
  'recpack -- -o x=x.listing'
  'recpack -o =-odd.guide|a.guide|b.guide|empty|my file.guide|notes.txt|old.guide|star*.guide|starry.guide|sub|x.listing|x.out'
)
for case in "${cases[@]}"; do
  line=${case%%=*}
  expected=${case#*=}
  actual=$(candidates "$line" | paste -sd '|')
  if [[ $actual != "$expected" ]]; then
    printf '"%s": got %s, expected %s\n' "$line" "$actual" "$expected" >&2
    failures=1
  fi
done
exit "$failures"
