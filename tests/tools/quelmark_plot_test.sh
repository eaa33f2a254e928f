#!/bin/bash
# End-to-end test of quelmark-plot: a converted sample product drawn as SVG
# (rendered again by rsvg-convert) and PNG, a line-feed-only table with lines
# of asterisks, the picture on standard output, and the errors, each one line
# on standard error with nothing on standard output, among them a line of
# the converted table one column off: the tool takes the lines quelmark
# writes and no other shape.
#
#   tests/tools/quelmark_plot_test.sh [BUILD_FOLDER]     (default: build)
#
# Needs gnuplot, file, rsvg-convert and script (make deps installs them).
set -uo pipefail

root=$(cd -- "$(dirname -- "$0")/../.." && pwd -P)
build=$(cd -- "${1:-$root/build}" && pwd -P) || { echo "no build folder ${1:-$root/build}" >&2; exit 2; }
plot=$build/quelmark-plot
[[ -x $build/quelmark && -x $build/make_product && -x $plot ]] || { echo "build first (make)" >&2; exit 2; }
for tool in gnuplot file rsvg-convert script; do
    command -v "$tool" >/dev/null || { echo "quelmark-plot: SKIPPED: $tool is missing (make deps installs it)"; exit 0; }
done

suite=quelmark-plot
# shellcheck source=tests/tools/check_lib.sh
source "$root/tests/tools/check_lib.sh"
mime_type() { file -b --mime-type -- "$1"; }
# The points of an SVG picture: the subpaths ("Mx,yhw", a square each) of
# its paths of class points.
svg_points() {
    awk "/<path class='points'/ { inside = 1 } inside { n += gsub(/M[0-9.]+,[0-9.]+h[0-9.]+/, \"\") } inside && /\/>/ { inside = 0 } END { print n + 0 }" "$1"
}
# Pixels of a PNG picture in the colour of the points, read back by gnuplot.
png_point_pixels() {
    gnuplot -e "set table '$work/pixels.txt'; plot '$1' binary filetype=png with rgbalpha" 2>/dev/null &&
        awk '$3 == 31 && $4 == 95 && $5 == 180 { n++ } END { print n + 0 }' "$work/pixels.txt"
}
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
cd -- "$work" || exit 2
umask 022

# --- A converted sample product: a full table of 54180 points. ------------
"$build/make_product" product.bin --seed 5 || exit 2
printf "product.bin\n'my table.txt'\n0 0 0 0 0 0\n" | "$build/quelmark" >/dev/null || exit 2
table="my table.txt"
check "the table has 54180 lines" test "$(wc -l < "$table")" -eq 54180

out=$("$plot" "$table" 2>&1)
status=$?
svg="$table.svg"
check "an SVG is drawn (status $status: $out)" test "$status" -eq 0
check "the default picture is TABLE.svg" test -s "$svg"
check "it says where the picture is" contains "$out" "drew 54180 points of $table in $svg"
check "the picture gets the umask's mode, 644 ($(stat -c %a -- "$svg"))" test "$(stat -c %a -- "$svg")" = 644
check "the SVG is an SVG image ($(mime_type "$svg"))" test "$(mime_type "$svg")" = image/svg+xml
check "the SVG holds all 54180 points ($(svg_points "$svg"))" test "$(svg_points "$svg")" -eq 54180
check "no point is a <use> of a symbol of its own" test "$(grep -c "<use xlink:href='#gpPt[0-9]*' transform=" -- "$svg")" -eq 0
check "the SVG of a full table is at most 1.5 MB ($(stat -c %s -- "$svg") bytes)" test "$(stat -c %s -- "$svg")" -le 1500000
check "the SVG's title names the table and its points" grep -q ">$table: 54180 points<" "$svg"
check "the SVG labels both axes" test "$(grep -c -e '>first value<' -e '>second value<' -- "$svg")" -eq 2
check "the SVG has a grid" grep -q 'class="gridline"' "$svg"
# An ordinary renderer draws it; bounded, as a renderer that never ends
# would hang the test.
timeout 300 rsvg-convert -o rendered.png -- "$svg"
status=$?
check "rsvg-convert renders the SVG (status $status)" test "$status" -eq 0
check "the rendered PNG is 800 x 600 ($(file -b rendered.png))" contains "$(file -b rendered.png)" "PNG image data, 800 x 600"
pixels=$(png_point_pixels rendered.png)
check "the rendered PNG shows the points ($pixels pixels of their colour)" test "${pixels:-0}" -gt 1000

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
printf '%s\n' '   1.0000000    2.0000000' '************    3.0000000' > one.txt
out=$("$plot" one.txt -o one.svg 2>&1)
check "one point is said in the singular ($out)" test "$out" = "quelmark-plot: drew 1 point of one.txt in one.svg"
check "the title counts one point and one line of asterisks" \
    grep -q '>one.txt: 1 point, 1 line of asterisks not drawn<' one.svg

