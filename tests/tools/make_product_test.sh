#!/bin/bash
# make_product: --help on standard output with status 0, usage errors on
# standard error with status 2, and the size of what it writes.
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

rows=(   # status | where the usage goes | arguments
    "0|out|--help"
    "2|err|"
    "2|err|p.bin --seed"
    "2|err|p.bin --seed -1"
    "2|err|p.bin --size 12x"
    "2|err|p.bin q.bin"
    "2|err|--help p.bin"
    "2|err|-h"
)
for row in "${rows[@]}"; do
    IFS='|' read -r expected where args <<< "$row"
    IFS=' ' read -r -a argv <<< "$args"
    "$make_product" "${argv[@]}" > out.txt 2> err.txt
    status=$?
    check "[$args]: status $expected (got $status)" test "$status" -eq "$expected"
    quiet=out.txt
    [[ $where == out ]] && quiet=err.txt
    check "[$args]: the usage on standard $where" grep -q '^Usage: make_product FILE' "$where.txt"
    check "[$args]: nothing on the other stream" test ! -s "$quiet"
done
check "no product is written by a usage error" test ! -e p.bin -a ! -e q.bin

"$make_product" full.bin --seed 3 && "$make_product" again.bin --seed 3 && "$make_product" small.bin --size 20000
check "a full product by default" test "$(stat -c %s full.bin)" -eq 6769253
check "the same seed gives the same product" cmp -s full.bin again.bin
check "--size sets the size" test "$(stat -c %s small.bin)" -eq 20000

finish
