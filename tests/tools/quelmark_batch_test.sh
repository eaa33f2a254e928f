#!/bin/bash
# End-to-end test of quelmark-batch as a shell runs it: the retry command
# that a batch's summary prints, run by bash as printed. The tables' folder's
# name holds a blank and an apostrophe, which the command must quote. Started
# by its path, the program names itself by that path; found on the PATH, as
# an installed program is, by its name alone. A batch fails on a named pipe
# under -Wl,Rq; its printed command, run under other variables, keeps the
# batch's and fails again; once the pipe is a product, the command printed
# by a retry started from the PATH converts it. (The batch's summary, job
# log, state and retries themselves are tested in
# tests/batch/front_e2e_test.cpp.)
#
#   tests/tools/quelmark_batch_test.sh [BUILD_FOLDER]     (default: build)
set -uo pipefail

suite='quelmark-batch'
# shellcheck source=tests/tools/batch_test_lib.sh
source "$(dirname -- "$0")/batch_test_lib.sh"

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
cd -- "$work" || exit 2

mkdir in expected
for k in 1 2 3; do "$make_product" "in/p$k.bin" --seed "$k" || exit 2; done
bad="in/bad product.bin"
mkfifo -- "$bad"
tables="out it's"

# The command of a retry, from its summary's last line.
retry_command() {   # retry_command OUTPUT
    local line
    line=$(grep -F 'convert only these with: ' <<< "$1")
    echo "${line#*with: }"
}

# --- Started by its path. ---------------------------------------------------
output=$(QUELMARK_OPTIONS=-Wl,Rq "$batch_tool" --quelmark "$quelmark" -o "$tables" in 2>&1)
status=$?
check "the batch fails on the pipe (got $status: $output)" test "$status" -eq 1
command=$(retry_command "$output")
check "the retry command names the program by its path ($command)" \
    contains "$command" "$batch_tool --retry-failed --joblog "
# Without -Wl,Rq quelmark would take the pipe for an empty product.
output=$(FU10=x quelmark_options='' eval "$command" 2>&1)
status=$?
check "the printed retry, under other variables, still fails the pipe (got $status: $output)" test "$status" -eq 1
check "the printed retry runs with the batch's environment" \
    contains "$output" "quelmark-batch: the retry runs with the batch's environment: QUELMARK_OPTIONS=-Wl,Rq"
check "the printed retry runs the pipe alone" contains "$output" "ran 1 conversion; 3 of 4 products converted"

# --- Found on the PATH. -----------------------------------------------------
output=$(PATH=$build:$PATH quelmark-batch --retry-failed -o "$tables" 2>&1)
command=$(retry_command "$output")
check "the retry command names the program as the PATH finds it ($command)" \
    test "${command%% --joblog *}" = "quelmark-batch --retry-failed"
rm -- "$bad"
"$make_product" "$bad" --seed 99 || exit 2
expected_table "$bad" "expected/bad product.bin.txt" || exit 2
output=$(PATH=$build:$PATH eval "$command" 2>&1)
status=$?
check "the printed retry succeeds once the pipe is a product (got $status: $output)" test "$status" -eq 0
check "the printed retry converts that product alone" \
    contains "$output" "quelmark-batch: ran 1 conversion; 4 of 4 products converted"
check "the product's table is quelmark's" same_file "$tables/bad product.bin.txt" "expected/bad product.bin.txt"

finish
