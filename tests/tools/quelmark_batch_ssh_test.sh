#!/bin/bash
# End-to-end test of quelmark-batch over a real OpenSSH server that the
# test starts on 127.0.0.1, on a port of its own, with host and user keys made
# in a temporary folder; it logs in as the test user qmbatch (made when
# missing; its home stays empty, so a login starts fast). Batches run with
# copies and with a shared folder; their tables must equal those of a run on
# this machine, and a failure must be reported. A host named twice in -S is
# refused, as GNU parallel takes it as one host. ':' in copy mode must leave
# every product in place. A batch stopped by a signal while its groups run on
# the host says so, counts what the stop cut as not run, leaves nothing
# behind, there or here, and its retry converts what is missing. A host that
# cannot be reached is named with ssh's message. A front end killed outright
# leaves no process running for more than seconds, and what it left here and
# on the host goes with the retry on its job log.
#
#   tests/tools/quelmark_batch_ssh_test.sh [BUILD_FOLDER]     (default: build)
#
# Runs as root (it makes the test user and /run/sshd).
set -uo pipefail

suite='quelmark-batch over ssh'
PATH=$PATH:/usr/sbin:/sbin
# shellcheck source=tests/tools/batch_test_lib.sh
source "$(dirname -- "$0")/batch_test_lib.sh"
[[ $(id -u) -eq 0 ]] || skip "needs root, to make the test user and /run/sshd"
need_commands parallel rsync sshd ssh ssh-keygen useradd
begin_test_sshd
cd -- "$work" || exit 2
login() { $PARALLEL_SSH far "$@"; }
echo "$suite: sshd (pid $sshd_pid) on 127.0.0.1:$port"
check "the login is the test user's, in its home" test "$(login 'id -un; pwd')" = "$user"$'\n'"$home"

# --- Products and the tables of a run on this machine. --------------------
# Everything the test user must reach is in data/, open to all, so that a
# copy's clean-up that went wrong could delete products.
mkdir -m 777 data
mkdir -p bin && cp -- "$quelmark" bin/quelmark && chmod 755 bin bin/quelmark
qm=$work/bin/quelmark
mkdir -m 777 data/in
# shellcheck disable=SC2016  # shell syntax in a name, never run
names=("one (x).bin" 'two "y" $z.bin' "it's three.bin")
seed=0
for name in "${names[@]}"; do
    seed=$((seed + 1))
    "$make_product" "data/in/$name" --seed "$seed" || exit 2
done
"$make_product" data/in/cut.bin --seed 9 --size 5000 || exit 2
mkfifo data/in/bad.bin
sums() { (cd data/in && find . -type p && find . -type f -exec md5sum {} +) | sort; }
products_before=$(sums)
QUELMARK_OPTIONS=-Wl,Rq "$batch_tool" --quelmark "$qm" -o data/local data/in > local.log 2>&1
check "the run on this machine fails on the pipe alone" grep -q "ran 5 conversions; 4 of 5 products converted" local.log
tables=("${names[@]}" cut.bin)

same_tables() {   # same_tables FOLDER: every table equals the local run's
    local name
    for name in "${tables[@]}"; do
        same_file "data/local/$name.txt" "$1/$name.txt" || { echo "  differs: $1/$name.txt" >&2; return 1; }
    done
}
hosts_of() { cut -f 2 "$1" | sed 1d | sort -u | tr '\n' ' '; }

logins() { grep -c 'Accepted publickey' sshd.log; }
# rsync as GNU parallel runs it here, each call noted: "send" for a copy to a
# host, "return" for one back (which fails, as a broken connection would,
# when FAIL_COPY_BACK is set).
mkdir -p rsync-bin
cat > rsync-bin/rsync <<END
#!/bin/bash
case " \$* " in
    *" --version "*) ;;
    *--rsync-path=*) echo return >> "$work/rsync-calls"; [[ -z \${FAIL_COPY_BACK-} ]] || exit 12 ;;
    *) echo send >> "$work/rsync-calls" ;;
esac
exec $(command -v rsync) "\$@"
END
chmod +x rsync-bin/rsync
rsync_calls() { grep -c -x "$1" rsync-calls; }

