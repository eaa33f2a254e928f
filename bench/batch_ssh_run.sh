#!/bin/bash
# Times quelmark-batch -S over a real OpenSSH server on 127.0.0.1 (the ssh
# tests' server and test user, started here and stopped at the end) against
# bare quelmark runs one after the other, with bench/batch_run.py. The CPU
# counted is the whole machine's, as the host's side of a job runs under
# sshd; run it on a quiet machine. As root.
#
#   bench/batch_ssh_run.sh [BUILD_DIR] [batch_run.py OPTION]...
#
# Without --batch options it times, besides the bare runs:
#   {build}/quelmark-batch -j 2 --no-bar -S far   (copies: each group goes
#                                                 to the host and back by
#                                                 rsync)
#   {build}/quelmark-batch -j 2 --no-bar          (on this machine)
# {build} is the folder where the programs are copied for the test user
# (batch_run.py's BUILD_DIR), which holds quelmark-batch too.
set -uo pipefail

suite='quelmark-batch over ssh, timed'
root=$(cd -- "$(dirname -- "$0")/.." && pwd -P)
build=$root/build
if [[ $# -gt 0 && $1 != -* ]]; then build=$1; shift; fi
# shellcheck source=tests/tools/batch_test_lib.sh
source "$root/tests/tools/batch_test_lib.sh" "$build"
[[ $(id -u) -eq 0 ]] || { echo "$suite: run as root (it makes the test user and /run/sshd)" >&2; exit 2; }
need_commands parallel rsync sshd ssh ssh-keygen useradd

begin_test_sshd
echo "$suite: sshd (pid $sshd_pid) on 127.0.0.1:$port" >&2

programs_for_test_user

batches=()
for arg in "$@"; do [[ $arg == --batch ]] && batches=(x); done
if ((${#batches[@]} == 0)); then
    set -- "$@" --batch '{build}/quelmark-batch -j 2 --no-bar -S far' --batch '{build}/quelmark-batch -j 2 --no-bar'
fi
python3 "$root/bench/batch_run.py" "$work/build" --machine-cpu "$@"
