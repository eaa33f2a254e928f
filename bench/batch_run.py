#!/usr/bin/env python3
"""Times batch conversions of N full products against bare quelmark runs one
after the other, alternating them in one run, and prints the CPU time of all
child processes (user + system) and the wall time, as medians over the rounds.

    bench/batch_run.py [BUILD_DIR] [--products N] [--rounds R] [--jobs J]
                       [--batch COMMAND]... [--machine-cpu]

The ways timed in every round:
  bare      quelmark run once per product, one after the other
  2 loops   two such loops started together, each over half the products:
            what J=2 slots could do with nothing but quelmark (its wall time
            is the batch's reference)
  COMMAND   each --batch command, split like a shell line; {in} is the
            products' folder, {out} a folder for the tables (appended as
            `-o {out} {in}` when the command names neither) and {build} the
            build folder; it runs in the source tree with QUELMARK set to
            BUILD_DIR/quelmark and QUELMARK_BATCH_JOB to
            BUILD_DIR/quelmark-batch-job, for example
            --batch '{build}/quelmark-batch -j 2 --no-bar'
The products are hard links to one generated full product. Every way must
leave N tables identical to the bare runs' tables.

--machine-cpu counts the busy time of the whole machine (/proc/stat: user,
nice, system, irq, softirq, steal) instead of the children's CPU, for every
way: work done on an ssh host that is this machine runs under sshd, not under
this script (bench/batch_ssh_run.sh). Run it on a quiet machine.
"""
import os
import resource
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def children_cpu():
    """CPU seconds (user + system) of the children waited for so far."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def machine_cpu():
    """Busy CPU seconds of the whole machine since it started."""
    with open("/proc/stat") as f:
        user, nice, system, _idle, _iowait, irq, softirq, steal = map(int, f.readline().split()[1:9])
    return (user + nice + system + irq + softirq + steal) / os.sysconf("SC_CLK_TCK")


cpu_clock = children_cpu


def timed(argv, **kwargs):
    """Runs argv to its end; returns (CPU seconds, wall seconds)."""
    before = cpu_clock()
    start = time.monotonic()
    subprocess.run(argv, check=True, **kwargs)
    wall = time.monotonic() - start
    return cpu_clock() - before, wall


def bare_loop(quelmark, names, out):
    """quelmark once per product, started with posix_spawn from the products'
    parent folder (the current one), so that only quelmark's own CPU counts."""
    before = cpu_clock()
    start = time.monotonic()
    for name in names:
        params = f"'in/{name}'\n'{out}/{name}.txt'\n0 0 0 0 0 0\n".encode()
        r, w = os.pipe()
        pid = os.posix_spawn(quelmark, [quelmark], os.environ,
                             file_actions=[(os.POSIX_SPAWN_DUP2, r, 0),
                                           (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0)])
        os.close(r)
        os.write(w, params)
        os.close(w)
        if os.waitpid(pid, 0)[1] != 0:
            sys.exit(f"quelmark failed on {name}")
    wall = time.monotonic() - start
    return cpu_clock() - before, wall


def two_loops(quelmark, names, out):
    """Two bare loops at once, each over half the products."""
    half = len(names) // 2
    before = cpu_clock()
    start = time.monotonic()
    loops = [threading.Thread(target=bare_loop, args=(quelmark, part, out)) for part in (names[:half], names[half:])]
    for loop in loops:
        loop.start()
    for loop in loops:
        loop.join()
    wall = time.monotonic() - start
    return cpu_clock() - before, wall


def check_tables(out, names, expected):
    for name in names:
        with open(os.path.join(out, name + ".txt"), "rb") as f:
            if f.read() != expected:
                sys.exit(f"{out}: the table of {name} differs from the bare run's")


