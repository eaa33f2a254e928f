#!/bin/bash
# End-to-end test of quelmark-batch on this machine: a batch of
# generated products, one of which fails, the summary, job log and results
# file, products that are not whole, --strict, --match, retries that keep the
# batch's environment, tables beside the products, a Slurm job array's
# script and usage errors.
#
#   tests/tools/quelmark_batch_test.sh [BUILD_FOLDER]     (default: build)
set -uo pipefail

suite='quelmark-batch'
# shellcheck source=tests/tools/batch_test_lib.sh
source "$(dirname -- "$0")/batch_test_lib.sh"
need_commands parallel script

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
cd -- "$work" || exit 2

# --- A batch of 20 products in a folder, tables into another folder. ------
# Names with blanks, quotation marks, shell syntax, a leading dash, a
# backslash, an apostrophe and one too long for quelmark's 72 characters.
mkdir in expected
long_name=$(printf 'long-%.0s' {1..16}).bin
# shellcheck disable=SC2016  # shell syntax in a name, never run
names=("p 01.bin" 'p"02".bin' 'p$(touch hacked)03.bin' "-p04.bin" 'p\05.bin' "$long_name" "p;07&.bin"
       "p*08?.bin" "p 09 .bin" "p,10.bin" "p11.bin" "p12.bin" "p13.bin" "p14.bin" "p15.bin" "p16.bin"
       "p17.bin" "it's p18.bin" "p19 ")
seed=0
for name in "${names[@]}"; do
    seed=$((seed + 1))
    "$make_product" "in/$name" --seed "$seed" || exit 2
    expected_table "in/$name" "expected/$name.txt" || exit 2
done
# Three of them are not whole: one short, one long, one empty.
"$make_product" "in/p11.bin" --seed 11 --size 60000 || exit 2
cat "in/p12.bin" - <<< "tail" > in/long && mv in/long "in/p12.bin"
: > "in/p13.bin"
for name in p11.bin p12.bin p13.bin; do expected_table "in/$name" "expected/$name.txt" || exit 2; done
# The bad product: a named pipe, which quelmark reports under -Wl,Rq.
bad="in/bad product.bin"
mkfifo -- "$bad"
# Not products: a table-like file and a hidden file.
echo "notes" > in/notes.txt
echo "hidden" > in/.hidden

# Under script(1) standard error is a terminal, so the progress line shows.
QUELMARK_OPTIONS=-Wl,Rq script -qefc \
    "$(printf '%q ' "$batch_tool" --quelmark "$quelmark" -j 3 -o out in)" first.log >/dev/null 2>&1
status=$?
first=$(tr '\r' '\n' < first.log | sed 's/\x1b\[K//g')
summary=$(sed -n '/^quelmark-batch: ran /,$p' <<< "$first")
check "a failed product makes the exit status 1 (got $status)" test "$status" -eq 1
check "the progress line names the products" grep -qF 'quelmark-batch: 20 of 20 (100%) ' <<< "$first"
check "the progress line shows no folders" test -z "$(grep -E '^quelmark-batch: [0-9]+ of 20 .*(/|\.txt)' <<< "$first")"
# 20 products on 3 slots: groups of 2, at least four for every slot.
check "the job log has a header and 10 jobs, one per group of 2" test "$(wc -l < out/quelmark-batch.joblog)" -eq 11
# The products in each job's command, from a job log's lines: the words
# after its "#", each a product's name as bash reads it back.
products_per_job() {
    local seq command words
    while IFS=$'\t' read -r seq _ _ _ _ _ _ _ command; do
        [[ $seq =~ ^[0-9]+$ ]] || continue
        eval "words=(${command#* # })"
        echo "${#words[@]}"
    done
}
check "every job converted its group of 2 in one runner" \
    test "$(products_per_job < out/quelmark-batch.joblog | sort -u)" = 2
check "the summary counts the batch" contains "$summary" "quelmark-batch: ran 20 conversions; 19 of 20 products converted"
check "the summary names the bad product, its status and quelmark's report" \
    grep -qxF -- "  $work/in/bad product.bin: special file: exit status 8: An I/O statement cannot be executed for a special file (unit=10)." <<< "$summary"
