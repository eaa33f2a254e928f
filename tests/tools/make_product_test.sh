#!/bin/bash
# make_product: --help on standard output with status 0, usage errors on
# standard error with status 2, each saying first what is wrong, and the size
# of what it writes.
#
#   tests/tools/make_product_test.sh [BUILD_FOLDER]     (default: build)
set -uo pipefail

root=$(cd -- "$(dirname -- "$0")/../.." && pwd -P)
build=$(cd -- "${1:-$root/build}" && pwd -P) || { echo "no build folder ${1:-$root/build}" >&2; exit 2; }
make_product=$build/make_product
[[ -x $make_product ]] || { echo "build make_product first (make)" >&2; exit 2; }

suite=make_product
# shellcheck source=tests/tools/check_lib.sh
source "$root/tests/tools/check_lib.sh"

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
cd -- "$work" || exit 2

rows=(   # status | where the usage goes | what is wrong, said first | arguments
    "0|out||--help"
    "2|err|no file given|"
    "2|err|--seed needs a number|p.bin --seed"
    "2|err|--size needs a number|--size"
    "2|err|--seed: '-1' is not a whole number|p.bin --seed -1"
    "2|err|--size: '12x' is not a whole number|p.bin --size 12x"
    "2|err|--seed: '99999999999999999999' is not a whole number|p.bin --seed 99999999999999999999"
    "2|err|one file expected, not also q.bin|p.bin q.bin"
    "2|err|--help takes no other argument|--help p.bin"
    "2|err|unknown option -h|-h"
)
for row in "${rows[@]}"; do
    IFS='|' read -r expected where message args <<< "$row"
    IFS=' ' read -r -a argv <<< "$args"
    "$make_product" "${argv[@]}" > out.txt 2> err.txt
    status=$?
    check "[$args]: status $expected (got $status)" test "$status" -eq "$expected"
    quiet=out.txt
    [[ $where == out ]] && quiet=err.txt
    check "[$args]: the usage on standard $where" grep -q '^Usage: make_product FILE' "$where.txt"
    check "[$args]: nothing on the other stream" test ! -s "$quiet"
    if [[ -n $message ]]; then
        first=$(head -n 1 err.txt)
        check "[$args]: says '$message' first (said '$first')" contains "$first" "make_product: $message"
    fi
done
check "no product is written by a usage error" test ! -e p.bin -a ! -e q.bin

"$make_product" full.bin --seed 3 && "$make_product" again.bin --seed 3 && "$make_product" small.bin --size 20000
check "a full product by default" test "$(stat -c %s full.bin)" -eq 6769253
check "the same seed gives the same product" cmp -s full.bin again.bin
check "--size sets the size" test "$(stat -c %s small.bin)" -eq 20000

finish
