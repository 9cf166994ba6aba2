#!/usr/bin/python3
"""docs/performance.md from one bench/run.sh run; also RESULTS/ratios.tsv,
every ratio and verdict of the run, which the next run shows its own beside.
    report.py RESULTS [LAST.tsv]
A ratio is the median over the rounds of that round's ratio: the programs
of a round ran one after another, so drift falls on both sides. A job's
inputs come from three copies in turn (bench/jobs.sh); its ratio is the
mean over the copies of each copy's median, so that no copy's placement
in memory weighs more than another's."""
import glob
import json
import os
import statistics
import sys

RESULTS = sys.argv[1]
LAST = sys.argv[2] if len(sys.argv) > 2 else ""
PEERS = ["ImageMagick", "GraphicsMagick", "netpbm", "Pillow"]
# Least margin over the fastest peer, as flthost / fastest peer.
PEER_GOAL = {("load", "photo"): 0.10, ("load", "noisy"): 0.10, ("load", "flat"): 1 / 12,
             ("save", "photo"): 0.20, ("save", "noisy"): 0.20, ("save", "flat"): 1 / 3}
FLOOR_GOAL = {"load": 1.5, "save": 2.0}
MEMORY_GOAL_KIB = 8 * 1024
CALLS_GOAL = 1000


def read_tsv(name):
    path = os.path.join(RESULTS, name)
    if not os.path.exists(path):
        return []
    return [line.rstrip("\n").split("\t") for line in open(path) if line.strip()]


def rounds(prefix):
    """{command name: [seconds of round 1, 2, ...]} of json/PREFIX.N.json."""
    times = {}
    files = glob.glob(os.path.join(RESULTS, "json", prefix + ".*.json"))
    for path in sorted(files, key=lambda p: int(p.rsplit(".", 2)[1])):
        for r in json.load(open(path))["results"]:
            times.setdefault(r["command"], []).append(r["times"][0])
    return times


def ratio(a, b):
    return statistics.median(x / y for x, y in zip(a, b))


COPIES = 3  # bench/jobs.sh reads copy round % 3 + 1 in round 1, 2, ...


def job_ratio(a, b):
    by_copy = [[x / y for r, (x, y) in enumerate(zip(a, b), 1) if r % COPIES == k] for k in range(COPIES)]
    return statistics.mean(statistics.median(c) for c in by_copy if c)


machine = dict(line.split("=", 1) for line in open(os.path.join(RESULTS, "machine.txt")).read().splitlines())
last = {}
if LAST and os.path.exists(LAST):
    last = {k: v for k, v in (line.rstrip("\n").split("\t", 1) for line in open(LAST) if "\t" in line)}
ratios = {}  # key -> float or verdict text, in the page's order
out = []
w = out.append


def ms(seconds):
    return f"{seconds * 1000:.1f} ms" if seconds < 0.1 else f"{seconds * 1000:.0f} ms"


def mib(kib):
    return f"{int(kib) / 1024:.1f} MiB"


def keep(key, value):
    ratios[key] = value
    return value


# ---- Jobs ----------------------------------------------------------------
memory = {(j, n): int(k) for j, n, k in read_tsv("memory.tsv")}
sizes = dict(read_tsv("sizes.tsv"))
jobs = []
for job in dict.fromkeys(j for j, *_ in read_tsv("commands.tsv")):
    op, kind, shape = job.split("-")
    t = rounds(job)
    if "flthost" not in t or "floor" not in t:
        continue
    peers = [p for p in PEERS if p in t]
    fastest = min(peers, key=lambda p: statistics.median(t[p])) if peers else None
    jobs.append(dict(job=job, op=op, kind=kind, shape=shape, t=t, fastest=fastest,
                     floor=keep(f"{job} flthost/floor", job_ratio(t["flthost"], t["floor"])),
                     peer=keep(f"{job} flthost/fastest peer", job_ratio(t.get("flthost-null", t["flthost"]), t[fastest]))
                     if fastest else None))

# ---- Goals ---------------------------------------------------------------
goals = []


def goal(text, figure, met):
    verdict = "met" if met else "**not met**"
    keep("goal: " + text, verdict)
    goals.append(f"| {text} | {figure} | {verdict} |")


for op in ("load", "save"):
    mine = [j for j in jobs if j["op"] == op]
    if not mine:
        continue
    worst = max(mine, key=lambda j: j["floor"])
    what = "load of every RLE file" if op == "load" else "RLE save of every picture"
    goal(f"{what} within {FLOOR_GOAL[op]}× its floor", f"at most {worst['floor']:.2f}× ({worst['kind']} "
         f"{worst['shape'].upper()})", worst["floor"] <= FLOOR_GOAL[op])
