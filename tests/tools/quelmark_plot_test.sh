#!/bin/bash
# End-to-end test of quelmark-plot: a converted sample product drawn as SVG
# and PNG, a line-feed-only table with lines of asterisks, and the errors.
#
#   tests/tools/quelmark_plot_test.sh [BUILD_FOLDER]     (default: build)
#
# Needs gnuplot and file (make deps installs them).
set -uo pipefail

root=$(cd -- "$(dirname -- "$0")/../.." && pwd -P)
build=$(cd -- "${1:-$root/build}" && pwd -P) || { echo "no build folder ${1:-$root/build}" >&2; exit 2; }
plot=$build/quelmark-plot
[[ -x $build/quelmark && -x $build/make_product && -x $plot ]] || { echo "build first (make)" >&2; exit 2; }
for tool in gnuplot file; do
    command -v "$tool" >/dev/null || { echo "quelmark-plot: SKIPPED: $tool is missing (make deps installs it)"; exit 0; }
done

suite=quelmark-plot
# shellcheck source=tests/tools/check_lib.sh
source "$root/tests/tools/check_lib.sh"
mime_type() { file -b --mime-type -- "$1"; }
# The points gnuplot placed in an SVG picture: one <use> of a point symbol
# with a position each.
svg_points() { grep -c "<use xlink:href='#gpPt[0-9]*' transform='translate(" -- "$1"; }
# Pixels of a PNG picture in the colour of the points, read back by gnuplot.
png_point_pixels() {
    gnuplot -e "set table '$work/pixels.txt'; plot '$1' binary filetype=png with rgbalpha" 2>/dev/null &&
        awk '$3 == 31 && $4 == 95 && $5 == 180 { n++ } END { print n + 0 }' "$work/pixels.txt"
}

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
cd -- "$work" || exit 2

# --- A converted sample product: a full table of 54180 points. ------------
"$build/make_product" product.bin --seed 5 || exit 2
printf "product.bin\n'my table.txt'\n0 0 0 0 0 0\n" | "$build/quelmark" >/dev/null || exit 2
table="my table.txt"
check "the table has 54180 lines" test "$(wc -l < "$table")" -eq 54180

out=$("$plot" "$table" 2>&1)
status=$?
check "an SVG is drawn (status $status: $out)" test "$status" -eq 0
check "the default picture is TABLE.svg" test -s "$table.svg"
check "it says where the picture is" contains "$out" "drew 54180 points of $table in $table.svg"
check "the SVG is an SVG image ($(mime_type "$table.svg"))" test "$(mime_type "$table.svg")" = image/svg+xml
check "the SVG holds all 54180 points ($(svg_points "$table.svg"))" test "$(svg_points "$table.svg")" -eq 54180
check "the SVG's title names the table and its points" grep -q ">$table: 54180 points<" "$table.svg"

mkdir pictures
out=$("$plot" "$table" -o pictures/points.PNG 2>&1)
status=$?
check "a PNG is drawn (status $status: $out)" test "$status" -eq 0
check "the PNG is a PNG image ($(mime_type pictures/points.PNG))" test "$(mime_type pictures/points.PNG)" = image/png
pixels=$(png_point_pixels pictures/points.PNG)
check "the PNG shows points, not an empty frame ($pixels pixels of their colour)" test "${pixels:-0}" -gt 1000

# --- Line feeds alone, and lines of asterisks. ------------------------------
printf '%s\n' \
    '  -1.5000000    2.2500000' \
    '************    3.0000000' \
    '   0.0000000  -10.1250000' \
    '   7.0000000*************' \
    ' 123.4567890    0.0000001' > lf.txt
out=$("$plot" lf.txt -o lf.svg 2>&1)
status=$?
check "a line-feed-only table is drawn (status $status: $out)" test "$status" -eq 0
check "the lines of asterisks are not drawn ($(svg_points lf.svg) points)" test "$(svg_points lf.svg)" -eq 3
check "the title counts the points and names the lines of asterisks" \
    grep -q '>lf.txt: 3 points, 2 lines of asterisks not drawn<' lf.svg

# --- Errors. ----------------------------------------------------------------
printf ' -46.7836670   24.3414540\r\nQUELMARK product.bin\r\n' > mixed.txt
: > empty.txt
printf '*************************\r\n' > stars.txt
mkdir folder
rows=(   # status | expected message | arguments
    "1|missing.txt: no such file|missing.txt"
    "1|mixed.txt: line 2 is not a point line: 'QUELMARK product.bin'|mixed.txt"
    "1|empty.txt: no point to draw (0 lines of asterisks)|empty.txt"
    "1|stars.txt: no point to draw (1 lines of asterisks)|stars.txt"
    "1|folder: is a folder, not a point table|folder"
    "2|x.pdf: the picture's name must end in .svg or .png|lf.txt -o x.pdf"
    "2|no table given|"
    "2|-o needs a file name|lf.txt -o"
    "2|unknown option --width|--width 3 lf.txt"
    "2|one table expected, not also mixed.txt|lf.txt mixed.txt"
)
for row in "${rows[@]}"; do
    IFS='|' read -r expected_status message args <<< "$row"
    IFS=' ' read -r -a argv <<< "$args"
    err=$("$plot" "${argv[@]}" 2>&1 >/dev/null)
    status=$?
    check "[$args]: status $expected_status (got $status)" test "$status" -eq "$expected_status"
    check "[$args]: says '$message' (said '$err')" contains "$err" "quelmark-plot: $message"
done
check "a failed drawing leaves no picture" test ! -e missing.txt.svg -a ! -e mixed.txt.svg -a ! -e x.pdf

# --- Help and version. --------------------------------------------------------
out=$("$plot" --help)
check "--help exits 0 with the usage" contains "$out" "Usage: quelmark-plot TABLE [-o FILE]"
out=$("$plot" --version)
check "--version names the program and quelmark's version" \
    contains "$out" "quelmark-plot (quelmark) $("$build/quelmark" --version | awk 'NR == 1 { print $NF }')"

finish
