#!/usr/bin/env python3
"""Wall times of several commands measured in rounds: each round runs every
command a few times in turn, so that a slow drift of the machine's speed
falls on all of them alike (hyperfine runs one command's runs back to back).

  wine_rounds.py ROUNDS RUNS_PER_ROUND COMMANDS.tsv RESULTS.tsv

COMMANDS.tsv: op, file, tool, the path the command writes (or -), then the
command's arguments, tab-separated. Each command first runs twice untimed;
the written path is removed before every run. Appends to RESULTS.tsv one
line per command as compare.sh's measure does: op, file, tool, median
seconds, peak KiB (- here), bytes written (or -).
"""
import os
import statistics
import subprocess
import sys
import time


def run(argv, written):
    if written != "-" and os.path.exists(written):
        os.remove(written)
    start = time.perf_counter()
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    return time.perf_counter() - start, done.returncode


def main():
    rounds, per_round = int(sys.argv[1]), int(sys.argv[2])
    commands = [line.rstrip("\n").split("\t") for line in open(sys.argv[3]) if line.strip()]
    times = {i: [] for i in range(len(commands))}
    failed = set()
    for i, (_, _, _, written, *argv) in enumerate(commands):
        for _ in range(2):
            if run(argv, written)[1] != 0:
                failed.add(i)
    for r in range(rounds):
        # A different command leads each round.
        order = list(range(len(commands)))
        order = order[r % len(order):] + order[:r % len(order)]
        for i in order:
            if i in failed:
                continue
            _, _, _, written, *argv = commands[i]
            for _ in range(per_round):
                seconds, code = run(argv, written)
                if code != 0:
                    failed.add(i)
                    break
                times[i].append(seconds)
    with open(sys.argv[4], "a") as out:
        for i, (op, file, tool, written, *argv) in enumerate(commands):
            if i in failed:
                out.write(f"{op}\t{file}\t{tool}\tfailed\tfailed\t-\n")
                print(f"wine_rounds.py: {tool} fails on {file}", file=sys.stderr)
                continue
            median = statistics.median(times[i])
            size = str(os.path.getsize(written)) if written != "-" and os.path.exists(written) else "-"
            out.write(f"{op}\t{file}\t{tool}\t{median}\t-\t{size}\n")
            print(f"  {op} {file} {tool}: {median} s over {len(times[i])} runs", file=sys.stderr)


if __name__ == "__main__":
    main()