# --- Copies to the ssh host. --------------------------------------------------
logins_before=$(logins)
: > rsync-calls
# Five products on one slot: groups of 2, 2 and 1.
output=$(QUELMARK_OPTIONS=-Wl,Rq PATH=$work/rsync-bin:$PATH "$batch_tool" --quelmark "$qm" -S far -j 1 -o data/copied data/in 2>&1)
status=$?
logins=$(($(logins) - logins_before))
jobs=$(($(wc -l < data/copied/quelmark-batch.joblog) - 1))
echo "$suite: copies: $logins ssh logins, $(rsync_calls send) copies there and $(rsync_calls return) back for $jobs jobs"
check "with copies, the pipe fails the batch (got $status)" test "$status" -eq 1
check "with copies, the summary reports the pipe's failure on the host" \
    grep -qxF "  $work/data/in/bad.bin: special file: exit status 8: An I/O statement cannot be executed for a special file (unit=10)." <<< "$output"
check "with copies, the summary counts the batch" contains "$output" "ran 5 conversions; 4 of 5 products converted"
check "with copies, the short product is flagged by its copy's size" \
    contains "$output" "  $work/data/in/cut.bin: short: 5000 of 6769253 bytes"
check "with copies, every job ran on the ssh host" test "$(hosts_of data/copied/quelmark-batch.joblog)" = "far "
check "with copies, the tables equal the local run's" same_tables data/copied
check "with copies, no rsync complaint about the failed product's missing table" \
    test -z "$(grep -i rsync <<< "$output")"
check "with copies, each of the 3 groups is one copy there and one back (got $(rsync_calls send) and $(rsync_calls return) for $jobs)" \
    test "$(rsync_calls send)/$(rsync_calls return)/$jobs" = "3/3/3"
# The jobs share the host's one login (each group takes five ssh sessions):
# besides it, only the tidy-up at the end, and a job's sessions that start
# before the shared login is up, which is at most one per group.
check "with copies, the groups share the ssh login (got $logins logins for $jobs groups)" \
    test "$logins" -le $((jobs + 2))
# Copies back that fail: the tables converted on the host never came, so
# their products count as failed, an older table stays, and a retry
# converts them.
mkdir -m 777 data/noreturn
echo "an older table" > "data/noreturn/${names[0]}.txt"
echo "another older table" > data/noreturn/older.txt
ln -s older.txt "data/noreturn/${names[1]}.txt"
output=$(FAIL_COPY_BACK=1 QUELMARK_OPTIONS=-Wl,Rq PATH=$work/rsync-bin:$PATH \
    "$batch_tool" --quelmark "$qm" -S far -j 1 -o data/noreturn data/in 2>&1)
status=$?
check "copies that do not come back fail the batch (got $status)" test "$status" -eq 1
check "each converted product whose table did not come back is named ($output)" \
    test "$(grep -c '^  .*: the table did not come back from the host$' <<< "$output")" -eq 4
check "the older tables stay when the copy back fails, a link among them" \
    test "$(cat "data/noreturn/${names[0]}.txt")/$(readlink "data/noreturn/${names[1]}.txt")" = "an older table/older.txt"
check "no table arrived, and nothing else" \
    test "$(find data/noreturn -mindepth 1 ! -name 'quelmark-batch.joblog*' | wc -l)" -eq 3
output=$("$batch_tool" --retry-failed -o data/noreturn 2>&1)
check "the retry converts what did not come back ($output)" contains "$output" "ran 5 conversions; 4 of 5 products converted"
check "after the retry, the tables equal the local run's" same_tables data/noreturn

# A tables' folder where nothing can be made (immutable; root ignores
# permissions): its products fail one by one, the others convert.
mkdir -m 777 data/locked data/open
ln -- "data/in/${names[0]}" data/locked/p.bin && ln -- "data/in/${names[1]}" data/open/q.bin
if chattr +i data/locked 2>/dev/null; then
    output=$("$batch_tool" --quelmark "$qm" -S far -j 1 --joblog data/locked.joblog data/locked data/open 2>&1)
    status=$?
    chattr -i data/locked
    check "a tables' folder that takes no table fails the batch (got $status)" test "$status" -eq 1
    check "its product is named as failed, the other converted ($output)" \
        grep -qxF "  $work/data/locked/p.bin: cannot write in the tables' folder $work/data/locked" <<< "$output"
    check "the product in the other folder is converted" same_file "data/local/${names[1]}.txt" data/open/q.bin.txt
    check "the summary counts only the conversion that ran" contains "$output" "ran 1 conversion; 1 of 2 products converted"
