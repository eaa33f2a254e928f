#!/bin/bash
# Test of tools/ensure-deps: what each purpose (demo, lint, test) lists, that
# it installs only that, without recommends, after one line saying what,
# with apt-get's chatter kept out of sight (a stand-in apt-get records its
# calls; nothing is installed), and the purpose each make target asks for.
#
#   tests/tools/ensure_deps_test.sh
set -uo pipefail

suite=ensure-deps
root=$(cd -- "$(dirname -- "$0")/../.." && pwd -P)
ensure_deps=$root/tools/ensure-deps
# shellcheck source=tests/tools/check_lib.sh
source "$root/tests/tools/check_lib.sh"
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
cd -- "$work" || exit 2

# --- What each purpose lists, on a machine without the tools' commands. -----
# With a PATH that holds nothing every command counts as missing (header
# files and daemons in /usr/sbin are found or not as on this machine).
listed() { PATH=$work/nothing /bin/sh "$ensure_deps" --list "$1"; }
in_list() { grep -qx -- "$1" <<< "$2"; }
not_in_list() { ! in_list "$@"; }
rows=(   # purpose | listed | not listed
    "demo|cmake make g++ gnuplot-nox|clang clang-format clang-tidy shellcheck git python3 file librsvg2-bin parallel strace rsync bsdutils openssh-client"
    "lint|cmake make g++ clang-format clang-tidy shellcheck git python3|gnuplot-nox clang file librsvg2-bin parallel strace rsync bsdutils openssh-client"
    "test|cmake make g++ gnuplot-nox clang file librsvg2-bin clang-format clang-tidy shellcheck git python3 parallel strace rsync bsdutils openssh-client|"
)
for row in "${rows[@]}"; do
    IFS='|' read -r purpose yes no <<< "$row"
    list=$(listed "$purpose")
    status=$?
    check "--list $purpose: status 0 (got $status)" test "$status" -eq 0
    check "--list $purpose: one package name a line" test -z "$(grep -vxE '[a-z0-9][a-z0-9.+-]*' <<< "$list")"
    for package in $yes; do
        check "--list $purpose lists $package" in_list "$package" "$list"
    done
    for package in $no; do
        check "--list $purpose leaves out $package" not_in_list "$package" "$list"
    done
done
list=$("$ensure_deps" --list test)
check "--list leaves out what is installed (cmake, which runs this test)" test -n "$(command -v cmake)" -a "$(grep -cx cmake <<< "$list")" -eq 0
"$ensure_deps" --list bogus > out.txt 2> err.txt
status=$?
check "an unknown purpose is a usage error (status $status)" test "$status" -eq 2 -a ! -s out.txt
check "an unknown purpose is named ($(cat err.txt))" grep -q "unknown purpose 'bogus'" err.txt

# --- Installing, with stand-ins for apt-get and id. -------------------------
mkdir bin nothing
for tool in mktemp cat rm chmod; do ln -s "$(command -v "$tool")" bin/; done
cat > bin/apt-get <<'END'
#!/bin/sh
echo "$*" >> "$APT_LOG"
echo "debconf: delaying package configuration, since apt-utils is not installed" >&2
if [ -n "${APT_FAILS-}" ] && [ "$1" = install ]; then
    echo "E: Unable to locate package $APT_FAILS" >&2
    exit 100
fi
exit 0
END
cat > bin/id <<'END'
#!/bin/sh
echo "${USER_ID:-0}"
END
chmod +x bin/apt-get bin/id
packages="cmake make g++ $(listed demo | grep -x -e libgtest-dev -e libbenchmark-dev | tr '\n' ' ')gnuplot-nox"
rows=(   # status | user id | apt-get fails | standard output | standard error | apt-get's calls
    "0|0||ensure-deps: installing for demo: $packages (apt-get, without recommends; this may take a minute)||update -qq/install -y -qq --no-install-recommends $packages"
    "1|0|cmake|ensure-deps: installing for demo: $packages (apt-get, without recommends; this may take a minute)|E: Unable to locate package cmake|update -qq/install -y -qq --no-install-recommends $packages"
    "1|1000|||not root: install these packages first: $packages|"
)
for row in "${rows[@]}"; do
    IFS='|' read -r expected user fails out err calls <<< "$row"
    : > apt.log
    what="[user $user${fails:+, apt-get fails}]"
    PATH=$work/bin APT_LOG=$work/apt.log APT_FAILS=$fails USER_ID=$user /bin/sh "$ensure_deps" demo > out.txt 2> err.txt
    status=$?
    check "$what: status $expected (got $status)" test "$status" -eq "$expected"
    check "$what: says '$out' (said '$(cat out.txt)')" test "$(cat out.txt)" = "$out"
    if [[ -z $err ]]; then
        check "$what: nothing on standard error, apt-get's chatter neither (got '$(cat err.txt)')" test ! -s err.txt
    else
        check "$what: standard error holds '$err' (got '$(cat err.txt)')" grep -qF -- "$err" err.txt
    fi
    check "$what: apt-get called as '$calls' (got '$(tr '\n' / < apt.log)')" test "$(tr '\n' / < apt.log)" = "${calls:+$calls/}"
done

# --- The purpose each make target asks for. ----------------------------------
for row in demo:demo lint:lint test:test all:test; do
    target=${row%%:*} purpose=${row#*:}
    commands=$(env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -C "$root" -n "$target" BUILD="$work/build" 2>&1)
    check "make $target installs for $purpose" grep -qx "tools/ensure-deps $purpose" <<< "$commands"
done
finish
