#!/usr/bin/env python3
"""The measuring part of bench/batch_copy_run.sh, which makes the test user,
the server's keys and configuration (WORK/keys) and the programs (WORK/build),
and passes them here.

    bench/batch_copy_run.py --work WORK --port PORT [--products N] [--rounds R]

The ways measured in every round, one after the other:
  push      the products' bytes through one ssh connection into /dev/null
            (cat ... | ssh far 'cat > /dev/null'), then bare quelmark
            conversions of the same products here, one after the other
  copies    quelmark-batch --no-bar -S 1/far -o OUT IN
  copies -z the same with --compress

CPU time: this process is a child subreaper, and for every run it starts a
fresh sshd in the foreground (-D) as its own child: a session's processes on
the host side are sshd's children, which sshd waits for; every process of the
run here (ssh clients, GNU parallel, rsync, an ssh master that outlives its
parent) is this process's descendant, and comes back to it when orphaned.
After the run, sshd is stopped and every child waited for, so the run's CPU
time (user + system) is exactly the growth of RUSAGE_CHILDREN. Nothing else
on the machine is counted. The medians over the rounds are printed, per run
and per product, with the ratio of each way to the push reference.
"""
import argparse
import ctypes
import os
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("cannot become a child subreaper: " + os.strerror(ctypes.get_errno()))


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def children_of(pid):
    """The pids whose parent is `pid`."""
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(p) for p in f.read().split()]
        except OSError:
            pass
    return found


def listening(port):
    """Whether something listens on 127.0.0.1:port."""
    needle = f"0100007F:{port:04X} 00000000:0000 0A"
    with open("/proc/net/tcp") as f:
        return any(needle in line for line in f)


def wait_until(seconds, test):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if test():
            return True
        time.sleep(0.05)
    return test()


def reap_all(seconds):
    """Waits for every child (orphans that came back here included)."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            if time.monotonic() > deadline:
                for child in children_of(os.getpid()):
                    print(f"killing a child left over: {child}", file=sys.stderr)
                    os.kill(child, signal.SIGKILL)
                deadline = time.monotonic() + seconds
            time.sleep(0.02)


def measured(args, command, env, log):
    """Runs `command` (argv) with a fresh sshd; its CPU seconds, all counted."""
    before = children_cpu()
    sshd = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", f"{args.work}/keys/sshd_config"],
                            stderr=log)
    if not wait_until(20, lambda: listening(args.port)):
        sys.exit("sshd does not listen")
    try:
        status = subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=log).returncode
        # The sessions end after the clients: sshd waits for them.
        wait_until(10, lambda: not children_of(sshd.pid))
    finally:
        sshd.terminate()
        sshd.wait()
        reap_all(10)
    if status != 0:
        sys.exit(f"{command} failed: exit status {status} (see {log.name})")
    return children_cpu() - before


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--products", type=int, default=40)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    become_subreaper()

    work = args.work
    build = f"{work}/build"
    ssh = ["ssh", "-F", f"{work}/keys/ssh_config"]
    inputs = f"{work}/in"
    os.makedirs(inputs, exist_ok=True)
    names = [f"p{k:03d}.bin" for k in range(1, args.products + 1)]
    for k, name in enumerate(names, 1):
        subprocess.run([f"{build}/make_product", f"{inputs}/{name}", "--seed", str(k)], check=True)
    products = [f"{inputs}/{name}" for name in names]

    # The push reference: one connection, then the conversions.
    scratch = f"{work}/bare"
    push_script = ('cat -- "$@" | ' + " ".join(ssh) + " far 'cat > /dev/null' && cd " + scratch +
                   ' && for p; do ln -f -- "$p" p && printf "p\\nt\\n0 0 0 0 0 0\\n" | ' + build +
                   '/quelmark > /dev/null && mv t "${p##*/}.txt" || exit 1; done')
    push = ["sh", "-c", push_script, "sh"] + products
    env = dict(os.environ, PARALLEL_SSH=" ".join(ssh), QUELMARK=f"{build}/quelmark",
               QUELMARK_BATCH_JOB=f"{build}/quelmark-batch-job")
    out = f"{work}/out"
    batch = [f"{build}/quelmark-batch", "--no-bar", "-S", "1/far", "-o", out, inputs]
    ways = [("push", push, scratch), ("copies", batch, out), ("copies -z", batch[:1] + ["--compress"] + batch[1:], out)]

    cpu = {name: [] for name, _, _ in ways}
    with open(f"{work}/bench.log", "w") as log:
        for round_ in range(args.rounds):
            for name, command, folder in ways:
                shutil.rmtree(folder, ignore_errors=True)
                os.makedirs(folder)
                cpu[name].append(measured(args, command, env, log))
                tables = sorted(n for n in os.listdir(folder) if n.endswith(".bin.txt"))
                if tables != [n + ".txt" for n in names]:
                    sys.exit(f"{name}: {len(tables)} tables of {len(names)}")
                if folder != scratch and not same_tables(scratch, folder, names):
                    sys.exit(f"{name}: the tables differ from the bare runs'")
            print(f"round {round_ + 1}: " + ", ".join(f"{n} {cpu[n][-1]:.3f} s" for n, _, _ in ways),
                  file=sys.stderr)
    reference = statistics.median(cpu["push"])
    print(f"{args.products} products, medians of {args.rounds} rounds, CPU time of every process on both sides:")
    for name, _, _ in ways:
        median = statistics.median(cpu[name])
        print(f"  {name:10} {median:7.3f} s  {1000 * median / args.products:7.1f} ms a product  "
              f"{median / reference:5.2f} x push")


def same_tables(a, b, names):
    for name in names:
        with open(f"{a}/{name}.txt", "rb") as x, open(f"{b}/{name}.txt", "rb") as y:
            if x.read() != y.read():
                return False
    return True


if __name__ == "__main__":
    main()
