#!/usr/bin/env python3
"""Per-file cost of flthost builds with their start-up taken out: each
build converts COPIES copies of a file in one process (convert -j 1) and
one copy in another; the difference over COPIES - 1 is what one more file
costs. Every command of every build runs in turn within each round, so a
drift of the machine's speed falls on all alike.

  per_file.py ROUNDS COPIES WORK_DIR RESULTS.tsv BUILD...

BUILD: label=command prefix, e.g. "native=/path/flthost" or
"wine=wine /path/flthost.exe" (split on spaces). Jobs (op, input, convert
arguments) are read from standard input, tab-separated, e.g.
  load<TAB>photo-rgb-rle.sgi<TAB>--to pam
  save<TAB>photo-rgb.pam<TAB>--to sgi --rle
Appends to RESULTS.tsv: op, input, label, median seconds of one more file
and the median seconds of the one-copy run ("failed" where a run failed).
"""
import os
import shutil
import statistics
import subprocess
import sys
import time


def run(argv, out_dir):
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    start = time.perf_counter()
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    return time.perf_counter() - start, done.returncode


def main():
    rounds, copies, work, results = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    builds = [b.split("=", 1) for b in sys.argv[5:]]
    jobs = [line.rstrip("\n").split("\t") for line in sys.stdin if line.strip()]
    commands = []  # (op, input, label, n, argv, out_dir)
    for op, path, args in jobs:
        name = os.path.basename(path)
        stem, ext = os.path.splitext(name)
        folder = os.path.join(work, "copies-" + stem)
        os.makedirs(folder, exist_ok=True)
        files = []
        for i in range(copies):
            copy = os.path.join(folder, f"{stem}-{i}{ext}")
            if not os.path.exists(copy):
                shutil.copyfile(path, copy)
            files.append(copy)
        for label, prefix in builds:
            for n in (1, copies):
                out_dir = os.path.join(work, f"out-{label}-{stem}-{n}")
                argv = prefix.split() + ["convert", "-j", "1"] + args.split() + files[:n] + ["-o", out_dir]
                commands.append((op, name, label, n, argv, out_dir))
    times = {i: [] for i in range(len(commands))}
    failed = set()
    for i, c in enumerate(commands):
        if run(c[4], c[5])[1] != 0:
            failed.add(i)
            print(f"per_file.py: fails: {' '.join(c[4])}", file=sys.stderr)
    for r in range(rounds):
        order = list(range(len(commands)))
        order = order[r % len(order):] + order[:r % len(order)]
        for i in order:
            if i not in failed:
                seconds, code = run(commands[i][4], commands[i][5])
                if code != 0:
                    failed.add(i)
                times[i].append(seconds)
    with open(results, "a") as out:
        for i, (op, name, label, n, _, out_dir) in enumerate(commands):
            shutil.rmtree(out_dir, ignore_errors=True)
            if n != copies:
                continue
            one = next(j for j, c in enumerate(commands) if c[:3] == (op, name, label) and c[3] == 1)
            if i in failed or one in failed:
                out.write(f"{op}\t{name}\t{label}\tfailed\tfailed\n")
                continue
            many, single = statistics.median(times[i]), statistics.median(times[one])
            each = (many - single) / (copies - 1)
            out.write(f"{op}\t{name}\t{label}\t{each:.6f}\t{single:.6f}\n")
            print(f"  {op} {name} {label}: {each * 1000:.1f} ms per file "
                  f"(one copy {single * 1000:.1f} ms)", file=sys.stderr)


if __name__ == "__main__":
    main()
