#!/bin/bash
# End-to-end test of quelmark-batch --slurm-array on a single-node Slurm
# cluster that the test starts: munged with its own key and socket,
# slurmctld and slurmd from a generated slurm.conf (one node with this
# machine's CPUs and memory), every address 127.0.0.1, all state in a
# temporary folder, and MaxArraySize=4 (task ids 0 to 3). A four-task
# array converts chunks of products, one of which fails; the failed task
# must show FAILED, --status must sum up the whole array and print the
# sbatch --array command that submits the failed task alone, which must run
# it alone (the job completion records say so); submitted whole again, the
# tasks with nothing left must end at once, without their job runner. An
# array over the limit is refused with nothing written, and --slurm-array
# without a number stays within the limit. The tasks run the batch's own
# quelmark and job runner (neither is where quelmark-batch would look), and
# the tables' folder's name holds a blank, quotes, '%' and '#', which the
# script's #SBATCH --output line must carry with its %a.
#
#   tests/tools/quelmark_batch_slurm_test.sh [BUILD_FOLDER]     (default: build)
#
# Runs as root (slurmd starts the jobs). The cluster is the tests' own
# (start_test_slurm in tests/tools/batch_test_lib.sh): every address in
# slurm.conf is 127.0.0.1, the daemons listen on it alone, and the ports are
# free ones.
set -uo pipefail

suite='quelmark-batch on Slurm'
PATH=$PATH:/usr/sbin:/sbin
# shellcheck source=tests/tools/batch_test_lib.sh
source "$(dirname -- "$0")/batch_test_lib.sh"
[[ $(id -u) -eq 0 ]] || skip "needs root, to start slurmd"
need_commands parallel munged munge unmunge slurmctld slurmd sbatch squeue scontrol sinfo

work=$(mktemp -d)
cleanup() {
    end_test_slurm
    rm -rf -- "$work"
}
trap cleanup EXIT
cd -- "$work" || exit 2
start_test_slurm "$work/slurm" 4 || { echo "FAILED: the Slurm cluster did not start" >&2; exit 1; }

# --- Products in four chunks; the first chunk holds a pipe alone. ----------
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
joblog=$tables/quelmark-batch.joblog
output=$(QUELMARK_OPTIONS=-Wl,Rq tool/quelmark-batch --quelmark "$quelmark" \
    --job-runner runner/quelmark-batch-job --slurm-array 4 -o "$tables" products 2>&1)
script=$joblog.sbatch
check "the array's script is written ($output)" test -x "$script"
check "as many tasks as MaxArraySize, ids 0 to 3 ($output)" grep -qx '#SBATCH --array=0-3' "$script"
check "the limit is the cluster's ($output)" \
    contains "$output" "at most 4 array tasks on this cluster (MaxArraySize = 4, from scontrol show config)"
output=$("$batch_tool" --quelmark "$quelmark" --slurm-array 1 --joblog "$work/back\\slash.joblog" products 2>&1)
status=$?
check "a job log path with a backslash, which turns off %a, is refused (got $status: $output)" \
    test "$status" -eq 2 -a ! -e "$work/back\\slash.joblog.sbatch"
check "the refusal names the backslash" contains "$output" "backslash"

# --- More tasks than MaxArraySize: refused, nothing written. ------------------
before=$(ls -AR products)
output=$("$batch_tool" --quelmark "$quelmark" --slurm-array 5 -o "$work/over" products 2>&1)
status=$?
check "five tasks over a limit of four are refused (got $status: $output)" test "$status" -eq 2
check "the refusal names the limit" \
    contains "$output" "more array tasks than the cluster takes, at most 4 (MaxArraySize = 4, from scontrol show config)"
check "nothing was written" test ! -e "$work/over" -a "$(ls -AR products)" = "$before"