else
    echo "$suite: the folder that takes no table is not tried: chattr +i is refused here"
fi

# Tables beside products in two folders whose names need quoting: a group's
# tables come back as one folder, so no group spans two folders (3 and 2
# products in groups of 2).
a="data/two/a b" b="data/two/it's \$b"
mkdir -m 777 data/two "$a" "$b"
for name in "${names[@]}"; do ln -- "data/in/$name" "$a/$name"; done
ln -- data/in/cut.bin "$b/cut.bin" && ln -- "data/in/${names[0]}" "$b/first.bin"
: > rsync-calls
output=$(PATH=$work/rsync-bin:$PATH "$batch_tool" --quelmark "$qm" -S far -j 1 --joblog data/two.joblog "$a" "$b" 2>&1)
check "with copies beside the products, the batch converts all five ($output)" \
    contains "$output" "5 of 5 products converted"
check "with copies beside the products, the groups are 2 and 1 in one folder and 2 in the other" \
    test "$(($(wc -l < data/two.joblog) - 1))/$(rsync_calls send)/$(rsync_calls return)" = "3/3/3"
beside_ok=true
for name in "${names[@]}"; do same_file "data/local/$name.txt" "$a/$name.txt" || beside_ok=false; done
same_file data/local/cut.bin.txt "$b/cut.bin.txt" && same_file "data/local/${names[0]}.txt" "$b/first.bin.txt" ||
    beside_ok=false
check "with copies beside the products, every table is beside its product and equals the local run's" $beside_ok
leftovers=$(find "$home/.parallel/tmp" -mindepth 1 2>/dev/null)
check "with copies, the copies on the host are cleaned up ($leftovers)" test -z "$leftovers"
output=$("$batch_tool" --retry-failed -o data/copied 2>&1)
check "a retry over ssh keeps -Wl,Rq and the host: the pipe fails there again" \
    test "$(grep -c "bad.bin: special file: exit status 8" <<< "$output")/$(hosts_of data/copied/quelmark-batch.joblog)" = "1/far "

# --- A host named twice. -----------------------------------------------------
# GNU parallel takes -S far,far as the one host far, not as two job slots on
# it: with -j 1 its jobs run one at a time. quelmark-batch refuses such a
# list, with the form that gives two slots.
most_at_once() {   # most_at_once: the most "START END" intervals of its input that overlap
    awk '{ print $1, 1; print $2, -1 }' | sort -k1,1g -k2,2n | awk '{ n += $2; if (n > most) most = n } END { print most + 0 }'
}
# shellcheck disable=SC2016  # the job's command, for the host's shell
at_once=$(parallel -j 1 -S far,far 'start=$(date +%s.%N); sleep 1; echo "$start $(date +%s.%N)"' ::: 1 2 3 2>/dev/null |
    most_at_once)
check "GNU parallel runs -S far,far -j 1 one job at a time (got $at_once)" test "$at_once" = 1
output=$("$batch_tool" --quelmark "$qm" -S far,far -o data/twice data/in 2>&1)
status=$?
check "-S far,far is refused (got $status: $output)" test "$status" -eq 2
check "-S far,far is refused with the form for two slots ($output)" \
    contains "$output" "quelmark-batch: -S names far more than once, which GNU parallel takes as one host: give its job slots as N/HOST instead (for example 2/far)"
check "-S far,far touches nothing" test ! -e data/twice
output=$("$batch_tool" --quelmark "$qm" -S 2/far -o data/twice data/in/cut.bin 2>&1)
check "-S 2/far, as the refusal says, converts ($output)" contains "$output" "ran 1 conversion; 1 of 1 product converted"

# --- A shared folder. ---------------------------------------------------------
# The hosts write the tables: their folder must be open to the test user.
mkdir -m 777 data/shared
output=$(QUELMARK_OPTIONS=-Wl,Rq "$batch_tool" --quelmark "$qm" -S far --shared -o data/shared data/in 2>&1)
status=$?
check "with a shared folder, the pipe fails the batch (got $status)" test "$status" -eq 1
check "with a shared folder, the summary reports the failure" \
    contains "$output" "  $work/data/in/bad.bin: special file: exit status 8: An I/O statement"
check "with a shared folder, the tables are written by the test user" \
    test "$(stat -c %U "data/shared/${names[0]}.txt")" = "$user"
