# Shared by the quelmark-batch tests and benchmarks (sourced): the build's
# programs, checks that count, expected tables, the packages a test needs,
# and the daemons that a test or benchmark starts and stops: an OpenSSH
# server and a single-node Slurm cluster, both on 127.0.0.1.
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

# Starts a single-node Slurm cluster on 127.0.0.1, everything it keeps in
# FOLDER (new or empty, made when missing; the caller removes it after
# end_test_slurm): munged with its own key
# and socket, then slurmctld and slurmd from a generated slurm.conf (one node
# with this machine's CPUs and memory, free ports, the daemons listening on
# 127.0.0.1 alone, MaxArraySize=MAX_ARRAY_SIZE, 4 by default) and a job
# completion file. Waits at most 20 s for munged and 60 s for the node to be
# idle; returns 1, saying why on standard error, when either does not come.
# Needs root (slurmd starts the jobs), and the lib's wait_until, free_port
# and stop_pid alone. Sets:
#   munged_pid slurmctld_pid slurmd_pid   the daemons, for end_test_slurm
#   slurm_folder                           FOLDER's absolute path: the logs
#                                          (*.log) and daemons' output (*.out)
#   SLURM_CONF (exported)                  the configuration, for sbatch,
#                                          squeue, scontrol and sinfo
#   slurmctld_port slurmd_port             their ports
#   slurm_node slurm_partition             the node's and partition's names
#   slurm_jobcomp                          the job completion file
#   munge_socket                           munged's socket
# Call end_test_slurm at exit, also after a failed start.
start_test_slurm() {   # start_test_slurm FOLDER [MAX_ARRAY_SIZE]
    local folder max_array=${2:-4} host node
    munged_pid='' slurmctld_pid='' slurmd_pid=''
    PATH=$PATH:/usr/sbin:/sbin
    mkdir -p -- "$1" && folder=$(cd -- "$1" && pwd -P) || return 1
    slurm_folder=$folder slurm_node=qbnode slurm_partition=quelmarktest slurm_jobcomp=$folder/jobcomp.txt
    munge_socket=$folder/munge/socket

    mkdir -m 711 "$folder/munge" || return 1
    if command -v mungekey >/dev/null; then
        mungekey --create --keyfile="$folder/munge/munge.key" || return 1
    else
        dd if=/dev/urandom of="$folder/munge/munge.key" bs=1024 count=1 status=none || return 1
    fi
    chmod 600 "$folder/munge/munge.key"
    # --force: the folders above a temporary one are not owned by the
    # daemon's user, which munged otherwise refuses.
    munged --foreground --force --socket="$munge_socket" --key-file="$folder/munge/munge.key" \
        --pid-file="$folder/munge/pid" --log-file="$folder/munged.log" --seed-file="$folder/munge/seed" \
        > "$folder/munged.out" 2>&1 &
    munged_pid=$!
    if ! wait_until 20 munge_credential_works; then
        cat "$folder/munged.out" >&2
        echo "munged did not start within 20 s" >&2
        return 1
    fi

    mkdir "$folder/state" "$folder/spool" || return 1
    slurmctld_port=$(free_port) && slurmd_port=$(free_port) || return 1
    while ((slurmd_port == slurmctld_port)); do slurmd_port=$(free_port) || return 1; done
    host=$(hostname -s)
    # This machine as slurmd sees it: CPUs, sockets, cores, threads and memory.
    node=$(slurmd -C | sed -n '1s/^NodeName=[^ ]* //p')
    [[ $node == *CPUs=* ]] || { echo "slurmd -C printed no node line" >&2; return 1; }
    cat > "$folder/slurm.conf" <<END
ClusterName=quelmarktest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$slurmctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$folder/state
SlurmdSpoolDir=$folder/spool
SlurmctldPidFile=$folder/slurmctld.pid
SlurmdPidFile=$folder/slurmd.pid
SlurmctldLogFile=$folder/slurmctld.log
SlurmdLogFile=$folder/slurmd.log
AuthType=auth/munge
AuthInfo=socket=$munge_socket
CredType=cred/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/filetxt
JobCompLoc=$slurm_jobcomp
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
ReturnToService=2
MaxArraySize=$max_array
# Listen on 127.0.0.1 alone, not on every address of the machine.
CommunicationParameters=NoInAddrAny,NoCtldInAddrAny
NodeName=$slurm_node NodeHostname=$host NodeAddr=127.0.0.1 $node State=UNKNOWN
PartitionName=$slurm_partition Nodes=$slurm_node Default=YES MaxTime=INFINITE State=UP
END
    export SLURM_CONF=$folder/slurm.conf
    slurmctld -D > "$folder/slurmctld.out" 2>&1 &
    slurmctld_pid=$!
    slurmd -D -N "$slurm_node" > "$folder/slurmd.out" 2>&1 &
    slurmd_pid=$!
    if ! wait_until 60 slurm_node_idle; then
        show_test_slurm_logs
        echo "the Slurm node is not idle within 60 s" >&2
        return 1
    fi
}
# Stops the daemons of start_test_slurm by their pids, slurmd first.
end_test_slurm() {
    stop_pid "${slurmd_pid-}"
    stop_pid "${slurmctld_pid-}"
    stop_pid "${munged_pid-}"
    slurmd_pid='' slurmctld_pid='' munged_pid=''
}
# Whether munged gives a credential that it takes back.
munge_credential_works() {
    munge -S "$munge_socket" -n 2>/dev/null | unmunge -S "$munge_socket" >/dev/null 2>&1
}
slurm_node_idle() { [[ $(sinfo -h -n "$slurm_node" -o %t 2>/dev/null) == idle ]]; }
# The last lines of the daemons' logs, on standard error.
show_test_slurm_logs() { tail -n 20 "$slurm_folder"/*.log >&2; }

# Waits up to SECONDS (default 180) for job JOB to leave the queue. squeue's
# exit status tells a finished job (status 0, no line) from a query that
# failed.
wait_for_slurm_job() {   # wait_for_slurm_job JOB [SECONDS]
    local job=$1 output status=0 tries=$((${2:-180} * 2))
    while ((tries-- > 0)); do
        output=$(squeue -h -j "$job" -o '%i %T' 2>&1)
        status=$?
        ((status == 0)) && [[ -z $output ]] && return 0
        sleep 0.5
    done
    echo "  job $job still queued after ${2:-180} s (squeue exit status $status: $output)" >&2
    show_test_slurm_logs
    return 1
}
# The state of array task TASK of job JOB, as scontrol shows it.
slurm_task_state() {   # slurm_task_state JOB TASK
    scontrol show job "$1_$2" 2>/dev/null | sed -n 's/^ *JobState=\([A-Z_]*\).*/\1/p' | head -n 1
}
