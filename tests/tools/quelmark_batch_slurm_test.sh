#!/bin/bash
# End-to-end test of quelmark-batch --slurm-array on a single-node Slurm
# cluster that the test starts: munged with its own key and socket,
# slurmctld and slurmd from a generated slurm.conf (one node with this
# machine's CPUs and memory), every address 127.0.0.1, all state in a
# temporary folder. A three-task array converts chunks of products, one of
# which fails; the failed task must show FAILED, and submitting the script
# again must convert only what failed. The tasks run the batch's own
# quelmark and job runner (neither is where quelmark-batch would look), and
# the tables' folder's name holds a blank, quotes, '%' and '#', which the
# script's #SBATCH --output line must carry with its %a.
#
#   tests/tools/quelmark_batch_slurm_test.sh [BUILD_FOLDER]     (default: build)
#
# Runs as root (slurmd starts the jobs). Every address in slurm.conf is
# 127.0.0.1, the daemons listen on it alone, and the ports are free ones.
set -uo pipefail

suite='quelmark-batch on Slurm'
PATH=$PATH:/usr/sbin:/sbin
# shellcheck source=tests/tools/batch_test_lib.sh
source "$(dirname -- "$0")/batch_test_lib.sh"
[[ $(id -u) -eq 0 ]] || skip "needs root, to start slurmd"
need_commands parallel munged munge unmunge slurmctld slurmd sbatch squeue scontrol sinfo

work=$(mktemp -d)
munged_pid="" slurmctld_pid="" slurmd_pid=""
cleanup() {
    stop_pid "$slurmd_pid"
    stop_pid "$slurmctld_pid"
    stop_pid "$munged_pid"
    rm -rf -- "$work"
}
trap cleanup EXIT
cd -- "$work" || exit 2
show_logs() { tail -n 20 "$work"/*.log >&2; }

# --- munged, with its own key and socket. -------------------------------------
mkdir -m 711 munge
if command -v mungekey >/dev/null; then
    mungekey --create --keyfile=munge/munge.key || exit 2
else
    dd if=/dev/urandom of=munge/munge.key bs=1024 count=1 status=none || exit 2
fi
chmod 600 munge/munge.key
socket=$work/munge/socket
# --force: the folders above a temporary one are not owned by the daemon's
# user, which munged otherwise refuses.
munged --foreground --force --socket="$socket" --key-file=munge/munge.key --pid-file=munge/pid \
    --log-file="$work/munged.log" --seed-file=munge/seed > munged.out 2>&1 &
munged_pid=$!
credential_ok() { munge -S "$socket" -n 2>/dev/null | unmunge -S "$socket" >/dev/null 2>&1; }
wait_until 20 credential_ok || { cat munged.out >&2; echo "FAILED: munged did not start within 20 s" >&2; exit 1; }

# --- slurmctld and slurmd. ------------------------------------------------------
rm -rf state spool && mkdir state spool
controller_port=$(free_port) && node_port=$(free_port) || exit 2
while ((node_port == controller_port)); do node_port=$(free_port); done
host=$(hostname -s)
# This machine as slurmd sees it: CPUs, sockets, cores, threads and memory.
node=$(slurmd -C | sed -n '1s/^NodeName=[^ ]* //p')
[[ $node == *CPUs=* ]] || { echo "FAILED: slurmd -C printed no node line" >&2; exit 1; }
cat > slurm.conf <<END
ClusterName=quelmarktest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$controller_port
SlurmdPort=$node_port
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/filetxt
JobCompLoc=$work/jobcomp.txt
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
ReturnToService=2
# Listen on 127.0.0.1 alone, not on every address of the machine.
CommunicationParameters=NoInAddrAny,NoCtldInAddrAny
NodeName=qbnode NodeHostname=$host NodeAddr=127.0.0.1 $node State=UNKNOWN
PartitionName=quelmarktest Nodes=qbnode Default=YES MaxTime=INFINITE State=UP
END
export SLURM_CONF=$work/slurm.conf
slurmctld -D > slurmctld.out 2>&1 &
slurmctld_pid=$!
slurmd -D -N qbnode > slurmd.out 2>&1 &
slurmd_pid=$!
node_idle() { [[ $(sinfo -h -n qbnode -o %t 2>/dev/null) == idle ]]; }
wait_until 60 node_idle || { show_logs; echo "FAILED: the node is not idle within 60 s" >&2; exit 1; }

# Waits up to 180 s for job JOB to leave the queue. squeue's exit status
# tells a finished job (status 0, no line) from a query that failed.
wait_for_job() {   # wait_for_job JOB
    local job=$1 output status tries=360
    while ((tries-- > 0)); do
        output=$(squeue -h -j "$job" -o '%i %T' 2>&1)
        status=$?
        ((status == 0)) && [[ -z $output ]] && return 0
        sleep 0.5
    done
    echo "  job $job still queued after 180 s (squeue exit status $status: $output)" >&2
    show_logs
    return 1
}
# The state of array task TASK of job JOB, as scontrol shows it.
task_state() {   # task_state JOB TASK
    scontrol show job "$1_$2" 2>/dev/null | sed -n 's/^ *JobState=\([A-Z_]*\).*/\1/p' | head -n 1
}