# --- Where the picture goes. ------------------------------------------------
"$plot" lf.txt -o - > piped.svg 2> piped.err
status=$?
check "-o - draws to standard output (status $status)" test "$status" -eq 0
check "-o - writes the SVG there ($(svg_points piped.svg) points)" test "$(svg_points piped.svg)" -eq 3
check "-o - says so on standard error ($(cat piped.err))" \
    test "$(cat piped.err)" = "quelmark-plot: drew 3 points of lf.txt to standard output"
# script(1) gives the program a terminal for standard output.
timeout 60 script -qec "$(printf '%q ' "$plot" lf.txt -o -)" /dev/null > terminal.txt 2>&1
status=$?
check "-o - to a terminal is a usage error (status $status)" test "$status" -eq 2
check "-o - to a terminal says why ($(head -c 200 terminal.txt))" grep -q 'standard output is a terminal' terminal.txt
check "-o - to a terminal writes no picture there" test "$(grep -c '<svg' terminal.txt)" -eq 0
mkdir real
ln -s real/linked.svg link.svg
"$plot" lf.txt -o link.svg > /dev/null 2>&1
check "a link's picture goes where it points" test -L link.svg -a "$(svg_points real/linked.svg)" -eq 3

# --- Errors: one line on standard error, nothing on standard output. ----------
printf ' -46.7836670   24.3414540\r\nQUELMARK product.bin\r\n' > mixed.txt
: > empty.txt
printf '*************************\r\n' > stars.txt
# A line that quelmark wrote, one column off: longer, shorter, and with the
# border of its two fields one column to the left.
line=$(head -n 1 "$table")
line=${line%$'\r'}
printf '%s\r\n' " $line" > wider.txt
printf '%s\r\n' "${line:1}" > narrower.txt
printf '%s\r\n' " ${line:0:${#line}-1}" > shifted.txt
mkdir folder dir.svg nobin fakebin
ln -s /dev/null null.svg
echo "an older picture" > kept.svg
# A gnuplot that fails as gnuplot does when it cannot open its output: the
# picture's bytes on standard output, its error on standard error.
cat > fakebin/gnuplot <<'END'
#!/bin/sh
printf '\211PNG\r\n\032\n(the picture)\n'
printf '\nset output "x.png"\n           ^\n"%s" line 2: cannot open file; output not changed\nsystem error: No such file or directory\n\n' "$1" >&2
exit 1
END
chmod +x fakebin/gnuplot
rows=(   # status | gnuplot: real, fake (fails) or none | expected message | arguments
    "1|real|missing.txt: no such file|missing.txt"
    "1|real|mixed.txt: line 2 is not a point line: 'QUELMARK product.bin'|mixed.txt"
    "1|real|empty.txt: no point to draw (0 lines of asterisks)|empty.txt"
    "1|real|stars.txt: no point to draw (1 line of asterisks)|stars.txt"
    "1|real|wider.txt: line 1 is not a point line: |wider.txt"
    "1|real|narrower.txt: line 1 is not a point line: |narrower.txt"
    "1|real|shifted.txt: line 1 is not a point line: |shifted.txt"
    "1|real|folder: is a folder, not a point table|folder"
    "1|real|cannot write none/x.png: no such folder none|lf.txt -o none/x.png"
    "1|real|cannot write lf.txt/x.png: lf.txt is not a folder|lf.txt -o lf.txt/x.png"
    "1|real|cannot write dir.svg: it is a folder|lf.txt -o dir.svg"
    "1|real|cannot write null.svg: not a regular file (-o - writes to standard output)|lf.txt -o null.svg"
    "1|fake|cannot draw kept.svg: gnuplot: cannot open file; output not changed (No such file or directory)|lf.txt -o kept.svg"
    "1|fake|cannot draw standard output: gnuplot: cannot open file; output not changed (No such file or directory)|lf.txt -o -"
    "1|none|gnuplot is missing|lf.txt"
    "2|real|x.pdf: the picture's name must end in .svg or .png|lf.txt -o x.pdf"
    "2|real|no table given|"
    "2|real|-o needs a file name|lf.txt -o"
    "2|real|unknown option --width (try --help)|--width 3 lf.txt"
    "2|real|one table expected, not also mixed.txt|lf.txt mixed.txt"
)
for row in "${rows[@]}"; do
    IFS='|' read -r expected_status gnuplot message args <<< "$row"
    IFS=' ' read -r -a argv <<< "$args"
    path=$PATH
    [[ $gnuplot == fake ]] && path=$work/fakebin:$PATH
    [[ $gnuplot == none ]] && path=$work/nobin
    PATH=$path "$plot" "${argv[@]}" > out.txt 2> err.txt
    status=$?
    err=$(cat err.txt)
    check "[$args]: status $expected_status (got $status)" test "$status" -eq "$expected_status"
    check "[$args]: says '$message' in one line (said '$err')" \
        test "$(wc -l < err.txt)" -eq 1 -a "${err#"quelmark-plot: $message"}" != "$err"
    check "[$args]: nothing on standard output ($(wc -c < out.txt) bytes)" test ! -s out.txt