def main():
    args = sys.argv[1:]
    if "-h" in args or "--help" in args:
        print(__doc__)
        return

    def option(flag, default):
        if flag in args:
            i = args.index(flag)
            value = args[i + 1]
            del args[i:i + 2]
            return value
        return default

    global cpu_clock
    if "--machine-cpu" in args:
        args.remove("--machine-cpu")
        cpu_clock = machine_cpu
    batches = []
    while "--batch" in args:
        batches.append(option("--batch", None))
    products = int(option("--products", "400"))
    rounds = int(option("--rounds", "3"))
    jobs = int(option("--jobs", "2"))
    build = os.path.abspath(args[0] if args else os.path.join(ROOT, "build"))
    quelmark = os.path.join(build, "quelmark")
    runner = os.path.join(build, "quelmark-batch-job")

    with tempfile.TemporaryDirectory(prefix="batch-run-") as work:
        os.chdir(work)
        src = os.path.join(work, "in")
        os.mkdir(src)
        names = [f"p{i:05d}.bin" for i in range(products)]
        subprocess.check_call([os.path.join(build, "make_product"), os.path.join(src, names[0]), "--seed", "1"])
        for name in names[1:]:
            os.link(os.path.join(src, names[0]), os.path.join(src, name))

        ways = {"bare quelmark, one after the other": None, "two bare loops at once, half each": ("loops",)}
        for command in batches:
            ways[command] = ("batch", command)
        cpu = {way: [] for way in ways}
        wall = {way: [] for way in ways}
        faults = {way: [] for way in ways}
        env = dict(os.environ, QUELMARK=quelmark, QUELMARK_BATCH_JOB=runner)
        expected = None
        for r in range(rounds):
            for n, (way, how) in enumerate(ways.items()):
                out = os.path.join(work, f"out{n}")
                shutil.rmtree(out, ignore_errors=True)
                os.mkdir(out)
                faults_before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_minflt
                if how is None:
                    c, w = bare_loop(quelmark, names, os.path.basename(out))
                elif how[0] == "loops":
                    c, w = two_loops(quelmark, names, os.path.basename(out))
                elif how[0] == "batch":
                    argv = shlex.split(how[1])
                    if not any("{in}" in a or "{out}" in a for a in argv):
                        argv += ["-o", "{out}", "{in}"]
                    argv = [a.replace("{in}", src).replace("{out}", out).replace("{build}", build) for a in argv]
                    c, w = timed(argv, cwd=ROOT, env=env, stdout=subprocess.DEVNULL)
                if expected is None:
                    with open(os.path.join(out, names[0] + ".txt"), "rb") as f:
                        expected = f.read()
                check_tables(out, names, expected)
                cpu[way].append(c)
                wall[way].append(w)
                faults[way].append(resource.getrusage(resource.RUSAGE_CHILDREN).ru_minflt - faults_before)
                print(f"round {r + 1}: {way}: CPU {c:.2f} s, wall {w:.2f} s", file=sys.stderr, flush=True)

    bare, loops = list(ways)[:2]
    base_cpu, base_wall = statistics.median(cpu[bare]), statistics.median(wall[bare])
    loops_wall = statistics.median(wall[loops])
    measured = "the machine's busy CPU" if cpu_clock is machine_cpu else "the children's CPU (user + system)"
    print(f"{products} full products, {rounds} alternating rounds, {jobs} slots, {os.cpu_count()} cores;"
          f" medians of {measured} and of the wall time:")
    print("  CPU x is against the bare loop's CPU, wall x against the two loops' wall time;"
          " faults are the children's minor page faults")
    print(f"  {'CPU/product':>11s} {'CPU':>8s} {'wall':>8s} {'CPU x':>6s} {'wall x':>6s} {'faults':>9s}  way")
    for way in ways:
        c, w = statistics.median(cpu[way]), statistics.median(wall[way])
        f = statistics.median(faults[way])
        print(f"  {c / products * 1000:8.1f} ms {c:7.2f}s {w:7.2f}s {c / base_cpu:6.2f} {w / loops_wall:6.2f} {f:9.0f}  {way}")


if __name__ == "__main__":
    main()