for (op, kind), want in PEER_GOAL.items():
    mine = [j for j in jobs if j["op"] == op and j["kind"] == kind and j["peer"]]
    if mine:
        worst = max(mine, key=lambda j: j["peer"])
        what = f"{op} of {kind} pictures" if op == "load" else f"RLE save of {kind} pictures"
        goal(f"{what} at least {1 / want:.0f}× faster than the fastest peer{' that writes RLE' if op == 'save' else ''}",
             f"least {1 / worst['peer']:.1f}× ({worst['shape'].upper()}, {worst['fastest']})",
             worst["peer"] <= want * 1.0000001)
loads = [(k, j) for (j, n), k in memory.items() if n == "flthost" and j.startswith("load")]
if loads:
    top = max(loads)
    goal("peak memory of every load at most 8 MiB", f"at most {mib(top[0])}", top[0] <= MEMORY_GOAL_KIB)
calls = {}
for line in read_tsv("calls.tsv"):
    op, function, n = line[0].split()
    calls[op] = calls.get(op, 0) + int(n)
for op, n in calls.items():
    goal(f"Windows file calls of the module itself per 4096² RGB {'load' if op == 'load' else 'RLE save'}: "
         f"at most {CALLS_GOAL:,}", f"{n}", n <= CALLS_GOAL)

# ---- Page ----------------------------------------------------------------
w("# Performance")
w("")
w(f"Written by `make bench` (`bench/run.sh`) on {machine['date']}, commit {machine['commit']}, in "
  f"{int(machine['seconds']) // 60} min {int(machine['seconds']) % 60} s; load average (1, 5, 15 min) "
  f"{machine['load_start']} before and {machine['load_end']} after (15 cores, shared with other builds). "
  "Every time is a ratio measured in this one run with its comparison: the programs of a job took turns, "
  "one run each, in rounds (hyperfine; the order turned by one each round), and each figure is the "
  "median over the rounds of that round's ratio; a job's inputs are read from three copies in turn (how fast "
  "a file's pages copy depends on where they lie), and its ratio is the mean of the copies' medians. "
  "Inputs are in the page cache, outputs on tmpfs.")
w("")
w("| machine | |")
w("|---|---|")
for key, label in [("cpu", "processor"), ("cores", "cores"), ("memory", "memory"), ("system", "system"),
                   ("compiler", "compiler"), ("imagemagick", "ImageMagick"), ("graphicsmagick", "GraphicsMagick"),
                   ("netpbm", "netpbm"), ("pillow", "Pillow"), ("wine", "Wine"), ("hyperfine", "timing")]:
    value = machine.get(key) or (open(os.path.join(RESULTS, "wine.txt")).readline().strip()
                                 if key == "wine" and os.path.exists(os.path.join(RESULTS, "wine.txt")) else "")
    if value:
        w(f"| {label} | {value} |")
w("")
w("## Goals")
w("")
w("| goal | figure | |")
w("|---|---|---|")
out.extend(goals)
w("")

