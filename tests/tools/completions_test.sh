#!/bin/bash
# Test of the bash completions of tools/bash-completion: each file, loaded in
# bash, registers its program and completes an option; quelmark-plot's
# options are those of its --help, and it completes pictures and tables.
# (tests/tools/quelmark_batch_completion_test.sh tests quelmark-batch's at
# length.)
#
#   tests/tools/completions_test.sh [BUILD_FOLDER]     (default: build)
set -uo pipefail

suite=completions
root=$(cd -- "$(dirname -- "$0")/../.." && pwd -P)
build=$(cd -- "${1:-$root/build}" && pwd -P) || { echo "no build folder ${1:-$root/build}" >&2; exit 2; }
[[ -x $build/quelmark-plot ]] || { echo "build first (make)" >&2; exit 2; }
# shellcheck source=tests/tools/check_lib.sh
source "$root/tests/tools/check_lib.sh"
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
cd -- "$work" || exit 2

# complete_words PROGRAM WORD...: the words, one a line and sorted, that
# PROGRAM's completion file gives for the command line PROGRAM WORD... (the
# last word being completed), called as bash calls the function it
# registered.
complete_words() {
    # shellcheck disable=SC2016  # run by that bash
    bash -c '
        source "$1" || exit 1
        function=$(complete -p "$2" 2>/dev/null | sed -n "s/.* -F \([^ ]*\) .*/\1/p")
        [[ -n $function ]] || { echo "no completion registered for $2" >&2; exit 1; }
        shift
        COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=()
        "$function" 2>/dev/null
        printf "%s\n" "${COMPREPLY[@]}" | sed "/^\$/d" | LC_ALL=C sort' \
        bash "$root/tools/bash-completion/$1" "$@"
}
lines() { printf '%s\n' "$@"; }

# --- Every completion file: registered, and completes an option. -------------
files=("$root"/tools/bash-completion/*)
check "there are completion files (${#files[@]})" test "${#files[@]}" -ge 3
for file in "${files[@]}"; do
    program=${file##*/}
    got=$(complete_words "$program" --he)
    check "$program: --he completes to --help (got '$got')" test "$got" = --help
done

# --- quelmark: --help and --version as the first word alone. ----------------
check "quelmark: -- gives --help and --version" test "$(complete_words quelmark --)" = "$(lines --help --version)"
check "quelmark: nothing after the first word" test -z "$(complete_words quelmark -Wl,b --)"

# --- quelmark-plot. -------------------------------------------------------------
help_options=$("$build/quelmark-plot" --help | sed -n '/^Options:/,/^$/p' | sed -E -n 's/^  (-[^ ,]*(, -[^ ]*)?).*/\1/p' | sed 's/, /\n/' | LC_ALL=C sort)
completion_options=$(sed -n "s/^ *local options='\(.*\)'\$/\1/p" "$root/tools/bash-completion/quelmark-plot" |
    tr ' ' '\n' | LC_ALL=C sort)
check "quelmark-plot --help lists options" test -n "$help_options"
check "quelmark-plot: the completion's options are those of --help (--help: ${help_options//$'\n'/ }; completion: ${completion_options//$'\n'/ })" \
    test "$completion_options" = "$help_options"
mkdir "old pictures" tables
touch "a table.txt" a.svg a.PNG a.pdf
check "quelmark-plot: - gives its options" test "$(complete_words quelmark-plot -)" = "$(lines -- --help --version -V -h -o)"
check "quelmark-plot: -o gives folders and .svg and .png files, blanks kept" \
    test "$(complete_words quelmark-plot table.txt -o "")" = "$(lines a.PNG a.svg "old pictures" tables)"
check "quelmark-plot: a table word gives files and folders, blanks kept" \
    test "$(complete_words quelmark-plot "a ")" = "a table.txt"
touch -- -dash.txt
check "quelmark-plot: after --, files that start with a dash" \
    test "$(complete_words quelmark-plot -- -)" = "-dash.txt"
finish
