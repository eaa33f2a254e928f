#!/usr/bin/env python3
"""Times quelmark-batch's own cost per product: the batch runs with
empty_table, a stand-in converter that writes an empty table, so that what
is left after the stand-in's own runs is the batch tool's (front end and job
runners). Each count of products is timed with the products named as
arguments, through --files-from, and by their folder, alternating with the
reference: J loops of the stand-in started together (stand_in_loop, which
spawns and waits as a job runner does and reports its children's CPU
alone), each over its share of the products, so that the stand-ins run as
many at a time as in the batch. It prints medians over the rounds.

    bench/batch_overhead.py [BUILD_DIR] [--counts 1000,10000,100000]
                            [--rounds 3] [--jobs 2] [--direct]

The products are sparse files of a whole product's size (nothing is read
from them). CPU is that of all child processes (user + system); the tool's
own cost is (batch CPU - the stand-ins' CPU) / products; it is also shown
less the reference loops' own CPU, which any program that runs a converter
per product pays (starting and waiting for each process). A batch that is
linear in the count shows the same cost per product at every count.

The difference of two large figures is noisy when the machine is busy: the
stand-ins' CPU is most of the batch's. --direct counts the tool's own CPU
instead, with `perf stat --no-inherit` around the front end and around each
job runner (through a wrapper given as --job-runner): the CPU of those
processes alone, against the reference loops' own CPU. What a process does
between its vfork and its exec is its own, not its parent's, in both.
"""
import argparse
import os
import resource
import shutil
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


def stand_in_loops(loop, stand_in, folder, count, jobs):
    """`jobs` stand_in_loop processes at once, each over its share of
    `count` tables: the stand-ins' CPU, the loops' own CPU (starting and
    waiting for them), the wall time and the stand-ins' page faults."""
    start = time.monotonic()
    share = (count + jobs - 1) // jobs
    loops = [subprocess.Popen([loop, stand_in, folder, str(first), str(min(share, count - first))],
                              stdout=subprocess.PIPE, text=True)
             for first in range(0, count, share)]
    stand_ins = own = faults = 0
    for process in loops:
        out, _ = process.communicate()
        if process.returncode != 0:
            sys.exit("stand_in_loop failed")
        children, itself = out.splitlines()
        user, system, minflt = map(int, children.split())
        stand_ins += (user + system) / 1e6
        faults += minflt
        user, system, _ = map(int, itself.split())
        own += (user + system) / 1e6
    return stand_ins, own, time.monotonic() - start, faults


def perf_task_clock(path):
    """The task-clock seconds in a `perf stat -x,` output file."""
    with open(path) as f:
        for line in f:
            fields = line.split(",")
            if len(fields) > 2 and fields[2] == "task-clock":
                return float(fields[0]) / 1000
    sys.exit(f"no task-clock in {path}")


def self_cpu(argv, runner, work, **kwargs):
    """Runs the batch argv with its front end and every job runner under
    perf stat --no-inherit; returns (front end CPU, job runners' CPU, wall)."""
    counts = os.path.join(work, "perf")
    shutil.rmtree(counts, ignore_errors=True)
    os.mkdir(counts)
    wrapper = os.path.join(work, "counted-runner")
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\nexec perf stat --no-inherit -x, -e task-clock -o {counts}/runner.$$ {runner} \"$@\"\n")
    os.chmod(wrapper, 0o755)
    argv = [a if a != runner else wrapper for a in argv]
    start = time.monotonic()
    subprocess.run(["perf", "stat", "--no-inherit", "-x,", "-e", "task-clock", "-o", f"{counts}/front", *argv],
                   check=True, stdout=subprocess.DEVNULL, **kwargs)
    wall = time.monotonic() - start
    runners = sum(perf_task_clock(os.path.join(counts, name)) for name in os.listdir(counts) if name != "front")
    return perf_task_clock(f"{counts}/front"), runners, wall


