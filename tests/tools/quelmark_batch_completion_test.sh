#!/bin/bash
# Test of quelmark-batch's bash completion (tools/bash-completion/quelmark-batch):
# its options are exactly those of the built `quelmark-batch --help`, with
# a value where --help shows one, and it completes options, folders, files
# with blanks, option=value words, hosts and the words after "--".
#
#   tests/tools/quelmark_batch_completion_test.sh [BUILD_FOLDER]     (default: build)
set -uo pipefail

suite='quelmark-batch completion'
root=$(cd -- "$(dirname -- "$0")/../.." && pwd -P)
build=$(cd -- "${1:-$root/build}" && pwd -P) || { echo "no build folder ${1:-$root/build}" >&2; exit 2; }
completion=$root/tools/bash-completion/quelmark-batch
[[ -x $build/quelmark-batch ]] || { echo "build quelmark-batch first" >&2; exit 2; }
# shellcheck source=tests/tools/check_lib.sh
source "$root/tests/tools/check_lib.sh"
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

# --- The options against --help. ----------------------------------------------
# --help lists each option as "  -o DIR", "  --bar, --no-bar", "  -h, --help":
# NAME VALUE words. The completion's lists: valued='...' and plain='...'.
help_options() {   # help_options valued|plain
    "$build/quelmark-batch" --help | sed -n '/^Options:/,/^[^ ]/p' | grep -E '^  -' |
        sed -E 's/^  //; s/  .*//' | tr ',' '\n' | sed -E 's/^ +//' |
        while read -r name value; do
            if [[ -n $value ]]; then [[ $1 == valued ]] && echo "$name"; else [[ $1 == plain ]] && echo "$name"; fi
        done | sort
}
completion_options() {   # completion_options valued|plain
    sed -n "s/^ *local $1='\\(.*\\)'\$/\\1/p" "$completion" | tr ' ' '\n' | sed '/^$/d' | sort
}
for kind in valued plain; do
    expected=$(help_options "$kind")
    got=$(completion_options "$kind")
    check "--help lists options of this kind ($kind)" test -n "$expected"
    check "the completion's $kind options are those of --help (--help: ${expected//$'\n'/ }; completion: ${got//$'\n'/ })" \
        test "$got" = "$expected"
done

# --- What it completes. -------------------------------------------------------
cd -- "$work" || exit 2
mkdir "dir one" dtwo
touch d.bin "x y.bin" -- "-dash.bin"
# complete WORD...: the completion's words, one a line, for the command line
# WORD... (the last one being completed), as bash would call it.
complete_words() {
    bash -c '
        source "$1"; shift
        COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=()
        _quelmark_batch 2>/dev/null
        printf "%s\n" "${COMPREPLY[@]}" | sed "/^\$/d" | sort' bash "$completion" quelmark-batch "$@"
}
lines() { printf '%s\n' "$@"; }
# shellcheck disable=SC2016  # run by that bash
check "it is registered for quelmark-batch" \
    bash -c 'source "$1" && complete -p quelmark-batch | grep -q -- "-F _quelmark_batch"' bash "$completion"
check "an option prefix gives its options" test "$(complete_words --re)" = "--retry-failed"
check "--s gives every option that starts so" \
    test "$(complete_words --s | tr '\n' ' ')" = "--shared --slurm-array --status --strict "
check "-o gives folders only, blanks kept" test "$(complete_words -o d)" = "$(lines "dir one" dtwo)"
check "--joblog gives files, blanks kept" test "$(complete_words --joblog x)" = "x y.bin"
check "--joblog=VALUE gives files after the =" test "$(complete_words --joblog = x)" = "x y.bin"
check "--files-from= gives every file and folder" \
    test "$(complete_words --files-from =)" = "$(lines -dash.bin d.bin "dir one" dtwo "x y.bin")"
check "-j takes a number: nothing to complete" test -z "$(complete_words -j "")"
check "--slurm-array may go without its number: products and folders follow" \
    test "$(complete_words --slurm-array x)" = "x y.bin"
check "--status gives files" test "$(complete_words --status x)" = "x y.bin"
check "-S keeps the hosts before the last comma and offers ':'" test "$(complete_words -S far,:)" = "far,:"
check "a product word gives files and folders" test "$(complete_words -o out x)" = "x y.bin"
check "after --, a word with a dash is a product" test "$(complete_words -- -d)" = "-dash.bin"
check "--quelmark with a slash gives paths" test "$(complete_words --quelmark ./x)" = "./x y.bin"
finish