if jobs:
    n_rounds = len(jobs[0]["t"]["flthost"])
    w("## Jobs against their floor and the peers")
    w("")
    w(f"4096 × 4096 pictures ({n_rounds} rounds): a load is `flthost load IN-rle.sgi OUT.pam`, a save "
      "`flthost save IN.pam OUT.sgi --rle`. The floor (`bench/floor.cpp`, linked statically) reads the input "
      "once and writes flthost's output size once as a new file renamed over the old; for a save it also makes "
      "the host's N row copies (each bitmap row once per channel). Peers: `convert-im6.q16`, `gm convert` "
      "(PAM to /dev/null, RLE SGI to a file), `sgitopnm` (to /dev/null), `pnmtosgi -rle` (to a file), Pillow "
      "(decoding only, `Image.open(IN).load()`); a load's peer ratio takes flthost's time to /dev/null too "
      "(`flthost load IN -`); every program runs on one thread (`OMP_NUM_THREADS=1`), as flthost works on a "
      "file, so that the machine's other work takes from all alike; OpenImageIO is left out, 5–8× slower than the fastest peer here. "
      f"flthost takes {min(j['floor'] for j in jobs):.2f}–{max(j['floor'] for j in jobs):.2f}× its floor's time, "
      f"and {min(j['peer'] for j in jobs if j['peer']):.3f}–{max(j['peer'] for j in jobs if j['peer']):.3f}× "
      "the fastest peer's.")
    w("")
    w("| job | input | floor | flthost | flthost / floor | fastest peer | flthost / fastest peer |")
    w("|---|---:|---:|---:|---:|---:|---:|")
    for j in jobs:
        t = j["t"]
        src = f"{j['kind']}-{j['shape']}-rle.sgi" if j["op"] == "load" else f"{j['kind']}-{j['shape']}.pam"
        size = sizes.get(src)
        size = f"{int(size) / 2**20:.1f} MiB" if size else f"{4096 * 4096 * len(j['shape']) / 2**20:.1f} MiB"
        peer = (f"{j['fastest']}, {ms(statistics.median(t[j['fastest']]))} | {j['peer']:.3f}"
                if j["fastest"] else "- | -")
        w(f"| {j['op']} {j['kind']} {j['shape'].upper()} | {size} | {ms(statistics.median(t['floor']))} | "
          f"{ms(statistics.median(t['flthost']))} | {j['floor']:.2f} | {peer} |")
    w("")
    w("## Memory")
    w("")
    top_load = max(k for (j, n), k in memory.items() if n == "flthost" and j.startswith("load"))
    saves = [k for (j, n), k in memory.items() if n == "flthost" and j.startswith("save")]
    top_save = max(int(k) for k in saves) if saves else 0
    # KiB; every picture is 4096 x 4096 at 3 or 4 bytes a pixel: under 16 MiB is rows.
    save_text = (f"a save holds rows too (at most {mib(top_save)}): it reads the PAM input at its "
                 "offsets once per channel" if top_save < 16 * 1024 else
                 "a save holds the picture, as the host's row conversions need it")
    w(f"Peak resident memory (GNU time, one run each): a load by flthost holds rows, never the image (at most "
      f"{mib(top_load)}), while every peer holds the picture; {save_text}.")
    w("")
    w("| job | floor | flthost | " + " | ".join(PEERS) + " |")
    w("|---|---:|---:|" + "---:|" * len(PEERS))
    for j in jobs:
        cells = [mib(memory[(j["job"], n)]) if (j["job"], n) in memory else "-" for n in ["floor", "flthost"] + PEERS]
        w(f"| {j['op']} {j['kind']} {j['shape'].upper()} | " + " | ".join(cells) + " |")
    w("")

# ---- Row functions ---------------------------------------------------------
PATHS = ["avx2", "sse", "portable"]
runs = {}  # (build, function, path) -> ns per row of each run, the builds taking turns
for build in ("x86-64", "i686"):
    for path in sorted(glob.glob(os.path.join(RESULTS, f"rows-{build}.*.tsv"))):
        for line in read_tsv(os.path.basename(path))[1:]:
            runs.setdefault((build, line[0], line[1]), []).append(float(line[2]))
times = {k: statistics.median(v) for k, v in runs.items()}
counts = {(f, p): (float(i), float(b)) for f, p, i, b in read_tsv("counts.tsv")}
functions = list(dict.fromkeys(f for (_, f, _) in times))
slower = [f"{f} ({times[('x86-64', f, 'sse')] / times[('x86-64', f, 'avx2')]:.2f})" for f in functions
          if ("x86-64", f, "avx2") in times and times[("x86-64", f, "sse")] < times[("x86-64", f, "avx2")]]
slower_text = ("The AVX2 path is faster than the SSE one on every row but these, where SSE / AVX2 is below 1: "
               + ", ".join(slower) + "." if slower else "The AVX2 path is faster than the SSE one on every row.")
if functions:
    w("## Row functions")
    w("")
    w("Rows of 4096 samples, 1024 of each kind (photo and flat rows from the whole pictures; the channel "
      "functions on 8 rows of photo planes, in cache as the codec has them; load-row and save-row are the codec's whole work per RGB row, three decodes "
      "and the interleave, three extracts and three packs). Times are medians of 15 passes, the paths taking "
      f"turns, in {len(glob.glob(os.path.join(RESULTS, 'rows-x86-64.*.tsv')))} runs of each build taking turns "
      "(the Windows one under Wine); instructions and branch misses per sample are callgrind's (its branch predictor model), which "
      "do not drift. On x86-64 the portable path still has the build's SSE2. " + slower_text)
    w("")
    w("| function | x86-64 ns per row: AVX2 / SSE / portable | SSE / AVX2 | instructions per sample: AVX2 / SSE / "
      "portable | branch misses per sample | i686 under Wine, ns: AVX2 / SSE / portable | i686 / x86-64 |")
    w("|---|---:|---:|---:|---:|---:|---:|")

    def trio(values, fmt):
        return " / ".join(fmt.format(v) if v is not None else "-" for v in values)

    for f in functions:
        nat = [times.get(("x86-64", f, p)) for p in PATHS]
        win = [times.get(("i686", f, p)) for p in PATHS]
        ins = [counts.get((f, p), (None, None))[0] for p in PATHS]
        top = next(p for p in PATHS if (f, p) in counts) if any((f, p) in counts for p in PATHS) else None
        miss = f"{counts[(f, top)][1]:.4f}" if top else "-"
        gain = "-"
        if nat[0] and nat[1]:
            gain = f"{keep(f'row {f} x86-64 SSE/AVX2', ratio(runs[('x86-64', f, 'sse')], runs[('x86-64', f, 'avx2')])):.2f}"
        # Each build at its best path, run by run.
        top_path = next(p for p in PATHS if ("x86-64", f, p) in runs)
        cross = "-"
        if ("i686", f, top_path) in runs:
            cross = f"{keep(f'row {f} i686/x86-64', ratio(runs[('i686', f, top_path)], runs[('x86-64', f, top_path)])):.2f}"
        w(f"| {f} | {trio(nat, '{:.0f}')} | {gain} | {trio(ins, '{:.2f}')} | {miss} | {trio(win, '{:.0f}')} | {cross} |")
    w("")

