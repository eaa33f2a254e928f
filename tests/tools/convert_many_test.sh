#!/bin/bash
# End-to-end test of tools/convert-many: a batch of generated products, one
# of which fails, the summary and job log, a retry that converts only the
# failed one, tables beside the products, and usage errors.
#
#   tests/tools/convert_many_test.sh [BUILD_FOLDER]     (default: build)
#
# Needs GNU parallel; installs it with apt-get when missing and run as root,
# and skips with a message when it cannot be had.
set -uo pipefail

root=$(cd -- "$(dirname -- "$0")/../.." && pwd -P)
build=$(cd -- "${1:-$root/build}" && pwd -P) || { echo "no build folder ${1:-$root/build}" >&2; exit 2; }
quelmark=$build/quelmark
make_product=$build/make_product
convert_many=$root/tools/convert-many
[[ -x $quelmark && -x $make_product ]] || { echo "build quelmark and make_product first (make)" >&2; exit 2; }

have_parallel() { [[ $(parallel --version 2>/dev/null) == "GNU parallel"* ]]; }
if ! have_parallel && [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
    echo "installing GNU parallel"
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq parallel; } >/dev/null 2>&1
fi
if ! have_parallel; then
    echo "convert-many: SKIPPED: GNU parallel is missing and could not be installed (as root: apt-get install parallel)"
    echo "convert-many: 0 passed, 0 failed, 1 skipped"
    exit 0
fi

passed=0
failed=0
check() {   # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $what" >&2
    fi
}
contains() { [[ $1 == *"$2"* ]]; }
same_file() { cmp -s -- "$1" "$2"; }

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
cd -- "$work" || exit 2

# The table quelmark itself writes for a product, for comparison.
expected_table() {   # expected_table PRODUCT TABLE
    local scratch
    scratch=$(mktemp -d -p "$work")
    cp -- "$1" "$scratch/p"
    (cd -- "$scratch" && printf 'p\nt\n0 0 0 0 0 0\n' | "$quelmark" >/dev/null) || return 1
    mv -- "$scratch/t" "$2"
    rm -rf -- "$scratch"
}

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
    "$make_product" "in/$name" --seed "$seed" --size 60000 || exit 2
    expected_table "in/$name" "expected/$name.txt" || exit 2
done
# The bad product: a named pipe, which quelmark reports under -Wl,Rq.
bad="in/bad product.bin"
mkfifo -- "$bad"
# Not products: a table-like file and a hidden file.
echo "notes" > in/notes.txt
echo "hidden" > in/.hidden

# Under script(1) standard error is a terminal, so the progress bar shows.
QUELMARK_OPTIONS=-Wl,Rq script -qefc \
    "$(printf '%q ' "$convert_many" --quelmark "$quelmark" -j 3 -o out in)" first.log >/dev/null 2>&1
status=$?
first=$(tr '\r' '\n' < first.log)
check "a failed product makes the exit status 1 (got $status)" test "$status" -eq 1
check "the progress bar is shown" grep -q '100% 20:0=' <<< "$first"
check "the job log is written" test -f out/convert-many.joblog
check "the job log has a header and 20 jobs" test "$(wc -l < out/convert-many.joblog)" -eq 21
check "the summary counts the batch" contains "$first" "convert-many: ran 20 conversions; 19 of 20 products converted"
check "the summary names the bad product and its status" \
    grep -qxF -- "  $work/in/bad product.bin: exit status 8" <<< "$first"
check "quelmark's report is shown with the product's name" \
    contains "$first" "convert-many: $work/in/bad product.bin: An I/O statement cannot be executed for a special file (unit=10)."
check "the summary tells how to retry" contains "$first" "--retry-failed --joblog"
for name in "${names[@]}"; do
    check "the table of [$name] is quelmark's" same_file "out/$name.txt" "expected/$name.txt"
done
check "the bad product has no table" test ! -e "out/bad product.bin.txt"
check "no file is made from shell syntax in a name" test ! -e hacked -a ! -e in/hacked -a ! -e out/hacked
check "files that are not products are left alone" test ! -e out/notes.txt.txt -a ! -e out/.hidden.txt
leftovers=$(find out -name '.convert-many.*')
check "no work folders are left" test -z "$leftovers"