check "with a shared folder, the tables equal the local run's" same_tables data/shared
# Five products on one slot: groups of two, each one job and at most one ssh
# login (they share one, and a job may log in itself before it is up).
mkdir -m 777 data/grouped
logins_before=$(logins)
QUELMARK_OPTIONS=-Wl,Rq "$batch_tool" --quelmark "$qm" -S far --shared -j 1 -o data/grouped data/in > /dev/null 2>&1
# A job's command in the job log, as a shell reads it back: sh -c SCRIPT sh,
# the count of the runner's words and those words, then the group's
# records, a word each.
records_per_job() {   # records_per_job JOBLOG
    local seq command
    while IFS=$'\t' read -r seq command; do
        [[ $seq =~ ^[0-9]+$ ]] || continue
        eval "set -- $command"
        shift 4
        shift $(($1 + 1))
        printf '%s ' $#
    done < <(cut -f 1,9 -- "$1")
}
groups=$(records_per_job data/grouped/quelmark-batch.joblog)
logins=$(($(logins) - logins_before))
check "with a shared folder, the five products run in groups of 2, 2 and 1 (got $groups)" test "$groups" = "2 2 1 "
check "with a shared folder, the three groups take at most one ssh login each (got $logins)" test "$logins" -le 3
check "with a shared folder in groups, the tables equal the local run's" same_tables data/grouped

# --- ':' in copy mode, alone and beside the ssh host, keeps every product. --
# GNU parallel makes a folder under ~/.parallel/tmp for each job on ':'
# (this test's own home here, which no other run shares).
mkdir -p home
for hosts in : :,far; do
    output=$(HOME=$work/home QUELMARK_OPTIONS=-Wl,Rq "$batch_tool" --quelmark "$qm" -S "$hosts" -o "data/copy-$hosts" data/in 2>&1)
    check "-S $hosts with copies converts the batch ($output)" contains "$output" "4 of 5 products converted"
    check "-S $hosts with copies leaves every product in place" test "$(sums)" = "$products_before"
    check "-S $hosts with copies writes the local run's tables" same_tables "data/copy-$hosts"
done
check "-S :,far with copies ran jobs on both" test "$(hosts_of "data/copy-:,far/quelmark-batch.joblog")" = ": far "
leftovers=$(find home/.parallel/tmp -mindepth 1 -maxdepth 1 -name "$(hostname)-*" 2>/dev/null)
check "the jobs on this machine leave no folder of theirs ($leftovers)" test -z "$leftovers"

# --- Names that shells, ssh and GNU parallel could take apart. --------------
# Products and tables' folders whose names hold line feeds (one at the end),
# bytes that are not UTF-8, quotes, shell syntax and a leading dash, with
# copies and with a shared folder.
odd=$'data/odd \n\xff "in"'
mkdir -m 777 "$odd"
odd_names=($'line\nfeed.bin' $'\xff\xfe latin1 \xe9.bin' -dash.bin $'ends in\n' "it's \$(x) \`y\` *.bin")
for k in "${!odd_names[@]}"; do ln -- "data/in/${names[k % 3]}" "$odd/${odd_names[k]}"; done
for mode in copies shared; do
    out=$'data/odd out \n\xff '$mode
    mkdir -m 777 "$out"
    shared_option=()
    [[ $mode == shared ]] && shared_option=(--shared)
    output=$("$batch_tool" --quelmark "$qm" -S far -j 1 "${shared_option[@]}" -o "$out" "$odd" 2>&1)
    check "$mode: every awkward name converts ($output)" contains "$output" "ran 5 conversions; 5 of 5 products converted"
    odd_ok=true
    for k in "${!odd_names[@]}"; do
        same_file "data/local/${names[k % 3]}.txt" "$out/${odd_names[k]}.txt" || odd_ok=false
    done
    check "$mode: every awkward name's table is quelmark's" $odd_ok
    check "$mode: the jobs ran on the ssh host" test "$(hosts_of "$out/quelmark-batch.joblog")" = "far "
done

