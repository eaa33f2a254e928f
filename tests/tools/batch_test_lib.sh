# Shared by the quelmark-batch tests (sourced): the build's programs, checks
# that count, expected tables, the packages a test needs, and daemons that a
# test starts and stops.
#
# Set before sourcing: suite (the name the test reports under); work (the
# test's temporary folder) before expected_table.
# shellcheck shell=bash disable=SC2034,SC2154

root=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/../.." && pwd -P)
build=$(cd -- "${1:-$root/build}" && pwd -P) || { echo "no build folder ${1:-$root/build}" >&2; exit 2; }
quelmark=$build/quelmark
make_product=$build/make_product
batch_tool=$root/tools/quelmark-batch
[[ -x $quelmark && -x $make_product ]] || { echo "build quelmark and make_product first (make)" >&2; exit 2; }

# shellcheck source=tests/tools/check_lib.sh
source "$root/tests/tools/check_lib.sh"
same_file() { cmp -s -- "$1" "$2"; }
skip() {   # skip REASON
    echo "$suite: SKIPPED: $*"
    echo "$suite: 0 passed, 0 failed, 1 skipped"
    exit 0
}

# Installs the test tools' packages when a command is missing (as root, with
# tools/ensure-deps), then skips the test when one is still missing.
need_commands() {   # need_commands COMMAND...
    local missing=() command
    for command in "$@"; do
        command -v "$command" >/dev/null 2>&1 || missing+=("$command")
    done
    ((${#missing[@]} == 0)) && return
    if [[ $(id -u) -eq 0 ]]; then
        "$root/tools/ensure-deps" >/dev/null 2>&1
        missing=()
        for command in "$@"; do
            command -v "$command" >/dev/null 2>&1 || missing+=("$command")
        done
        ((${#missing[@]} == 0)) && return
        skip "${missing[*]} missing, and tools/ensure-deps could not install the packages"
    fi
    skip "${missing[*]} missing; as root, tools/ensure-deps installs the packages"
}

# The table quelmark itself writes for a product, for comparison.
expected_table() {   # expected_table PRODUCT TABLE
    local scratch
    scratch=$(mktemp -d -p "$work")
    cp -- "$1" "$scratch/p"
    (cd -- "$scratch" && printf 'p\nt\n0 0 0 0 0 0\n' | "$quelmark" >/dev/null) || return 1
    mv -- "$scratch/t" "$2"
    rm -rf -- "$scratch"
}

# Waits up to SECONDS (and one try of COMMAND) for COMMAND to succeed,
# trying twice a second.
wait_until() {   # wait_until SECONDS COMMAND...
    local deadline=$((SECONDS + $1))
    shift
    while ((SECONDS < deadline)); do
        "$@" && return 0
        sleep 0.5
    done
    return 1
}

# Stops the process PID (TERM, then KILL after ten seconds), and waits for it.
stop_pid() {   # stop_pid PID
    local pid=$1
    [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
    kill -TERM "$pid" 2>/dev/null
    wait_until 10 eval "! kill -0 $pid 2>/dev/null" || kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return 0
}

# A TCP port of 127.0.0.1 that nothing listens on now.
free_port() {
    local port hex tries=50
    while ((tries-- > 0)); do
        port=$((20000 + RANDOM % 30000))
        printf -v hex ':%04X ' "$port"
        grep -qs -- "$hex" /proc/net/tcp /proc/net/tcp6 || { echo "$port"; return 0; }
    done
    return 1
}