# --- Retry after fixing the cause: only the bad product is converted. ------
rm -- "$bad"
"$make_product" "$bad" --seed 99 --size 60000 || exit 2
expected_table "$bad" "expected/bad product.bin.txt" || exit 2
before=$(stat -c '%i %Y %n' out/*.bin.txt)
bad_seq=$(awk -F '\t' '$7 == 8 { print $1 }' out/convert-many.joblog)
retry=$(QUELMARK_OPTIONS=-Wl,Rq "$convert_many" --quelmark "$quelmark" --retry-failed -o out 2>&1)
status=$?
check "the retry succeeds (got $status)" test "$status" -eq 0
check "the retry ran one conversion" contains "$retry" "convert-many: ran 1 conversion; 20 of 20 products converted"
check "the job log gained one entry" test "$(wc -l < out/convert-many.joblog)" -eq 22
check "the new entry is the bad product's job, succeeded" \
    test "$(tail -n 1 out/convert-many.joblog | cut -f 1,7)" = "$bad_seq"$'\t'0
check "the bad product's table is quelmark's" same_file "out/bad product.bin.txt" "expected/bad product.bin.txt"
after=$(stat -c '%i %Y %n' out/*.bin.txt | grep -v "bad product")
check "the other tables are the same files as before" test "$after" = "$(grep -v "bad product" <<< "$before")"
retry=$("$convert_many" --quelmark "$quelmark" --retry-failed -o out 2>&1)
check "a retry with nothing failed runs nothing" contains "$retry" "convert-many: ran 0 conversions; 20 of 20 products converted"

# --- Tables beside the products, the job log in the current folder. -------
mkdir "beside it"
"$make_product" "beside it/one.bin" --seed 31 --size 60000 || exit 2
"$make_product" "beside it/two.bin" --seed 32 --size 60000 || exit 2
expected_table "beside it/one.bin" expected/one.txt || exit 2
output=$("$convert_many" --quelmark "$quelmark" "beside it/one.bin" "beside it/two.bin" 2>&1)
status=$?
check "products named one by one convert (got $status: $output)" test "$status" -eq 0
check "the table is written beside its product" same_file "beside it/one.bin.txt" expected/one.txt
check "each product gets its own table" test -s "beside it/two.bin.txt"
check "the job log defaults to the current folder" test -f convert-many.joblog -a -f convert-many.joblog.jobs
for run in first second; do   # the second time the folder also holds the job log
    output=$(cd "beside it" && "$convert_many" --quelmark "$quelmark" . 2>&1)
    check "a folder's job log is not taken for a product ($run run: $output)" \
        contains "$output" "convert-many: ran 2 conversions; 2 of 2 products converted"
done

# --- A product that is gone by the time its job runs again. --------------
mkdir gone
mkfifo gone/soon.bin
QUELMARK_OPTIONS=-Wl,Rq "$convert_many" --quelmark "$quelmark" -o gone-out gone > /dev/null 2>&1
rm gone/soon.bin
output=$("$convert_many" --quelmark "$quelmark" --joblog gone-out/convert-many.joblog --retry-failed 2>&1)
status=$?
check "a vanished product fails its job (got $status)" test "$status" -eq 1
check "a vanished product is named in the summary" contains "$output" "  $work/gone/soon.bin: exit status 1"
check "a vanished product is reported" contains "$output" "convert-many: $work/gone/soon.bin: no such product"

# --- Other hosts, through an ssh stand-in that runs each "host" in a folder
# of its own on this machine. ------------------------------------------------
if ! command -v rsync >/dev/null && [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
    echo "installing rsync"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq rsync >/dev/null 2>&1
fi
cat > fake-ssh <<'END'
#!/bin/bash
# ssh HOST COMMAND... stand-in: runs COMMAND with HOME and the current folder
# set to hosts/HOST beside this script, as a login there would.
while (($#)); do
    case $1 in
        -[lopiFSOcmbeEJLRDWwQBI]) shift 2 ;;
        --) shift; break ;;
        -*) shift ;;
        *) break ;;
    esac
done
home=$(dirname -- "$0")/hosts/$1
shift
[[ ${1-} == -- ]] && shift
mkdir -p -- "$home" && cd -- "$home" && HOME=$PWD exec bash -c "$*"
END
chmod +x fake-ssh
mkdir far
# shellcheck disable=SC2016  # shell syntax in names, never run
far_names=("one (x).bin" 'two "y" $z.bin' three.bin)
seed=60
for name in "${far_names[@]}"; do
    seed=$((seed + 1))
    "$make_product" "far/$name" --seed "$seed" --size 60000 || exit 2
done
mkfifo far/bad.bin
for name in "${far_names[@]}"; do
    expected_table "far/$name" "expected/far-$name.txt" || exit 2
done
if command -v rsync >/dev/null; then
    output=$(PARALLEL_SSH=$work/fake-ssh QUELMARK_OPTIONS=-Wl,Rq \
        "$convert_many" --quelmark "$quelmark" -S hostA,hostB -j 2 -o far-out far 2>&1)
    status=$?
    check "with copies to other hosts, the bad product fails (got $status)" test "$status" -eq 1
    check "with copies to other hosts, the summary names the bad product" \
        contains "$output" "  $work/far/bad.bin: exit status 8"
    for name in "${far_names[@]}"; do
        check "the table of [$name] comes back from the other host" \
            same_file "far-out/$name.txt" "expected/far-$name.txt"
    done
    check "the jobs ran on both hosts" test "$(cut -f 2 far-out/convert-many.joblog | sort -u | tr '\n' ' ')" = "Host hostA hostB "
    copies=$(find hosts -type f -o -type p)
    check "the copies on the other hosts are cleaned up" test -z "$copies"
else
    echo "convert-many: rsync is missing: copies to other hosts not tested"
fi
rm far/bad.bin
output=$(PARALLEL_SSH=$work/fake-ssh "$convert_many" --quelmark "$quelmark" -S hostA --shared -o far-shared far 2>&1)
status=$?
check "with a shared folder the products convert (got $status: $output)" test "$status" -eq 0
check "with a shared folder the job ran on the other host" test "$(cut -f 2 far-shared/convert-many.joblog | sort -u | tr '\n' ' ')" = "Host hostA "
for name in "${far_names[@]}"; do
    check "the table of [$name] is written in the shared folder" \
        same_file "far-shared/$name.txt" "expected/far-$name.txt"
done

# --- Usage errors: exit status 2 and a message, nothing converted. --------
mkdir twin1 twin2
"$make_product" twin1/same.bin --seed 51 --size 100 || exit 2
"$make_product" twin2/same.bin --seed 52 --size 100 || exit 2
usage_error() {   # usage_error MESSAGE ARGUMENT...
    local message=$1 output status
    shift
    output=$("$convert_many" --quelmark "$quelmark" "$@" 2>&1)
    status=$?
    [[ $status -eq 2 && $output == *"$message"* ]] || { echo "  got $status: $output" >&2; return 1; }
}
check "no products" usage_error "no products given"
check "a missing product" usage_error "no such product or folder: nowhere.bin" nowhere.bin
check "two products writing one table" usage_error "would both write $work/twins/same.bin.txt" -o twins twin1/same.bin twin2/same.bin
check "retry with products" usage_error "--retry-failed takes no products" --retry-failed -o out in
check "retry without a batch" usage_error "no batch to retry" --retry-failed -o nothing-here
check "an unknown option" usage_error "unknown option --fast" --fast in
check "an option without its value" usage_error "-o needs a value" -o
check "a bad job count" usage_error "-j takes a number of jobs" -j many in
check "the twins made no tables" test ! -e twins/same.bin.txt
output=$(PATH=/nonexistent /bin/bash "$convert_many" in 2>&1)
status=$?
check "missing GNU parallel is explained (got $status: $output)" \
    test "$status" -eq 2 -a "${output#*apt-get install parallel}" != "$output"

echo "convert-many: $passed passed, $failed failed"
((failed == 0))