check "quelmark's report is shown trimmed, with the product's name" \
    grep -qxF "quelmark-batch: $work/in/bad product.bin: Error occurs at or near line 48 of quelmark" <<< "$first"
check "the summary has no double or trailing blanks after the indent" \
    test -z "$(grep -E '^.+  | $' <<< "${summary//$'\n'  /$'\n'}")"
not_whole=("  $work/in/p11.bin: short: 60000 of 6769253 bytes" "  $work/in/p12.bin: long: 6769258 of 6769253 bytes"
           "  $work/in/p13.bin: empty")
for line in "${not_whole[@]}"; do
    check "the summary flags [$line]" grep -qxF -- "$line" <<< "$summary"
done
# A record of the batch's state: its header line (R SEQ OUTCOME CODE NOTE
# SIZE NAMELEN REPORTLEN), then the name and the report, each on its line.
record_after() {   # record_after HEADER_START: the two lines after it
    grep -a -A 2 -F -- "$1" out/quelmark-batch.joblog.state | tail -n 2
}
short_name="$work/in/p11.bin" bad_name="$work/in/bad product.bin"
check "the state flags the short product" \
    test "$(record_after "R 11 converted 0 short 60000 ${#short_name} 0")" = "$short_name"
check "the state holds the bad product's report" \
    contains "$(record_after " exit 8 special -1 ${#bad_name} ")" "$bad_name"$'\n'"An I/O statement"
for name in "${names[@]}"; do
    check "the table of [$name] is quelmark's" same_file "out/$name.txt" "expected/$name.txt"
done
check "the bad product has no table" test ! -e "out/bad product.bin.txt"
check "no file is made from shell syntax in a name" test ! -e hacked -a ! -e in/hacked -a ! -e out/hacked
check "files that are not products are left alone" test ! -e out/notes.txt.txt -a ! -e out/.hidden.txt
leftovers=$(find out -name '.quelmark-batch.*')
check "no work folders are left" test -z "$leftovers"

# --- A retry keeps the batch's environment. ---------------------------------
# Without -Wl,Rq quelmark would take the pipe for an empty product.
retry_line=$(grep -F 'convert only these with: ' <<< "$summary")
retry_command=${retry_line#*with: }
check "the retry command names this tool by its path" contains "$retry_command" "$batch_tool --retry-failed --joblog out/"
output=$(FU10=x quelmark_options='' eval "$retry_command" 2>&1)
status=$?
check "a retry under other options still fails the pipe (got $status)" test "$status" -eq 1
check "the retry says it uses the batch's environment" \
    contains "$output" "quelmark-batch: the retry runs with the batch's environment: QUELMARK_OPTIONS=-Wl,Rq"
check "the retry counts the pipe as not converted" contains "$output" "ran 1 conversion; 19 of 20 products converted"
check "the pipe still has no table" test ! -e "out/bad product.bin.txt"
last_job=$(tail -n 1 out/quelmark-batch.joblog)
check "the retry's job held the failed product alone, not its group ($last_job)" \
    test "$(products_per_job <<< "$last_job")" = 1 -a "${last_job#*bad}" != "$last_job"

# The variables' names count in any letter case, as quelmark reads them.
mkdir any-case
mkfifo any-case/pipe.bin
Quelmark_Options=-Wl,Rq "$batch_tool" --quelmark "$quelmark" -o any-case-out any-case > /dev/null 2>&1
output=$("$batch_tool" --quelmark "$quelmark" --retry-failed -o any-case-out 2>&1)
check "a retry keeps Quelmark_Options too" contains "$output" "  $work/any-case/pipe.bin: special file: exit status 8: "

# --- Retry after fixing the cause, with the command as printed. ------------
rm -- "$bad"
"$make_product" "$bad" --seed 99 || exit 2
expected_table "$bad" "expected/bad product.bin.txt" || exit 2
before=$(stat -c '%i %Y %n' out/*.bin.txt)
output=$(eval "$retry_command" 2>&1)
status=$?
check "the retry succeeds (got $status: $output)" test "$status" -eq 0
check "the retry ran one conversion" contains "$output" "quelmark-batch: ran 1 conversion; 20 of 20 products converted"
check "the job log gained the retried job, succeeded" \
    test "$(wc -l < out/quelmark-batch.joblog)/$(tail -n 1 out/quelmark-batch.joblog | cut -f 7)" = 13/0
check "the bad product's table is quelmark's" same_file "out/bad product.bin.txt" "expected/bad product.bin.txt"
after=$(stat -c '%i %Y %n' out/*.bin.txt | grep -v "bad product")
check "the other tables are the same files as before" test "$after" = "$(grep -v "bad product" <<< "$before")"
check "the products that are not whole are still flagged" contains "$output" "${not_whole[0]}"
output=$(PATH=$build:$PATH quelmark-batch --quelmark "$quelmark" --retry-failed -o out 2>&1)
check "a retry with nothing failed runs nothing" contains "$output" "quelmark-batch: ran 0 conversions; 20 of 20 products converted"

# --- --strict: a product that is not whole fails and gets no table. -------
mkdir strict-in
"$make_product" strict-in/whole.bin --seed 41 || exit 2
"$make_product" strict-in/cut.bin --seed 42 --size 100 || exit 2
output=$("$batch_tool" --quelmark "$quelmark" --strict -o strict-out strict-in 2>&1)
status=$?
check "under --strict a short product fails the batch (got $status)" test "$status" -eq 1
check "under --strict the short product is a failure line" \
    grep -qxF "  $work/strict-in/cut.bin: short: 100 of 6769253 bytes: not converted (--strict)" <<< "$output"
check "under --strict the short product gets no table" test ! -e strict-out/cut.bin.txt
check "under --strict a whole product converts" test -s strict-out/whole.bin.txt
"$make_product" strict-in/cut.bin --seed 42 || exit 2
output=$(fu20bf=4 "$batch_tool" --quelmark "$quelmark" --retry-failed -o strict-out 2>&1)
check "a retry after the product is whole converts it (--strict kept)" \
    contains "$output" "ran 1 conversion; 2 of 2 products converted"
check "a retry says when it leaves the variables of its environment out" \
    contains "$output" "the retry runs with the batch's environment: no QUELMARK_OPTIONS or fu variables"$'\n'

# --- --match picks a folder's products; without it every file counts. -----
mkdir picked
"$make_product" picked/a.bin --seed 45 || exit 2
"$make_product" picked/b.bin --seed 46 || exit 2
echo "read me" > picked/README
output=$("$batch_tool" --quelmark "$quelmark" --match '*.bin' -o picked-out picked 2>&1)
status=$?
check "--match converts only the matching files (got $status: $output)" \
    contains "$output" "ran 2 conversions; 2 of 2 products converted"
check "--match leaves the other files alone" test ! -e picked-out/README.txt
output=$("$batch_tool" --quelmark "$quelmark" -o every-out picked 2>&1)
check "without --match every file is a product, the README flagged" \
    contains "$output" "  $work/picked/README: short: 8 of 6769253 bytes"

# --- Tables beside the products, the job log in the current folder. -------
mkdir "beside it"
"$make_product" "beside it/one.bin" --seed 31 || exit 2
"$make_product" "beside it/two.bin" --seed 32 || exit 2
expected_table "beside it/one.bin" expected/one.txt || exit 2
output=$("$batch_tool" --quelmark "$quelmark" "beside it/one.bin" "beside it/two.bin" 2>&1)
status=$?
check "products named one by one convert (got $status: $output)" test "$status" -eq 0
check "the table is written beside its product" same_file "beside it/one.bin.txt" expected/one.txt
check "each product gets its own table" test -s "beside it/two.bin.txt"
check "the job log defaults to the current folder" test -f quelmark-batch.joblog -a -f quelmark-batch.joblog.state
for run in first second; do   # the second time the folder also holds the batch's files
    output=$(cd "beside it" && "$batch_tool" --quelmark "$quelmark" . 2>&1)
    check "a folder's batch files are not taken for products ($run run: $output)" \
        contains "$output" "quelmark-batch: ran 2 conversions; 2 of 2 products converted"
done

# --- A product that is gone by the time its job runs again. --------------
mkdir gone
mkfifo gone/soon.bin
QUELMARK_OPTIONS=-Wl,Rq "$batch_tool" --quelmark "$quelmark" -o gone-out gone > /dev/null 2>&1
rm gone/soon.bin
output=$("$batch_tool" --quelmark "$quelmark" --joblog gone-out/quelmark-batch.joblog --retry-failed 2>&1)
status=$?
check "a vanished product fails its job (got $status)" test "$status" -eq 1
check "a vanished product is named in the summary" contains "$output" "  $work/gone/soon.bin: no such product"

# --- The Slurm job array's script (run by the Slurm test). ----------------
mkdir array-in
for k in 1 2 3 4 5; do "$make_product" "array-in/a$k.bin" --seed "$((70 + k))" --size 100 || exit 2; done
output=$(quelmark_options=-Wl,Rq "$batch_tool" --quelmark "$quelmark" --slurm-array 2 -j 3 -o array-out array-in 2>&1)
status=$?
script=$work/array-out/quelmark-batch.joblog.sbatch
check "--slurm-array writes the script (got $status: $output)" test "$status" -eq 0 -a -x "$script"
check "--slurm-array tells how to submit it" contains "$output" "submit it with: sbatch $script"
check "the script runs two tasks of three CPUs" \
    test "$(grep -E '^#SBATCH --(array|cpus-per-task)=' "$script" | tr '\n' ' ')" = "#SBATCH --array=0-1 #SBATCH --cpus-per-task=3 "
check "the array keeps the batch's environment for its tasks" \
    grep -qazx 'env=quelmark_options=-Wl,Rq' array-out/quelmark-batch.joblog.state
output=$("$batch_tool" --quelmark "$quelmark" --retry-failed -o array-out 2>&1)
check "the whole array batch is not retried here" contains "$output" "submit array-out/quelmark-batch.joblog.sbatch again"

# --- Usage errors: exit status 2 and a message, nothing converted. --------
mkdir twin1 twin2
"$make_product" twin1/same.bin --seed 51 --size 100 || exit 2
"$make_product" twin2/same.bin --seed 52 --size 100 || exit 2
usage_error() {   # usage_error MESSAGE ARGUMENT...
    local message=$1 output status
    shift
    output=$("$batch_tool" --quelmark "$quelmark" "$@" 2>&1)
    status=$?
    [[ $status -eq 2 && $output == *"$message"* ]] || { echo "  got $status: $output" >&2; return 1; }
}
check "no products" usage_error "no products given"
check "a missing product" usage_error "no such product or folder: nowhere.bin" nowhere.bin
check "two products writing one table" usage_error "would both write $work/twins/same.bin.txt" -o twins twin1/same.bin twin2/same.bin
check "retry with products" usage_error "--retry-failed takes no products" --retry-failed -o out in
check "retry with other --strict" usage_error "--retry-failed keeps the batch's --strict" --retry-failed --strict -o out
check "retry without a batch" usage_error "no batch to retry" --retry-failed -o nothing-here
check "nothing matches" usage_error "no products found in: picked (matching *.dat)" --match '*.dat' picked
check "an unknown option" usage_error "unknown option --fast" --fast in
check "an option without its value" usage_error "-o needs a value" -o
check "a bad job count" usage_error "-j takes a number of jobs" -j many in
check "a bad task count" usage_error "--slurm-array takes a number of tasks" --slurm-array 0 in
check "more tasks than products" usage_error "more tasks than the batch's 2 products" --slurm-array 3 --match '*.bin' -o many-tasks picked
check "the twins made no tables" test ! -e twins/same.bin.txt
# GNU parallel runs the groups on other hosts alone.
output=$(PATH=/nonexistent "$batch_tool" --quelmark "$quelmark" -S far -o no-parallel in 2>&1)
status=$?
check "missing GNU parallel is explained (got $status: $output)" \
    test "$status" -eq 2 -a "${output#*apt-get install parallel}" != "$output"
check "a batch refused for GNU parallel touched nothing" test ! -e no-parallel

finish