# --- Without a number: about 1000 products a task, within the limit. --------
mkdir many
(cd many && touch p{0001..4001}.bin) || exit 2
output=$("$batch_tool" --quelmark "$quelmark" --slurm-array -o many-out many 2>&1)
status=$?
many_said=$output
check "--slurm-array alone takes 4001 products (got $status: $output)" test "$status" -eq 0
check "it asks for 5 tasks and gets the limit's 4 ($output)" contains "$output" "4 array tasks over 4001 products"
check "the script's array is 0-3" grep -qx '#SBATCH --array=0-3' many-out/quelmark-batch.joblog.sbatch
output=$("$batch_tool" --quelmark "$quelmark" --slurm-array -o few-out products 2>&1)
check "six products make one task ($output)" grep -qx '#SBATCH --array=0-0' few-out/quelmark-batch.joblog.sbatch
# The one task leaves the node's other idle CPUs unused: said, from sinfo.
idle=$(sinfo -h -p "$slurm_partition" -o %C | cut -d/ -f2)
if ((idle > 1)); then
    use=$((idle < 6 ? idle : 6))
    check "the one task says it leaves $((idle - 1)) of $idle idle CPUs unused ($output)" contains "$output" \
        "1 array task of 1 CPU uses 1 of the $idle idle CPUs of partition $slurm_partition (from sinfo); --slurm-array $use would use $use"
else
    check "a node of one idle CPU has nothing to say of idle CPUs ($output)" lacks "$output" idle
fi
check "the many products' four tasks at the limit say nothing of idle CPUs" lacks "$many_said" idle

# --- The first submission. ----------------------------------------------------
# Waits up to 10 s for job JOB's completion records: COUNT lines.
records() { grep -c "ArrayJobId=$1 " "$slurm_jobcomp" 2>/dev/null; }
records_are() { [[ $(records "$1") -eq $2 ]]; }
job=$(sbatch --parsable "$script" 2>&1)
check "sbatch takes the script (got: $job)" test -n "$job" -a -z "${job//[0-9]/}"
check "the job array ends" wait_for_slurm_job "$job"
for k in 1 2 3 4 5; do
    check "task tables: p$k.bin" same_file "$tables/p$k.bin.txt" "expected/p$k.bin.txt"
done
check "the pipe has no table" test ! -e "$tables/bad.bin.txt"
out() { echo "$joblog.tasks/task$1.out"; }
check "each task's output went to its own file, %a expanded ($(cd "$tables" && echo *.out))" \
    test -s "$(out 0)" -a -s "$(out 1)" -a -s "$(out 2)" -a -s "$(out 3)"
headers=0
for k in 0 1 2 3; do
    head -n 1 "$(out "$k")" | grep -qE "^quelmark-batch: Slurm job $job, array task $k, on [^,]+, [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " &&
        headers=$((headers + 1))
done
check "each task's output starts with its job, task and date ($(head -n 1 "$(out 0)"))" test "$headers" -eq 4
states="$(slurm_task_state "$job" 0) $(slurm_task_state "$job" 1) $(slurm_task_state "$job" 2) $(slurm_task_state "$job" 3)"
echo "$suite: job $job (slurmctld on port $slurmctld_port, slurmd on $slurmd_port): tasks $states"
check "the pipe's task shows FAILED, the others COMPLETED (got $states)" \
    test "$states" = "FAILED COMPLETED COMPLETED COMPLETED"
check "the job completion log records the task FAILED" \
    wait_until 10 grep -qE "JobState=FAILED .*ArrayJobId=$job ArrayTaskId=0 " "$slurm_jobcomp"
check "the task's summary names the pipe, kept -Wl,Rq and all" \
    grep -qF "  $work/products/bad.bin: special file: exit status 8: An I/O statement cannot be executed" "$(out 0)"
check "the task's advice is to submit it again ($(tail -n 2 "$(out 0)"))" \
    grep -qF "convert only these with: sbatch --array=0 '$script'" "$(out 0)"
check "the task's advice is not a retry here" eval "! grep -q -- --retry-failed \"\$(out 0)\""
check "a task without failures gives no advice" eval "! grep -q 'convert only' \"\$(out 1)\""