# --- A batch stopped while its groups run on the host. ----------------------
# Twelve products on two slots (six groups of two), each conversion a
# second longer than quelmark's: SIGTERM comes when the first tables are
# back, and a running group has converted a product whose table is still on
# the host. The stop is said as a stop, and what it cut counts as not run,
# never as failed. Then nothing of the batch is left on the host
# (~/.parallel), in the tables' folder (hidden files) or in TMPDIR, and the
# retry converts exactly what is missing.
mkdir -m 777 data/many data/stopped
for k in $(seq 1 12); do ln -- "data/in/${names[k % 3]}" "data/many/p$k.bin"; done
printf '#!/bin/sh\nsleep 1\nexec %q "$@"\n' "$qm" > bin/slow-quelmark && chmod 755 bin/slow-quelmark
mkdir tmp
TMPDIR=$work/tmp "$batch_tool" --quelmark "$work/bin/slow-quelmark" -S far -j 2 -o data/stopped data/many \
    > stopped.log 2>&1 &
batch_pid=$!
tables_back() { compgen -G 'data/stopped/p*.bin.txt' > /dev/null; }
check "the first tables come back from the host" wait_until 120 tables_back
table_on_host() { compgen -G "$home/.parallel/tmp/*/stopped/*.txt" > /dev/null; }
check "a running group has a table on the host" wait_until 60 table_on_host
kill -TERM "$batch_pid"
wait "$batch_pid"
status=$?
output=$(cat stopped.log)
check "the stopped batch ends by its signal (got $status: $output)" test "$status" -eq 143
converted=$(sed -n 's/^quelmark-batch: ran [0-9]* conversions*; \([0-9]*\) of 12 products converted$/\1/p' <<< "$output")
check "the stopped batch prints its summary, some converted and some not ($converted)" \
    test -n "$converted" -a "${converted:-0}" -gt 0 -a "${converted:-12}" -lt 12
check "the stop is said as one" \
    grep -qxF "quelmark-batch: stopped by SIGTERM: the running conversions were stopped; $((12 - converted)) products not run" \
    <<< "$output"
not_run_only() { grep -q "^quelmark-batch: $((12 - converted)) not run: " <<< "$output" && ! grep -q ' failed:$' <<< "$output"; }
check "what the stop cut counts as not run, not as failed" not_run_only
no_conversion_on_host() { [[ $(ps -u "$user" -o comm=) != *quelmark* ]]; }
check "no conversion goes on on the host" wait_until 10 no_conversion_on_host
check "nothing is left on the host ($(find "$home/.parallel" 2>/dev/null | head -n 3))" test ! -e "$home/.parallel"
check "nothing hidden is left in the tables' folder ($(find data/stopped -name '.*' | head -n 3))" \
    test -z "$(find data/stopped -name '.*')"
check "nothing is left in TMPDIR ($(find tmp -mindepth 1 | head -n 3))" test -z "$(find tmp -mindepth 1)"
# rsync's temporary file of a table that did not come back, as a copy cut
# short would leave it, goes with the retry; other hidden files stay.
for product in data/many/*.bin; do [[ -e data/stopped/${product##*/}.txt ]] || break; done
touch "data/stopped/.${product##*/}.txt.Qx7Rb2" data/stopped/.keep data/stopped/.other.bin.txt.Qx7Rb2
output=$("$batch_tool" --retry-failed -o data/stopped 2>&1)
check "the retry converts exactly what is missing ($output)" \
    contains "$output" "ran $((12 - converted)) conversions; 12 of 12 products converted"
stopped_ok=true
for k in $(seq 1 12); do same_file "data/local/${names[k % 3]}.txt" "data/stopped/p$k.bin.txt" || stopped_ok=false; done
check "after the retry, every table is quelmark's" $stopped_ok
hidden=$(cd data/stopped && find . -mindepth 1 -name '.*' | sort | tr '\n' ' ')
check "the retry removes rsync's leftover and keeps other hidden files (left: $hidden)" \
    test "$hidden" = "./.keep ./.other.bin.txt.Qx7Rb2 "
# A run that ends well leaves GNU parallel's empty ~/.parallel/tmp, and no
# job folder in it.
check "the retry leaves no job folder on the host ($(find "$home/.parallel" -mindepth 1 2>/dev/null | head -n 3))" \
    test -z "$(find "$home/.parallel" -mindepth 1 ! -path "$home/.parallel/tmp" 2>/dev/null)"

