#!/usr/bin/env python3
"""Times whole conversions against reference programs that do only the same
file work, alternating them in one run, and prints CPU times and ratios.

An empty program's run is the zero point: what starting and ending any
process costs. `quelmark --version` stands for the program's start-up (the
loader, the run-time start-up and the exit, no file work); the rest of a
conversion is its whole run less that.

    bench/whole_run.py [BUILD_DIR] [--rounds N]
"""
import os
import statistics
import subprocess
import sys
import tempfile


def run(launcher, argv, stdin_path, cwd):
    """Runs argv through the small launcher; returns (cpu seconds, peak resident KiB)."""
    out = subprocess.check_output([launcher, stdin_path] + argv, cwd=cwd, text=True)
    user, system, peak, status = (int(x) for x in out.split())
    if status != 0:
        sys.exit(f"{argv[0]} failed with status {status}")
    return (user + system) / 1e6, peak


def ms(seconds):
    return f"{seconds * 1000:7.2f}"


def main():
    args = sys.argv[1:]
    rounds = 30
    if "--rounds" in args:
        i = args.index("--rounds")
        rounds = int(args[i + 1])
        del args[i:i + 2]
    build = os.path.abspath(args[0] if args else "build")
    with tempfile.TemporaryDirectory() as work:
        subprocess.check_call([os.path.join(build, "make_product"), os.path.join(work, "prod.bin"), "--seed", "1"])
        params = os.path.join(work, "params")
        with open(params, "w") as f:
            f.write("prod.bin\ntable.txt\n0 0 0 0 0 0\n")
        launcher = os.path.join(build, "run_measured")
        quelmark = os.path.join(build, "quelmark")
        programs = {
            "empty program": [os.path.join(build, "empty_run")],
            "quelmark start-up": [quelmark, "--version"],
            "quelmark": [quelmark],
            "reference": [os.path.join(build, "reference_io"), "prod.bin", "ref.txt"],
            "reference --huge": [os.path.join(build, "reference_io"), "prod.bin", "ref.txt", "--huge"],
        }
        cpu = {name: [] for name in programs}
        rss = {name: 0 for name in programs}
        for _ in range(rounds):
            for name, argv in programs.items():
                seconds, peak = run(launcher, argv, params, work)
                cpu[name].append(seconds)
                rss[name] = max(rss[name], peak)
    median = {name: statistics.median(cpu[name]) for name in programs}
    zero = median["empty program"]
    print(f"{rounds} alternating rounds, CPU time (user + system) per run, in ms:")
    print(f"  {'':18s}  {'median':>7s}  {'mean':>7s}  {'- zero':>7s}  peak RSS")
    for name in programs:
        print(f"  {name:18s}  {ms(median[name])}  {ms(statistics.mean(cpu[name]))}  {ms(median[name] - zero)}"
              f"  {rss[name] / 1024:5.1f} MiB")
    whole = median["quelmark"]
    startup = median["quelmark start-up"]
    print(f"quelmark: start-up {ms(startup - zero).strip()} ms above the zero point,"
          f" the rest {ms(whole - startup).strip()} ms")
    print(f"ratio quelmark / reference:        {whole / median['reference']:.2f}")
    print(f"ratio quelmark / reference --huge: {whole / median['reference --huge']:.2f}")


if __name__ == "__main__":
    main()