# ---- Windows build ------------------------------------------------------------
copies = int(dict(l.split("=", 1) for l in open(os.path.join(RESULTS, "wine.txt")).read().splitlines()[1:])
              .get("copies", "5")) if os.path.exists(os.path.join(RESULTS, "wine.txt")) else 5
per_file, extra = [], []
for op, job in (("load", "load of photo-rgb-rle.sgi to PAM"), ("save", "RLE save of photo-rgb.pam")):
    t = rounds("file-" + op)
    if len(t) < 4:
        continue
    each = {b: [(m - o) / (copies - 1) for m, o in zip(t[f"{b}-{copies}"], t[f"{b}-1"])] for b in ("native", "wine")}
    r = keep(f"per file {op} wine/native", ratio(each["wine"], each["native"]))
    extra.append(f"a {op} costs {ms(statistics.median(w - n for w, n in zip(each['wine'], each['native'])))} more")
    per_file.append(f"| {job} | {ms(statistics.median(each['native']))} | {ms(statistics.median(each['wine']))} | "
                    f"{r:.2f} | {ms(statistics.median(t['native-1']))} | {ms(statistics.median(t['wine-1']))} |")
if per_file:
    w("## The Windows build under Wine")
    w("")
    w(f"What one more file costs (`flthost convert -j 1` of {copies} copies in one process less one copy in "
      "another, over the copies but one, start-up left out), `flthost.exe` under Wine beside the native "
      "flthost, in rounds as above; the difference is the i686 code and Wine's server round trips, an "
      "emulator's cost: " + "; ".join(extra) + ".")
    w("")
    w("| job | native per file | Wine per file | Wine / native | native, one file | Wine, one file |")
    w("|---|---:|---:|---:|---:|---:|")
    out.extend(per_file)
    w("")
    if calls:
        w("The module's own Windows file calls (Wine's relay log, calls whose return address lies in "
          "`sgiflt.dll`): " + "; ".join(f"{op} {n}" for op, n in calls.items()) + ".")
        w("")

# ---- Repeatability ----------------------------------------------------------
if last:
    w("## Repeatability")
    w("")
    moved = [(abs(v / float(last[k]) - 1), k) for k, v in ratios.items()
             if isinstance(v, float) and k in last and float(last[k]) > 0]
    flips = [k for k, v in ratios.items() if isinstance(v, str) and k in last and last[k] != v]
    w(f"Every ratio beside the run before ({last.get('run', 'unknown run')}): the largest spread is "
      f"{max(moved)[0] * 100:.1f}% ({max(moved)[1]}), and "
      f"{'no goal verdict differs' if not flips else 'verdicts that differ: ' + ', '.join(flips)}." if moved
      else "No ratio of the run before matches this run's.")
    w("")
    w("| ratio | this run | run before | spread |")
    w("|---|---:|---:|---:|")
    for k, v in ratios.items():
        if k in last:
            if isinstance(v, float):
                w(f"| {k} | {v:.3f} | {float(last[k]):.3f} | {(v / float(last[k]) - 1) * 100:+.1f}% |")
            else:
                w(f"| {k} | {v} | {last[k]} | {'same' if v == last[k] else '**differs**'} |")
    w("")

w("## Reproducing")
w("")
w("`make bench` (at most 10 minutes, the build included; `BENCH=quick make bench`: the photo pictures only, "
  "into `build/bench-quick.md`, under 2). Needs hyperfine, GNU time, valgrind, the peers and Wine (Debian packages "
  "`hyperfine`, `time`, `valgrind`, `imagemagick`, `graphicsmagick`, `netpbm`, `python3-pil`, `wine`).")

with open(os.path.join(RESULTS, "ratios.tsv"), "w") as f:
    f.write(f"run\t{machine['date']}, commit {machine['commit']}\n")
    for k, v in ratios.items():
        f.write(f"{k}\t{v:.4f}\n" if isinstance(v, float) else f"{k}\t{v}\n")
print("\n".join(out))