done
check "a failed drawing leaves no picture" test ! -e missing.txt.svg -a ! -e mixed.txt.svg -a ! -e x.pdf -a ! -e none
check "a failed drawing keeps the older picture" test "$(cat kept.svg)" = "an older picture"
check "a failed drawing leaves no file of its own ($(find . -name '.*.*.*'))" test -z "$(find . -name '.*.*.*')"

# --- Help and version. --------------------------------------------------------
full=$("$plot" --help)
check "--help exits 0 with the usage" contains "$full" "Usage: quelmark-plot TABLE [-o FILE]"
short=$("$plot" -h)
status=$?
check "-h exits 0 with the usage (status $status)" test "$status" -eq 0 -a "${short%%$'\n'*}" = "Usage: quelmark-plot TABLE [-o FILE]"
check "-h is short ($(wc -l <<< "$short") lines, --help $(wc -l <<< "$full"))" \
    test "$(wc -l <<< "$short")" -le 30 -a "$(wc -l <<< "$short")" -lt "$(wc -l <<< "$full")"
check "-h names -o, the full help and the manual page" \
    test "$(grep -c -e '^  -o FILE ' -e 'quelmark-plot --help$' -e 'man quelmark-plot$' <<< "$short")" -eq 3
quelmark_version=$("$build/quelmark" --version)
quelmark_first=${quelmark_version%%$'\n'*}
for option in --version -V; do
    out=$("$plot" "$option")
    check "$option: the first line as GNU programs give it ($(head -n 1 <<< "$out"))" \
        test "$(head -n 1 <<< "$out")" = "quelmark-plot (quelmark) ${quelmark_first#quelmark }"
    check "$option: then quelmark's copyright and licence lines" \
        test "$(tail -n +2 <<< "$out")" = "$(tail -n +2 <<< "$quelmark_version")"
done

finish
