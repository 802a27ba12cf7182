#!/usr/bin/env python3
"""Time from a ROM to its native program: scripts/translate.sh into a fresh cache folder each run,
with the build folder's translator and runtime, so nothing is reused. For each ROM and part size,
alternating runs, the median wall time and the median CPU time of the script and everything it
started (translation, compilation, link), with the machine's load average before each run.

usage: compile_time.py ROOT BUILD ROM... [--runs N] [--part-sizes 1000,0]
  (a part size of "" is the translator's default, 0 never splits)
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time


def one_run(root, build, rom, part_size):
    env = dict(os.environ, GLOAM_BUILD_DIR=build)
    env.pop("GLOAM_PART_SIZE", None)
    if part_size != "":
        env["GLOAM_PART_SIZE"] = part_size
    with tempfile.TemporaryDirectory(prefix="compile-time-") as cache:
        env["GLOAM_TRANSLATED_DIR"] = cache
        load = os.getloadavg()[0]
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.monotonic()
        done = subprocess.run([os.path.join(root, "scripts", "translate.sh"), rom], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        wall = time.monotonic() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if done.returncode != 0:
            sys.exit("translate.sh failed on %s:\n%s" % (rom, done.stderr))
        files = [line for line in done.stderr.splitlines() if line.startswith("  compiling ")]
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        return wall, cpu, load, len(files)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("root")
    parser.add_argument("build")
    parser.add_argument("roms", nargs="+")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--part-sizes", default="")
    args = parser.parse_args()
    sizes = args.part_sizes.split(",")
    results = {}
    for run in range(args.runs):
        for rom in args.roms:
            for size in sizes:
                wall, cpu, load, files = one_run(args.root, args.build, rom, size)
                results.setdefault((rom, size), []).append((wall, cpu, load, files))
                print("run %d %s part size %s: %.1f s CPU, %.1f s wall, %d files, load %.2f" %
                      (run + 1, os.path.basename(rom), size or "default", cpu, wall, files, load), flush=True)
    # CPU seconds first: on a shared machine they hold still while the wall time follows the load.
    print("\nmedian of %d runs" % args.runs)
    print("%-24s %-10s %6s %10s %10s %9s" % ("ROM", "part size", "files", "CPU (s)", "wall (s)", "load"))
    for (rom, size), rows in results.items():
        print("%-24s %-10s %6d %10.1f %10.1f %9.2f" %
              (os.path.basename(rom)[:24], size or "default", rows[0][3], statistics.median(r[1] for r in rows),
               statistics.median(r[0] for r in rows), statistics.median(r[2] for r in rows)))


if __name__ == "__main__":
    main()