def big_stack():
    # A long argument list needs room: the kernel allows a quarter of the stack limit.
    resource.setrlimit(resource.RLIMIT_STACK, (256 << 20, resource.RLIM_INFINITY))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--counts", default="1000,10000,100000")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--jobs", default="2")
    parser.add_argument("--direct", action="store_true")
    options = parser.parse_args()
    counts = [int(n) for n in options.counts.split(",")]
    rounds, jobs, direct = options.rounds, options.jobs, options.direct
    if direct and not shutil.which("perf"):
        sys.exit("--direct needs perf")
    build = os.path.abspath(options.build)
    tool = os.path.join(build, "quelmark-batch")
    stand_in = os.path.join(build, "empty_table")
    runner = os.path.join(build, "quelmark-batch-job")
    loop = os.path.join(build, "stand_in_loop")
    if direct:
        print(f"{rounds} alternating rounds, -j {jobs}, {os.cpu_count()} cores; medians of the CPU (user + system)"
              " of the front end and the job runners alone (perf stat --no-inherit) and of the reference loops'"
              " own CPU; over loop: (front end + job runners - loops) / products")
        print(f"  {'products':>8s} {'over loop':>9s} {'front end':>9s} {'runners':>8s} {'loops':>6s} {'wall':>7s}  way")
    else:
        print(f"{rounds} alternating rounds, -j {jobs}, {os.cpu_count()} cores; medians of the children's CPU"
              " (user + system) and wall time. own/product: (batch CPU - the stand-ins' CPU in the reference)"
              " / products; over loop: the same less the reference loops' own CPU (starting and waiting for"
              " each stand-in), what the batch adds to the plainest loop")
        print(f"  {'products':>8s} {'own/product':>11s} {'over loop':>9s} {'batch CPU':>9s} {'stand-ins':>9s}"
              f" {'loops':>6s} {'wall':>7s} {'faults':>8s}  way")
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
                results["loop"].append(stand_in_loops(loop, stand_in, "loop-out", count, int(jobs)))
                for way, tail in ways.items():
                    for leftover in ("out",):
                        subprocess.run(["rm", "-rf", leftover], check=True)
                    argv = base + ["-o", "out", *tail]
                    if direct:
                        results[way].append(self_cpu(argv, runner, work, preexec_fn=big_stack))
                    else:
                        results[way].append(timed(argv, preexec_fn=big_stack))
            if direct:
                loops_cpu = statistics.median(r[1] for r in results["loop"])
                for way in ways:
                    front = statistics.median(r[0] for r in results[way])
                    runners = statistics.median(r[1] for r in results[way])
                    wall = statistics.median(r[2] for r in results[way])
                    over_loop = (front + runners - loops_cpu) / count * 1000
                    print(f"  {count:8d} {over_loop:6.3f} ms {front:8.2f}s {runners:7.2f}s {loops_cpu:5.2f}s {wall:6.2f}s"
                          f"  {way}", flush=True)
                os.chdir("/")
                continue
            stand_ins_cpu = statistics.median(r[0] for r in results["loop"])
            loops_cpu = statistics.median(r[1] for r in results["loop"])
            loop_wall = statistics.median(r[2] for r in results["loop"])
            loop_faults = statistics.median(r[3] for r in results["loop"])
            print(f"  {count:8d} {'':>11s} {'':>9s} {'':>9s} {stand_ins_cpu:8.2f}s {loops_cpu:5.2f}s {loop_wall:6.2f}s"
                  f" {loop_faults:8.0f}  reference: {jobs} loops at once")
            for way in ways:
                cpu = statistics.median(r[0] for r in results[way])
                wall = statistics.median(r[1] for r in results[way])
                faults = statistics.median(r[2] for r in results[way])
                own = (cpu - stand_ins_cpu) / count * 1000
                over_loop = (cpu - stand_ins_cpu - loops_cpu) / count * 1000
                print(f"  {count:8d} {own:8.3f} ms {over_loop:6.3f} ms {cpu:8.2f}s {'':>9s} {'':>6s} {wall:6.2f}s"
                      f" {faults:8.0f}  {way}", flush=True)
            os.chdir("/")


if __name__ == "__main__":
    main()