echo "$suite: task 0's output:"
sed 's/^/    /' "$(out 0)"

# --- The whole array's status. ------------------------------------------------
output=$("$batch_tool" --status "$joblog" 2>&1)
status=$?
echo "$suite: --status after the first submission:"
printf '%s\n' "$output" | sed 's/^/    /'
check "the status of an array with a failure exits 1 (got $status)" test "$status" -eq 1
check "the status counts every task's products" contains "$output" "5 of 6 products converted, 1 failed, 0 not run yet"
check "the status names the failed task and product" \
    contains "$output" $'1 failed, in task 0:\n  task 0: '"$work/products/bad.bin: special file: exit status 8"
rerun=$(sed -n 's/^quelmark-batch: after fixing the cause, convert only what failed with: //p' <<< "$output")
check "the status prints the command that submits the failed task alone (got: $rerun)" \
    test "$rerun" = "sbatch --array=0 '$script'"

# --- The printed command, after fixing the cause: only that task runs. -------
rm products/bad.bin
"$make_product" products/bad.bin --seed 6 || exit 2
expected_table products/bad.bin expected/bad.bin.txt || exit 2
before=$(stat -c '%i %Y %n' "$tables"/p*.bin.txt)
submitted=$(eval "$rerun" 2>&1)
job2=${submitted##* }
check "the printed command submits a job (got: $submitted)" test -n "$job2" -a -z "${job2//[0-9]/}"
check "the resubmitted task ends" wait_for_slurm_job "$job2"
check "the job completion log has one task of it" wait_until 10 records_are "$job2" 1
check "that task is task 0, COMPLETED ($(grep "ArrayJobId=$job2 " "$slurm_jobcomp"))" \
    grep -qE "JobState=COMPLETED .*ArrayJobId=$job2 ArrayTaskId=0 " "$slurm_jobcomp"
check "the fixed product's table is quelmark's" same_file "$tables/bad.bin.txt" expected/bad.bin.txt
check "the task converted only the fixed product" grep -qF "ran 1 conversion; 1 of 1 product converted" "$(out 0)"
check "the other tasks did not run again" test "$(grep -c '^quelmark-batch: Slurm job' "$(out 1)")" -eq 1
output=$("$batch_tool" --status "$joblog" 2>&1)
status=$?
check "the status is now 0 (got $status)" test "$status" -eq 0
check "every product is converted ($output)" contains "$output" "6 of 6 products converted, 0 failed, 0 not run yet"
check "no command is offered" eval "! contains \"\$output\" 'convert only'"

# --- The whole array again: tasks with nothing left end at once. ------------
mv runner/quelmark-batch-job runner/moved-away || exit 2
job3=$(sbatch --parsable "$script" 2>&1)
check "sbatch takes the script again (got: $job3)" test -n "$job3" -a -z "${job3//[0-9]/}"
check "the third job array ends" wait_for_slurm_job "$job3"
states="$(slurm_task_state "$job3" 0) $(slurm_task_state "$job3" 1) $(slurm_task_state "$job3" 2) $(slurm_task_state "$job3" 3)"
echo "$suite: job $job3, the whole script again, its job runner moved away: tasks $states"
check "every task COMPLETED without its job runner (got $states)" \
    test "$states" = "COMPLETED COMPLETED COMPLETED COMPLETED"
again=0
for k in 0 1 2 3; do
    tail -n 1 "$(out "$k")" | grep -qE "^quelmark-batch: ran 0 conversions; ([12]) of \1 products? converted$" &&
        again=$((again + 1))
done
check "no task converted anything again" test "$again" -eq 4
check "the tables were left as they were" test "$(stat -c '%i %Y %n' "$tables"/p*.bin.txt)" = "$before"

daemons=("slurmd $slurmd_pid" "slurmctld $slurmctld_pid" "munged $munged_pid")
end_test_slurm
for daemon in "${daemons[@]}"; do
    check "${daemon% *} is stopped" eval "! kill -0 ${daemon#* } 2>/dev/null"
done
finish
