#!/bin/bash
# Measures the CPU time of quelmark-batch's copies over ssh (-S 1/far: each
# group copied to the host, converted there, its tables copied back) against
# a push reference: the products' bytes through one ssh connection into
# /dev/null, plus bare quelmark conversions of the same products here.
# The host is the ssh tests' OpenSSH server and test user on 127.0.0.1 (its
# own port, keys and state in a temporary folder); bench/batch_copy_run.py
# starts it afresh for every measured run, in the foreground as its own
# child, so that the CPU time of both sides of every connection is counted
# (see there). As root.
#
#   bench/batch_copy_run.sh [BUILD_FOLDER] [batch_copy_run.py OPTION]...
#       --products N (default 40)   --rounds R (default 5)
set -uo pipefail

suite='quelmark-batch copies over ssh, measured'
root=$(cd -- "$(dirname -- "$0")/.." && pwd -P)
build=$root/build
if [[ $# -gt 0 && $1 != -* ]]; then build=$1; shift; fi
# shellcheck source=tests/tools/batch_test_lib.sh
source "$root/tests/tools/batch_test_lib.sh" "$build"
[[ $(id -u) -eq 0 ]] || { echo "$suite: run as root (it makes the test user and /run/sshd)" >&2; exit 2; }
need_commands parallel rsync sshd ssh ssh-keygen useradd python3

# The user, keys and configuration of the tests' server; the server started
# here only proves the login works, and is stopped before the measures.
begin_test_sshd
stop_pid "$sshd_pid"
sshd_pid=

programs_for_test_user

python3 "$root/bench/batch_copy_run.py" --work "$work" --port "$port" "$@"