# --- A host that cannot be reached. -------------------------------------------
# "nowhere" is 127.0.0.1 on a port where nothing listens: ssh fails there
# (exit status 255). Each product sent there fails, naming the host and
# ssh's own message, with copies and with a shared folder; a retry on the
# host that works converts them.
dead_port=$(free_port) || exit 2
printf 'Host nowhere\n    HostName 127.0.0.1\n    Port %s\n    BatchMode yes\n' "$dead_port" >> "$work/keys/ssh_config"
for mode in copies shared; do
    mkdir -m 777 "data/unreached-$mode"
    shared_option=()
    [[ $mode == shared ]] && shared_option=(--shared)
    output=$("$batch_tool" --quelmark "$qm" -S far,nowhere -j 1 "${shared_option[@]}" -o "data/unreached-$mode" data/many 2>&1)
    status=$?
    converted=$(sed -n 's/^quelmark-batch: ran [0-9]* conversions*; \([0-9]*\) of 12 products converted$/\1/p' <<< "$output")
    named=$(grep -c "^  .*: ssh to the host nowhere failed (exit status 255): ssh: connect to host 127.0.0.1 port $dead_port: Connection refused$" <<< "$output")
    check "$mode: a host that cannot be reached fails the batch (got $status)" test "$status" -eq 1
    check "$mode: every product not converted names the host and ssh's message ($output)" \
        test "$named" -gt 0 -a "$((named + ${converted:-12}))" -eq 12
    output=$("$batch_tool" --retry-failed -S far "${shared_option[@]}" -o "data/unreached-$mode" 2>&1)
    check "$mode: the retry on the host that works converts them ($output)" \
        contains "$output" "ran $named conversions; 12 of 12 products converted"
done

# --- A front end killed outright. ---------------------------------------------
# SIGKILL while groups run on the host. GNU parallel, its jobs, the
# conversions on the host and the shared ssh login end within seconds all
# the same. The batch leaves its temporary folder here and its copies on the
# host, named after its job log; the retry on that job log removes them and
# converts exactly what is missing.
mkdir -m 777 data/killed
TMPDIR=$work/tmp "$batch_tool" --quelmark "$work/bin/slow-quelmark" -S far -j 2 -o data/killed data/many \
    > killed.log 2>&1 &
batch_pid=$!
copies_on_host() { [[ -n $(find "$home/.parallel/tmp" -mindepth 2 -maxdepth 2 -name '.quelmark-batch*' 2>/dev/null) ]]; }
check "the batch's groups run on the host" wait_until 60 copies_on_host
stage=$(compgen -G "$work/tmp/quelmark-batch.*")
mark=${stage##*/quelmark-batch.}
mark=${mark%%.*}
kill -KILL "$batch_pid"
wait "$batch_pid" 2>/dev/null
# The batch's processes, here and on the host: those whose command line
# names this test's folder or one of the batch's temporary folders.
batch_processes() {
    local pid args
    while read -r pid args; do
        [[ $pid != "$sshd_pid" && ($args == *"$work/"* || $args == *"quelmark-batch.$mark."*) ]] && echo "$pid $args"
    done < <(ps -eo pid=,args=)
}
no_batch_process() { [[ -z $(batch_processes) ]]; }
wait_until 20 no_batch_process
check "no process of the killed batch runs on ($(batch_processes | cut -c 1-150))" no_batch_process
check "the killed batch left its temporary folder, named after its job log ($stage)" \
    test -n "$mark" -a "$(cat "$stage/joblog" 2>/dev/null)" = "$work/data/killed/quelmark-batch.joblog"
check "the killed batch left its copies on the host" copies_on_host
output=$(TMPDIR=$work/tmp "$batch_tool" --retry-failed -o data/killed 2>&1)
check "the retry converts the rest ($output)" contains "$output" "12 of 12 products converted"
killed_ok=true
for k in $(seq 1 12); do same_file "data/local/${names[k % 3]}.txt" "data/killed/p$k.bin.txt" || killed_ok=false; done
check "after the retry, every table is quelmark's" $killed_ok
check "the retry removed the killed batch's copies on the host ($(find "$home/.parallel" -mindepth 1 2>/dev/null | head -n 3))" \
    test -z "$(find "$home/.parallel" -mindepth 1 ! -path "$home/.parallel/tmp" 2>/dev/null)"
check "the retry removed the killed batch's folders here ($(find tmp -mindepth 1 | head -n 3) $(compgen -G "/tmp/quelmark-batch.$mark.*"))" \
    test -z "$(find tmp -mindepth 1)$(compgen -G "/tmp/quelmark-batch.$mark.*")"

stop_pid "$sshd_pid"
check "sshd is stopped" eval "! kill -0 $sshd_pid 2>/dev/null"
sshd_pid=
finish