# --- Products in three chunks; the first chunk holds a pipe. ---------------
mkdir products expected
for k in 1 2 3 4 5; do
    "$make_product" "products/p$k.bin" --seed "$k" || exit 2
    expected_table "products/p$k.bin" "expected/p$k.bin.txt" || exit 2
done
mkfifo products/bad.bin
# quelmark-batch alone in a folder: the job runner is only where
# --job-runner names it.
mkdir tool runner
cp -- "$batch_tool" tool/quelmark-batch && cp -- "$build/quelmark-batch-job" runner/quelmark-batch-job || exit 2
tables="$work/odd \"dir\" 100% #1"
output=$(QUELMARK_OPTIONS=-Wl,Rq tool/quelmark-batch --quelmark "$quelmark" \
    --job-runner runner/quelmark-batch-job --slurm-array 3 -o "$tables" products 2>&1)
script=$tables/quelmark-batch.joblog.sbatch
check "the array's script is written ($output)" test -x "$script"
output=$("$batch_tool" --quelmark "$quelmark" --slurm-array 1 --joblog "$work/back\\slash.joblog" products 2>&1)
status=$?
check "a job log path with a backslash, which turns off %a, is refused (got $status: $output)" \
    test "$status" -eq 2 -a ! -e "$work/back\\slash.joblog.sbatch"
check "the refusal names the backslash" contains "$output" "backslash"

# --- The first submission. ----------------------------------------------------
job=$(sbatch --parsable "$script" 2>&1)
check "sbatch takes the script (got: $job)" test -n "$job" -a -z "${job//[0-9]/}"
check "the job array ends" wait_for_job "$job"
for k in 1 2 3 4 5; do
    check "task tables: p$k.bin" same_file "$tables/p$k.bin.txt" "expected/p$k.bin.txt"
done
check "the pipe has no table" test ! -e "$tables/bad.bin.txt"
check "each task's summary went to its own file, %a expanded ($(cd "$tables" && echo *.out))" \
    test -s "$tables/quelmark-batch.joblog.task1.out" -a -s "$tables/quelmark-batch.joblog.task2.out" \
        -a -s "$tables/quelmark-batch.joblog.task3.out"
states="$(task_state "$job" 1) $(task_state "$job" 2) $(task_state "$job" 3)"
echo "$suite: job $job (slurmctld on port $controller_port, slurmd on $node_port): tasks $states"
check "the pipe's task shows FAILED, the others COMPLETED (got $states)" test "$states" = "FAILED COMPLETED COMPLETED"
check "the job completion log records the task FAILED" \
    grep -qE "JobState=FAILED .*ArrayJobId=$job ArrayTaskId=1 " jobcomp.txt
check "the task's summary names the pipe, kept -Wl,Rq and all" \
    grep -qF "  $work/products/bad.bin: special file: exit status 8: An I/O statement cannot be executed" \
        "$tables/quelmark-batch.joblog.task1.out"

# --- Submitted again after fixing the cause: only the failed one runs. -----
rm products/bad.bin
"$make_product" products/bad.bin --seed 6 || exit 2
expected_table products/bad.bin expected/bad.bin.txt || exit 2
before=$(stat -c '%i %Y %n' "$tables"/p*.bin.txt)
job2=$(sbatch --parsable "$script" 2>&1)
check "sbatch takes the script again (got: $job2)" test -n "$job2" -a -z "${job2//[0-9]/}"
check "the second job array ends" wait_for_job "$job2"
states="$(task_state "$job2" 1) $(task_state "$job2" 2) $(task_state "$job2" 3)"
echo "$suite: job $job2, the same script again: tasks $states"
check "every task of the second array COMPLETED (got $states)" test "$states" = "COMPLETED COMPLETED COMPLETED"
check "the fixed product's table is quelmark's" same_file "$tables/bad.bin.txt" expected/bad.bin.txt
check "the first task converted only the fixed product" \
    grep -qF "ran 1 conversion; 2 of 2 products converted" "$tables/quelmark-batch.joblog.task1.out"
again=0
for k in 2 3; do
    grep -qF "ran 0 conversions; 2 of 2 products converted" "$tables/quelmark-batch.joblog.task$k.out" && again=$((again + 1))
done
check "the other tasks converted nothing again" test "$again" -eq 2
check "the other tables were left as they were" test "$(stat -c '%i %Y %n' "$tables"/p*.bin.txt)" = "$before"

for daemon in slurmd slurmctld munged; do
    pid_variable=${daemon}_pid
    stop_pid "${!pid_variable}"
    check "$daemon is stopped" eval "! kill -0 ${!pid_variable} 2>/dev/null"
    printf -v "$pid_variable" '%s' ''
done
finish
