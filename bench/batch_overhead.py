#!/usr/bin/env python3
"""Times quelmark-batch's own cost per product: the batch runs with
empty_table, a stand-in converter that writes an empty table, so that what
is left after the stand-in's own runs is the batch tool's (front end and job
runners). Each count of products is timed with the products named as
arguments, through --files-from, and by their folder, alternating with a
plain loop of the stand-in alone, over several rounds; it prints medians.

    bench/batch_overhead.py [BUILD_DIR] [--counts 1000,10000,100000]
                            [--rounds 3] [--jobs 2]

The products are sparse files of a whole product's size (nothing is read
from them). CPU is that of all child processes (user + system); the tool's
own cost is (batch CPU - stand-in loop CPU) / products. A batch that is
linear in the count shows the same cost per product at every count.
"""
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WHOLE = 6769253


def children():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime, usage.ru_minflt


def timed(argv, **kwargs):
    cpu0, faults0 = children()
    start = time.monotonic()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, **kwargs)
    wall = time.monotonic() - start
    cpu1, faults1 = children()
    return cpu1 - cpu0, wall, faults1 - faults0


def stand_in_loop(stand_in, tables):
    """The stand-in once per product, one after the other."""
    cpu0, faults0 = children()
    start = time.monotonic()
    for table in tables:
        r, w = os.pipe()
        pid = os.posix_spawn(stand_in, [stand_in], os.environ,
                             file_actions=[(os.POSIX_SPAWN_DUP2, r, 0),
                                           (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0)])
        os.close(r)
        os.write(w, f"'/dev/null'\n'{table}'\n0 0 0 0 0 0\n".encode())
        os.close(w)
        if os.waitpid(pid, 0)[1] != 0:
            sys.exit("empty_table failed")
    wall = time.monotonic() - start
    cpu1, faults1 = children()
    return cpu1 - cpu0, wall, faults1 - faults0


def big_stack():
    # A long argument list needs room: the kernel allows a quarter of the stack limit.
    resource.setrlimit(resource.RLIMIT_STACK, (256 << 20, resource.RLIM_INFINITY))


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

    counts = [int(n) for n in option("--counts", "1000,10000,100000").split(",")]
    rounds = int(option("--rounds", "3"))
    jobs = option("--jobs", "2")
    build = os.path.abspath(args[0] if args else os.path.join(ROOT, "build"))
    tool = os.path.join(build, "quelmark-batch")
    stand_in = os.path.join(build, "empty_table")
    runner = os.path.join(build, "quelmark-batch-job")
    print(f"{rounds} alternating rounds, -j {jobs}, {os.cpu_count()} cores; medians of the children's CPU"
          " (user + system) and wall time")
    print(f"  {'products':>8s} {'own/product':>11s} {'batch CPU':>9s} {'loop CPU':>8s} {'wall':>7s} {'faults':>8s}  way")
    for count in counts:
        with tempfile.TemporaryDirectory(prefix="batch-overhead-") as work:
            os.chdir(work)
            os.mkdir("in")
            names = [f"in/{i:06d}" for i in range(count)]
            for name in names:
                with open(name, "wb") as f:
                    f.truncate(WHOLE)
            with open("list", "wb") as f:
                f.write(b"".join(n.encode() + b"\0" for n in names))
            base = [tool, "--quelmark", stand_in, "--job-runner", runner, "-j", jobs, "--no-bar"]
            ways = {
                "arguments": names,
                "--files-from": ["--files-from", "list"],
                "folder": ["in"],
            }
            results = {way: [] for way in ["loop", *ways]}
            for _ in range(rounds):
                os.makedirs("loop-out", exist_ok=True)
                results["loop"].append(stand_in_loop(stand_in, [f"loop-out/{i}.txt" for i in range(count)]))
                for way, tail in ways.items():
                    for leftover in ("out",):
                        subprocess.run(["rm", "-rf", leftover], check=True)
                    results[way].append(timed(base + ["-o", "out", *tail], preexec_fn=big_stack))
            loop_cpu = statistics.median(r[0] for r in results["loop"])
            for way in ways:
                cpu = statistics.median(r[0] for r in results[way])
                wall = statistics.median(r[1] for r in results[way])
                faults = statistics.median(r[2] for r in results[way])
                own = (cpu - loop_cpu) / count * 1000
                print(f"  {count:8d} {own:8.3f} ms {cpu:8.2f}s {loop_cpu:7.2f}s {wall:6.2f}s {faults:8.0f}  {way}",
                      flush=True)
            os.chdir("/")


if __name__ == "__main__":
    main()
