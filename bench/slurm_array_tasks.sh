#!/bin/bash
# Measures what a task of a Slurm job array costs, on the tests' single-node
# Slurm cluster (127.0.0.1, its own ports, munge key and state in a
# temporary folder): an array of TASKS tasks, one product each, is written
# once and submitted ROUNDS times. The first submission converts the
# products; every later one finds them converted, so its time is the cost
# of the tasks alone (Slurm's scheduling and start of each task, and
# quelmark-batch's start, its look at its state and its end). For scale, the
# same products are converted once on this machine by one job runner
# (quelmark-batch -j 1). Prints the median seconds of an array, and those a
# task and a product cost. As root.
#
#   bench/slurm_array_tasks.sh [BUILD_FOLDER] [--tasks N (default 20)] [--rounds R (default 5)]
set -uo pipefail

suite='a Slurm job array, measured'
root=$(cd -- "$(dirname -- "$0")/.." && pwd -P)
build=$root/build
if [[ $# -gt 0 && $1 != -* ]]; then build=$1; shift; fi
tasks=20 rounds=5
while [[ $# -gt 0 ]]; do
    case $1 in
    --tasks) tasks=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) echo "usage: bench/slurm_array_tasks.sh [BUILD_FOLDER] [--tasks N] [--rounds R]" >&2; exit 2 ;;
    esac
done
# shellcheck source=tests/tools/batch_test_lib.sh
source "$root/tests/tools/batch_test_lib.sh" "$build"
[[ $(id -u) -eq 0 ]] || { echo "$suite: run as root (the daemons run as root)" >&2; exit 2; }
need_commands munged slurmctld slurmd sbatch squeue sinfo scontrol

work=$(mktemp -d /tmp/quelmark-slurm-bench.XXXXXX) || exit 1
cleanup() { end_test_slurm; rm -rf -- "$work"; }
trap cleanup EXIT
start_test_slurm "$work/slurm" "$((tasks + 1))" || exit 1
cd -- "$work" || exit 1

mkdir products tables here
for ((i = 0; i < tasks; i++)); do "$make_product" "products/p$i.bin" --seed "$i" || exit 1; done

now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" -v f="$3" 'BEGIN { printf f, a / b }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

start=$(now)
"$batch_tool" --no-bar -j 1 -o here products > /dev/null || exit 1
local_seconds=$(elapsed "$start" "$(now)")

"$batch_tool" --slurm-array "$tasks" -o tables products > /dev/null || exit 1
script=tables/quelmark-batch.joblog.sbatch
runs=()
for ((round = 0; round <= rounds; round++)); do
    start=$(now)
    job=$(sbatch --parsable "$script") || exit 1
    wait_for_slurm_job "${job%%;*}" 900 || exit 1
    seconds=$(elapsed "$start" "$(now)")
    if ((round == 0)); then
        first=$seconds
        # Every product must be converted before the later rounds count.
        "$batch_tool" --status tables/quelmark-batch.joblog > /dev/null ||
            { echo "$suite: the first submission left products unconverted" >&2; exit 1; }
    else
        runs+=("$seconds")
    fi
done
again=$(median "${runs[@]}")
cpus=$(sinfo -h -o %C | cut -d/ -f4)
echo "$suite: $tasks tasks of 1 CPU on one node of $cpus CPUs"
echo "  first submission (one conversion a task): $first s"
echo "  later submissions (nothing to convert), median of $rounds: $again s (${runs[*]})"
echo "  a task: $(ratio "$again" "$tasks" %.2f) s of the array's time"
echo "  a product converted on this machine by one job runner: $(ratio "$local_seconds" "$tasks" %.4f) s ($local_seconds s for $tasks)"
