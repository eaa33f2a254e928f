#!/usr/bin/env python3
"""Times an up-to-date pass of quelmark-batch --update against find listing
the same products and tables with their times, sizes and inodes:

    find IN OUT -printf '%T@ %s %i %p\\n'

The products are hard links to a few sparse files of a whole product's
size, in one folder; their tables are made by hand, newer than the product, so the
first --update takes them up to date by their time alone and records their
proofs. Every later run is the pass a timer makes over an archive where
nothing changed: it must start no job runner and write nothing. The two
commands are timed in turn, round after round; the script prints medians,
the ratio of the medians, the minor page faults and the peak resident size
of each, and the batch's peak size above that of a batch of one product,
per product.

    bench/batch_update_run.py [BUILD_DIR] [--counts 100000] [--rounds 5]
                              [--folder DIR]

Nothing here passes or fails: it measures.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WHOLE = 6769253
LINKS = 60000
TIME = "/usr/bin/time"  # GNU time (Debian's time package)


def run(argv, **kwargs):
    """Runs argv; returns (seconds, stdout)."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)
    out, err = proc.communicate()
    seconds = time.monotonic() - start
    if proc.returncode != 0:
        sys.exit(f"{argv[0]} failed ({proc.returncode}): {err.decode(errors='replace')}")
    return seconds, out


def measured(argv):
    """Runs argv under GNU time; returns (seconds, minor faults, peak KiB).

    The peak of a child forked from Python would count Python's own pages
    (a forked child's high-water mark carries over its exec), so a small
    process forks it: GNU time.
    """
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.monotonic()
        with open(os.devnull, "wb") as devnull:
            status = subprocess.call([TIME, "-o", report.name, "-f", "%R %M"] + argv, stdout=devnull, stderr=devnull)
        seconds = time.monotonic() - start
        if status != 0:
            sys.exit(f"{' '.join(argv)} ended with {status}")
        minflt, maxrss = report.read().split()[-2:]
    return seconds, int(minflt), int(maxrss)


def make_archive(folder, count):
    products, tables = os.path.join(folder, "in"), os.path.join(folder, "out")
    os.makedirs(products)
    os.makedirs(tables)
    first = None
    for k in range(count):
        name = f"p{k:07d}.bin"
        path = os.path.join(products, name)
        # A file system takes a bounded number of links to one file (65,000
        # on ext4): a new file every LINKS products.
        if k % LINKS == 0:
            first = path
            with open(first, "wb") as f:
                f.truncate(WHOLE)
            os.utime(first, (1_000_000_000, 1_000_000_000))
        else:
            os.link(first, path)
        open(os.path.join(tables, name + ".txt"), "wb").close()
    return products, tables


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--counts", default="100000")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--folder", help="where the archive is made (default: a temporary folder)")
    args = parser.parse_args()
    batch = os.path.join(os.path.abspath(args.build), "quelmark-batch")
    find = shutil.which("find")
    for count in (int(c) for c in args.counts.split(",")):
        with tempfile.TemporaryDirectory(dir=args.folder) as folder:
            products, tables = make_archive(folder, count)
            update = [batch, "--update", "--no-bar", "-o", tables, products]
            seconds, out = run(update)
            print(f"{count} products: the first --update took {seconds:.2f} s: {out.decode().strip()}")
            _, out = run(update)
            print(f"  then: {out.decode().strip()}")
            listing = [find, products, tables, "-printf", "%T@ %s %i %p\\n"]
            times = {"update": [], "find": []}
            faults = {"update": [], "find": []}
            peaks = {"update": [], "find": []}
            for _ in range(args.rounds):
                for name, argv in (("update", update), ("find", listing)):
                    seconds, minflt, maxrss = measured(argv)
                    times[name].append(seconds)
                    faults[name].append(minflt)
                    peaks[name].append(maxrss)
            # The batch's own size with one product, for the size per product.
            with tempfile.TemporaryDirectory(dir=args.folder) as small:
                one_in, one_out = make_archive(small, 1)
                one = [batch, "--update", "--no-bar", "-o", one_out, one_in]
                run(one)
                _, _, base = measured(one)
            for name in ("update", "find"):
                print(f"  {name:6}: median {statistics.median(times[name]):.3f} s over {args.rounds} rounds, "
                      f"{statistics.median(faults[name]):.0f} minor faults, peak {max(peaks[name])} KiB")
            ratio = statistics.median(times["update"]) / statistics.median(times["find"])
            per_product = (max(peaks["update"]) - base) * 1024 / count
            print(f"  update / find: {ratio:.2f}; the batch's peak above one product's ({base} KiB): "
                  f"{per_product:.0f} bytes per product")


if __name__ == "__main__":
    main()
