# Shared by the quelmark-batch tests (sourced): the build's programs, checks
# that count, expected tables, the packages a test needs, and daemons that a
# test starts and stops.
#
# Set before sourcing: suite (the name the test reports under); work (the
# test's temporary folder) before expected_table.
# shellcheck shell=bash disable=SC2034,SC2154  # sourced: the tests use its variables, it uses theirs

root=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/../.." && pwd -P)
build=$(cd -- "${1:-$root/build}" && pwd -P) || { echo "no build folder ${1:-$root/build}" >&2; exit 2; }
quelmark=$build/quelmark
make_product=$build/make_product
batch_tool=$build/quelmark-batch
[[ -x $quelmark && -x $make_product && -x $batch_tool ]] ||
    { echo "build quelmark, quelmark-batch and make_product first (make)" >&2; exit 2; }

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

# The ssh tests' user, qmbatch, is shared by every run on the machine (other
# build folders, other clones): one run at a time, waiting at most ten
# minutes for another to end.
lock_test_user() {
    exec 9> /run/lock/quelmark_batch_ssh_test.lock || exit 2
    flock -w 600 9 || { echo "$suite: another run held the ssh test user for ten minutes" >&2; exit 1; }
}

# Takes the test user's lock, makes the folder $work and starts the server
# there (start_test_sshd); at exit, stops it and removes $work and the test
# user's ~/.parallel.
begin_test_sshd() {
    lock_test_user
    work=$(mktemp -d)
    sshd_pid='' home=''
    trap end_test_sshd EXIT
    start_test_sshd
}
# The build's quelmark, quelmark-batch, its job runner and make_product,
# copied to $work/build, where the test user can run them.
programs_for_test_user() {
    mkdir -m 755 "$work/build" &&
        cp -- "$quelmark" "$batch_tool" "$build/quelmark-batch-job" "$make_product" "$work/build/" &&
        chmod 755 "$work/build"/* || exit 2
}
end_test_sshd() {
    stop_pid "$sshd_pid"
    rm -rf -- "$work"
    [[ -z $home ]] || rm -rf -- "$home/.parallel"
}

# Starts OpenSSH's sshd on 127.0.0.1, on a free port, with host and user keys
# made in $work/keys, for the test user qmbatch (made when missing, and
# marked; its home stays empty, so a login starts fast). Sets user, home,
# port and sshd_pid, and exports PARALLEL_SSH, with which host "far" is that
# user on that server. Needs root; the caller holds lock_test_user and stops
# sshd_pid.
start_test_sshd() {
    local marker="quelmark-batch test user"
    PATH=$PATH:/usr/sbin:/sbin
    user=qmbatch
    chmod 711 "$work"
    if ! id "$user" >/dev/null 2>&1; then
        useradd --no-create-home --home-dir "/home/$user" --shell /bin/bash --comment "$marker" "$user" || exit 2
    fi
    [[ $(getent passwd "$user" | cut -d: -f5) == "$marker" ]] ||
        skip "a user $user exists that these tests did not make; it is left alone"
    # An account without a password is locked ("!"), and sshd without PAM
    # turns a locked account away; "*" lets the key log in.
    usermod -p '*' "$user" || exit 2
    home=$(getent passwd "$user" | cut -d: -f6)
    mkdir -p -- "$home" && chown "$user:" "$home" && chmod 700 "$home" || exit 2
    rm -rf -- "$home/.parallel"

    mkdir -m 700 "$work/keys"
    ssh-keygen -q -t ed25519 -N '' -C "test host" -f "$work/keys/host_key" || exit 2
    ssh-keygen -q -t ed25519 -N '' -C "test user" -f "$work/keys/user_key" || exit 2
    cp "$work/keys/user_key.pub" "$work/authorized_keys" && chmod 644 "$work/authorized_keys"
    mkdir -p /run/sshd
    port=$(free_port) || exit 2
    cat > "$work/keys/sshd_config" <<END
ListenAddress 127.0.0.1
Port $port
HostKey $work/keys/host_key
PidFile $work/keys/sshd.pid
AuthorizedKeysFile $work/authorized_keys
AllowUsers $user
UsePAM no
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin no
MaxStartups 64
MaxSessions 64
END
    echo "[127.0.0.1]:$port $(cat "$work/keys/host_key.pub")" > "$work/keys/known_hosts"
    cat > "$work/keys/ssh_config" <<END
Host far
    HostName 127.0.0.1
    Port $port
    User $user
    IdentityFile $work/keys/user_key
    IdentitiesOnly yes
    UserKnownHostsFile $work/keys/known_hosts
    StrictHostKeyChecking yes
    BatchMode yes
    ConnectTimeout 10
END
    /usr/sbin/sshd -t -f "$work/keys/sshd_config" || exit 2
    /usr/sbin/sshd -D -e -f "$work/keys/sshd_config" 2> "$work/sshd.log" &
    sshd_pid=$!
    export PARALLEL_SSH="ssh -F $work/keys/ssh_config"
    # shellcheck disable=SC2086  # a command with its options, split into words as GNU parallel splits it
    if ! wait_until 20 $PARALLEL_SSH far true 2>/dev/null; then
        cat "$work/sshd.log" >&2
        echo "FAILED: no login through sshd on 127.0.0.1:$port within 20 s" >&2
        exit 1
    fi
}
