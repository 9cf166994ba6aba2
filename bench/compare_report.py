"""Turns the measurements of bench/compare.sh into docs/performance.md.

Usage: compare_report.py WORK_DIR  (writes the Markdown to standard output)
WORK_DIR holds results.tsv (op, file, tool, median seconds, peak KiB,
bytes written or -),
machine.txt (key=value), sizes.tsv, codec.json (Google Benchmark) and
instructions.md (bench/instructions.sh); for the file layer's section,
perfile.tsv (bench/per_file.py), modtimes.tsv (bench/module_times, one line
per build and file) and row-times-i686.md, row-times-x86-64.md
(bench/row_times).
"""
import json
import os
import statistics
import sys

PEERS = ["ImageMagick", "GraphicsMagick", "netpbm", "Pillow", "OpenImageIO"]
# Peers that write RLE: the others do not count for the RLE save's goal.
RLE_WRITERS = ["ImageMagick", "GraphicsMagick", "netpbm"]
COMMANDS = {
    "load": {
        "cat": "`cat FILE > /dev/null`",
        "flthost": "`flthost load FILE - > /dev/null` (PAM)",
        "ImageMagick": "`convert-im6.q16 FILE pam:/dev/null`",
        "GraphicsMagick": "`gm convert FILE pam:/dev/null`",
        "netpbm": "`sgitopnm FILE > /dev/null`",
        "Pillow": "`python3 -c 'Image.open(FILE).load()'`",
        "OpenImageIO": "`oiiotool --native FILE -o OUT.ppm` (a file removed before every run: it cannot write to /dev/null; of RGBA it writes R, G and B)",
    },
    "save": {
        "cat": "`cat IN.pam > /dev/null`",
        "flthost": "`flthost save IN.pam OUT.sgi --rle`",
        "flthost, verbatim": "`flthost save IN.pam OUT.sgi`",
        "ImageMagick": "`convert-im6.q16 IN.pam -depth 8 -compress RLE sgi:OUT.sgi`",
        "GraphicsMagick": "`gm convert IN.pam -depth 8 -compress RLE sgi:OUT.sgi`",
        "netpbm": "`pnmtosgi -rle IN.pam > OUT.sgi`",
        "OpenImageIO": "`oiiotool --native IN.ppm -d uint8 -o OUT.sgi` (the same pixels as PPM or PGM, none for RGBA; it writes verbatim storage only)",
    },
}
PNG_COMMANDS = {
    "pngread": {
        "flthost": "`flthost save IN.png OUT.sgi --rle`",
        "flthost, rows spooled": "the same with `FLTHOST_ROW_MEMORY=0` (every decoded row in the temporary file)",
        "ImageMagick": "`convert-im6.q16 IN.png -depth 8 -compress RLE sgi:OUT.sgi`",
        "GraphicsMagick": "`gm convert IN.png -depth 8 -compress RLE sgi:OUT.sgi`",
    },
    "pngwrite": {
        "flthost": "`flthost load IN.sgi OUT.png` (default settings)",
        "ImageMagick": "`convert-im6.q16 IN.sgi OUT.png` (its default)",
        "GraphicsMagick": "`gm convert IN.sgi OUT.png` (its default)",
    },
}
GOAL_PNG_READ_FILE = "photo-rgb.png"
GOAL_PNG_WRITE_FILE = "photo-rgb-rle.sgi"
GOAL_FLAT_FILE = "flat-rgb-rle.sgi"
KINDS = ("photo", "flat", "noisy")
SHAPES = ("rgb", "gray", "rgba")
# The least margin over the fastest peer, per picture kind.
LOAD_MARGIN = {"photo": 10, "noisy": 10, "flat": 12}
SAVE_MARGIN = {"photo": 5, "noisy": 5, "flat": 3}
LOAD_MEMORY_KIB = 8 * 1024
WINE_FILES = [("load", "photo-rgb-rle.sgi"), ("load", "photo-rgb-verbatim.sgi"), ("load", "flat-rgb-rle.sgi"),
              ("save", "photo-rgb.pam")]
CALL_FUNCTIONS = ["ReadFile", "WriteFile", "SetFilePointer", "SetFilePointerEx", "SetEndOfFile",
                  "GetFileSizeEx", "GetFileSize", "GetFileType", "CreateFileA", "CloseHandle",
                  "CreateFileMappingA", "CreateFileMappingW", "MapViewOfFile", "MapViewOfFileEx",
                  "UnmapViewOfFile"]


def read(work, name):
    with open(os.path.join(work, name)) as f:
        return f.read()


# A peer that reads no input of the picture's kind (recorded as n/a).
NO_INPUT = "no input it reads"


def load_results(work):
    """(op, file) -> tool -> (seconds, KiB, bytes), None where it failed. The
    loads and saves run in rounds: their seconds are the median of the
    rounds' medians, the memory that of the round that measured it."""
    rounds = {}
    for line in read(work, "results.tsv").splitlines():
        op, file, tool, seconds, kib, written = (line.split("\t") + ["-"])[:6]
        entry = None
        if seconds == "n/a":
            entry = NO_INPUT
        elif seconds != "failed":
            entry = (float(seconds), int(kib) if kib != "-" else None,
                     int(written) if written != "-" else None)
        rounds.setdefault((op, file), {}).setdefault(tool, []).append(entry)
    results = {}
    for key, tools in rounds.items():
        for tool, entries in tools.items():
            if any(e is None for e in entries) or entries[0] == NO_INPUT:
                merged = None if any(e is None for e in entries) else NO_INPUT
            else:
                kibs = [e[1] for e in entries if e[1] is not None]
                written = [e[2] for e in entries if e[2] is not None]
                merged = (statistics.median(e[0] for e in entries), kibs[0] if kibs else None,
                          written[0] if written else None)
            results.setdefault(key, {})[tool] = merged
    return results


def ms(seconds):
    value = seconds * 1000
    return f"{value:.0f} ms" if value >= 100 else f"{value:.1f} ms"


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def file_size(size):
    """A file's size in bytes, in KiB below 1 MiB."""
    return f"{size / 1048576:.1f} MiB" if size >= 1048576 else f"{size / 1024:.0f} KiB"


def fastest_peer(row, op="load"):
    peers = [(row[p][0], p) for p in (PEERS if op == "load" else RLE_WRITERS)
             if isinstance(row.get(p), tuple)]
    return min(peers) if peers else None


def table(results, op, files, sizes, index, unit):
    """One table of times (index 0) or memory (index 1) for every file."""
    tools = ["cat", "flthost"] + (["flthost, verbatim"] if op == "save" else []) + \
        [p for p in PEERS if p in COMMANDS[op]]
    if index == 1:
        tools.remove("cat")
    head = ["file", "size"] + tools
    if index == 0:
        head.append("fastest peer vs flthost" if op == "load" else "fastest RLE writer vs flthost")
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * 2 + "---:|" * (len(head) - 2)]
    for file in files:
        row = results.get((op, file), {})
        ours = row.get("flthost")
        cells = [f"`{file}`", mib(sizes[file] / 1024)]
        for tool in tools:
            entry = row.get(tool)
            if tool not in row:
                cells.append("not installed")
            elif entry is None:
                cells.append("fails")
            elif entry == NO_INPUT:
                cells.append(entry)
            elif tool in ("cat", "flthost") or ours is None:
                cells.append(unit(entry[index]))
            else:
                cells.append(f"{unit(entry[index])} ({entry[index] / ours[index]:.1f}×)")
        if index == 0:
            best = fastest_peer(row, op)
            cells.append(f"{best[1]}, {best[0] / ours[0]:.1f}×" if best and ours else "-")
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def png_table(results, op, files, sizes, index, unit):
    """Times (0), memory (1) or output sizes (2) of the PNG commands."""
    tools = list(PNG_COMMANDS[op])
    head = ["file", "size"] + tools
    lines = ["| " + " | ".join(head) + " |", "|---|" + "---:|" * (len(head) - 1)]
    for file in files:
        row = results.get((op, file), {})
        ours = row.get("flthost")
        cells = [f"`{file}`", file_size(sizes[file])]
        for tool in tools:
            entry = row.get(tool)
            if tool not in row:
                cells.append("not installed")
            elif entry is None or entry[index] is None:
                cells.append("fails")
            elif tool == "flthost" or ours is None or not ours[index]:
                cells.append(unit(entry[index]))
            else:
                cells.append(f"{unit(entry[index])} ({entry[index] / ours[index]:.2f}×)")
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def level_table(results, file):
    """flthost's PNG output of one file at its default and at each level."""
    row = results.get(("pnglevel", file), {})
    default = row.get("default")
    lines = ["| --png-level | time | PNG size | size vs default | peak memory |", "|---|---:|---:|---:|---:|"]
    for setting in ["default"] + [str(n) for n in range(10)]:
        entry = row.get(setting)
        if not entry:
            continue
        name = "none (default: a palette where the colours allow; run-length matching or level 6, by a first band)" if setting == "default" else setting
        relative = f"{entry[2] / default[2]:.2f}×" if default and default[2] else "-"
        lines.append(f"| {name} | {ms(entry[0])} | {file_size(entry[2])} | {relative} | {mib(entry[1])} |")
    return "\n".join(lines)


def codec_figures(work):
    """Bytes per second of the row benchmarks, by (function, content)."""
    try:
        data = json.loads(read(work, "codec.json"))
    except (OSError, ValueError):
        return {}
    figures = {}
    for b in data.get("benchmarks", []):
        name = b["name"].split("/")[0].replace("BM_", "")
        figures[(name, b.get("label", ""))] = b.get("bytes_per_second", 0.0)
    return figures


def rate(bytes_per_second):
    if bytes_per_second >= 1e9:
        return f"{bytes_per_second / 1e9:.2f} GB/s"
    return f"{bytes_per_second / 1e6:.0f} MB/s"


def verdict(ok):
    return "met" if ok else "**not met**"


def calls_of(work):
    """(op, build) -> {function: count} from bench/win32_calls.sh."""
    calls = {}
    try:
        text = read(work, "calls.tsv")
    except OSError:
        return calls
    for line in text.splitlines():
        op, build, function, count = line.split("\t")
        calls.setdefault((op, build), {})[function] = int(count)
    return calls


def beyond_start(results, op, file, build):
    run, start = results.get((op, file), {}).get(build), results.get(("start", "-"), {}).get(build)
    return run[0] - start[0] if run and start else None


def wine_goals(results, calls):
    lines = []
    for op, name in [("load", "RGB load"), ("save", "RLE save")]:
        now = calls.get((op, "wine now"))
        if now:
            total = sum(now.values())
            lines.append(f"| Windows file calls of the module itself per 4096² {name}: at most 1,000 | "
                         f"{total:,} | {verdict(total <= 1000)} |")
    for op, file in [("load", "photo-rgb-rle.sgi"), ("save", "photo-rgb.pam")]:
        now = beyond_start(results, op, file, "wine now")
        before = beyond_start(results, op, file, "wine before")
        if now and before:
            what = "load" if op == "load" else "RLE save"
            lines.append(f"| `flthost.exe` under Wine, {what} of `{file}` beyond start-up, at least 3× faster "
                         f"than before | {ms(now)} against {ms(before)}: {before / now:.1f}× | "
                         f"{verdict(before >= 3 * now)} |")
    return lines


def wine_section(results, calls, machine):
    start = results.get(("start", "-"), {})
    if not start:
        return []
    builds = [b for b in ("wine before", "wine now") if b in start]
    out = ["## flthost.exe under Wine", ""]
    out.append(f"The Windows build (`flthost.exe` with `sgiflt.dll`, {machine.get('wine', 'Wine')}) on a warm "
               "wineserver (`wineserver -p`), against itself before the file caching (commit "
               f"{machine.get('win32_baseline', '-')}, built for the run) and against the native flthost. "
               "Start-up is `flthost.exe load` of a 1 × 1 SGI file: the process, the module and its "
               "first call, which under Wine also starts the desktop process for the module's window; "
               "\"beyond start-up\" is a command's median less that one. Medians of "
               f"{machine.get('wine_runs', '?')} runs after 2 warm-ups, taken in rounds that run every "
               "command of both builds in turn, so that a drift of the machine's speed (under Wine a "
               "start alone varies by tens of milliseconds over minutes) falls on all of them alike.")
    out.append("")
    head = ["command", "native flthost"] + [f"{b[5:]}" for b in builds]
    if len(builds) == 2:
        head += ["before, beyond start-up", "now, beyond start-up", "speed-up beyond start-up"]
    out.append("| " + " | ".join(head) + " |")
    out.append("|---|" + "---:|" * (len(head) - 1))
    cells = ["start-up", "-"] + [ms(start[b][0]) if start.get(b) else "fails" for b in builds]
    if len(builds) == 2:
        cells += ["-", "-", "-"]
    out.append("| " + " | ".join(cells) + " |")
    for op, file in WINE_FILES:
        row = results.get((op, file), {})
        native = row.get("flthost")
        cells = [f"{op} `{file}`" + (" (RLE)" if op == "save" else ""), ms(native[0]) if native else "-"]
        cells += [ms(row[b][0]) if row.get(b) else "fails" for b in builds]
        if len(builds) == 2:
            before = beyond_start(results, op, file, "wine before")
            now = beyond_start(results, op, file, "wine now")
            cells += [ms(before) if before else "-", ms(now) if now else "-",
                      f"{before / now:.1f}×" if before and now and now > 0 else "-"]
        out.append("| " + " | ".join(cells) + " |")
    out.append("")
    if calls:
        out.append("Windows file calls made by `sgiflt.dll` itself (return address inside the module, from "
                   "`WINEDEBUG=+relay`; `bench/win32_calls.sh`), per load of `photo-rgb-rle.sgi` and per RLE "
                   "save of `photo-rgb.pam`; the probe's positioning and header read on the host's handle "
                   "count, the host's own calls do not:")
        out.append("")
        keys = [(op, b) for op in ("load", "save") for b in builds if (op, b) in calls]
        out.append("| function | " + " | ".join(f"{op}, {b[5:]}" for op, b in keys) + " |")
        out.append("|---|" + "---:|" * len(keys))
        for f in CALL_FUNCTIONS:
            if any(calls[k].get(f) for k in keys):
                out.append(f"| `{f}` | " + " | ".join(f"{calls[k].get(f, 0):,}" for k in keys) + " |")
        out.append("| all | " + " | ".join(f"{sum(calls[k].values()):,}" for k in keys) + " |")
        out.append("")
    return out


LAYER_FILES = [("load", "photo-rgb-rle.sgi"), ("load", "photo-rgb-verbatim.sgi"), ("save", "photo-rgb.pam")]


def read_optional(work, name):
    try:
        return read(work, name)
    except OSError:
        return ""


def per_file_of(work):
    """(op, file) -> {label: (seconds per more file, seconds of one copy)}."""
    figures = {}
    for line in read_optional(work, "perfile.tsv").splitlines():
        op, file, label, each, one = line.split("\t")
        figures.setdefault((op, file), {})[label] = None if each == "failed" else (float(each), float(one))
    return figures


def module_times_of(work):
    """(build, file) -> (load ms, save ms): the median of each round's median
    (module_times runs in rounds, every module in turn)."""
    rounds = {}
    for line in read_optional(work, "modtimes.tsv").splitlines():
        parts = line.split("\t")
        if len(parts) < 4:
            continue
        label, path, load, save = parts[:4]
        loads, saves = rounds.setdefault((label, os.path.basename(path)), ([], []))
        loads.append(float(load.split()[1]))
        saves.append(float(save.split()[2]))
    return {key: (statistics.median(loads), statistics.median(saves)) for key, (loads, saves) in rounds.items()}


def layer_goals(work):
    per = per_file_of(work)
    lines = []
    for op, file in [("load", "photo-rgb-rle.sgi"), ("save", "photo-rgb.pam")]:
        row = per.get((op, file), {})
        what = "load" if op == "load" else "RLE save"
        native, wine, before = row.get("native"), row.get("wine"), row.get("native-before")
        if native and wine:
            lines.append(f"| `flthost.exe` under Wine within 1.3× of the native flthost per file, {what} of "
                         f"`{file}` | {ms(wine[0])} against {ms(native[0])}: {wine[0] / native[0]:.2f}× | "
                         f"{verdict(wine[0] <= 1.3 * native[0])} |")
        if native and before:
            lines.append(f"| native {what} of `{file}` per file no slower than before the one file layer | "
                         f"{ms(native[0])} against {ms(before[0])} | {verdict(native[0] <= before[0] * 1.05)} (5% "
                         "for the machine's noise) |")
    return lines


def layer_section(work, machine):
    per, mod = per_file_of(work), module_times_of(work)
    if not per and not mod:
        return []
    out = ["## The file layer on both builds", ""]
    out.append("Per file, start-up amortised (`bench/per_file.py`): each build's flthost converts "
               "5 copies of a file in one process (`flthost convert -j 1 ... -o DIR`; loads write PAM) and one "
               "copy in another; the difference over 4 is what one more file costs. Medians of 5 rounds, "
               "each running every command of every build in turn. \"before\" is commit "
               f"{machine.get('layer_baseline', '-')}, the last before the one file layer, built for the run.")
    out.append("")
    labels = [l for l in ("native", "native-before", "wine", "wine-before")
              if any(l in per.get(k, {}) for k in LAYER_FILES)]
    out.append("| per file | " + " | ".join(labels) + " | Wine ÷ native |")
    out.append("|---|" + "---:|" * (len(labels) + 1))
    for op, file in LAYER_FILES:
        row = per.get((op, file), {})
        cells = [ms(row[l][0]) if row.get(l) else "fails" for l in labels]
        ratio = (f"{row['wine'][0] / row['native'][0]:.2f}×" if row.get("wine") and row.get("native") else "-")
        out.append(f"| {op} `{file}` | " + " | ".join(cells) + f" | {ratio} |")
    out.append("")
    if mod:
        out.append("The module itself, call by call (`bench/module_times`: `fltLoad` of the file with a sink "
                   "that only touches each row, then `fltSave` of its pixels from memory with RLE storage to a "
                   "new file; the median of three rounds of 7 calls, every module in turn within each round; no process start-up):")
        out.append("")
        builds = [b for b in ("native", "native-before", "wine", "wine-before") if any(k[0] == b for k in mod)]
        files = sorted({k[1] for k in mod})
        out.append("| file | " + " | ".join(f"{b} load | {b} save" for b in builds) + " |")
        out.append("|---|" + "---:|" * (2 * len(builds)))
        for f in files:
            cells = []
            for b in builds:
                v = mod.get((b, f))
                cells += [f"{v[0]:.1f} ms", f"{v[1]:.1f} ms"] if v else ["-", "-"]
            out.append(f"| `{f}` | " + " | ".join(cells) + " |")
        out.append("")
    for arch, name in [("i686", "the product's build (i686, under Wine)"), ("x86-64", "the native build (x86-64)")]:
        text = read_optional(work, f"row-times-{arch}.md").strip()
        if text:
            out.append(f"Row functions on {name}, `bench/row_times`: nanoseconds per 4096-sample row on each "
                       "processor path, and each path's gain over the one below it (best of 15 runs). A vector "
                       "body stays where it is at least 10% faster than the one below it on the product's build "
                       "or in the native load or save:")
            out.append("")
            out.append(text)
            out.append("")
    return out


def margins(results, op, files):
    """(ratio of the fastest peer to flthost, file) for each file that has both."""
    out = []
    for file in files:
        row = results.get((op, file), {})
        ours, best = row.get("flthost"), fastest_peer(row, op)
        if isinstance(ours, tuple) and best:
            out.append((best[0] / ours[0], file))
    return out


def picture_goals(results, load_files, save_files):
    lines = []
    for op, files, margin, what in [
            ("load", load_files, LOAD_MARGIN, "load of every {} file (RGB, gray, RGBA; RLE and verbatim)"),
            ("save", save_files, SAVE_MARGIN, "RLE save of every {} picture")]:
        peer = "peer" if op == "load" else "peer that writes RLE"
        for kind in KINDS:
            got = margins(results, op, [f for f in files if f.startswith(kind + "-")])
            if got:
                low, want = min(got), margin[kind]
                lines.append(f"| native {what.format(kind)} at least {want}× faster than the fastest {peer} | "
                             f"least {low[0]:.1f}× (`{low[1]}`) | {verdict(low[0] >= want)} |")
    slower = []
    for file in save_files:
        row = results.get(("save", file), {})
        rle, verbatim = row.get("flthost"), row.get("flthost, verbatim")
        if isinstance(rle, tuple) and isinstance(verbatim, tuple):
            slower.append((verbatim[0] / rle[0], file))
    if slower:
        worst = max(slower)
        lines.append(f"| a verbatim save no slower than the RLE save of the same picture (5% for the machine's "
                     f"noise) | at most {worst[0]:.2f}× the RLE save (`{worst[1]}`) | "
                     f"{verdict(worst[0] <= 1.05)} |")
    row = results.get(("load", GOAL_FLAT_FILE), {})
    ours, cat = row.get("flthost"), row.get("cat")
    if ours and cat:
        lines.append(f"| load of `{GOAL_FLAT_FILE}` within 3× of `cat` of the same file | flthost {ms(ours[0])}, "
                     f"cat {ms(cat[0])}: {ours[0] / cat[0]:.1f}× | {verdict(ours[0] <= 3 * cat[0])} |")
    row = results.get(("startup", "one-pixel.sgi"), {})
    ours, cat = row.get("flthost"), row.get("cat")
    if ours and cat:
        lines.append(f"| flthost's 1 × 1 load within 1.5× of `cat` of a tiny file | flthost {ms(ours[0])}, "
                     f"cat {ms(cat[0])}: {ours[0] / cat[0]:.2f}× | {verdict(ours[0] <= 1.5 * cat[0])} |")
    peaks = [(results[("load", f)]["flthost"][1], f) for f in load_files
             if isinstance(results.get(("load", f), {}).get("flthost"), tuple)]
    if peaks:
        top = max(peaks)
        lines.append(f"| peak memory of every load at most 8 MiB | at most {mib(top[0])} (`{top[1]}`) | "
                     f"{verdict(top[0] <= LOAD_MEMORY_KIB)} |")
    return lines


def startup_section(results):
    row = results.get(("startup", "one-pixel.sgi"), {})
    if not row:
        return []
    out = ["## Start-up", "",
           "A process that does nothing (`true`), one that reads a tiny file (`cat one-pixel.sgi > /dev/null`) "
           "and flthost loading that 1 × 1 SGI file (`flthost load one-pixel.sgi - > /dev/null`):", "",
           "| command | median | peak memory |", "|---|---:|---:|"]
    for tool in ("true", "cat", "flthost"):
        entry = row.get(tool)
        if isinstance(entry, tuple):
            out.append(f"| {tool} | {ms(entry[0])} | {mib(entry[1])} |")
    out.append("")
    return out


def main():
    work = sys.argv[1]
    machine = dict(line.split("=", 1) for line in read(work, "machine.txt").splitlines() if "=" in line)
    sizes = {n: int(s) for n, s in (line.split("\t") for line in read(work, "sizes.tsv").splitlines())}
    results = load_results(work)
    codec = codec_figures(work)
    load_files = [f"{k}-{s}-{t}.sgi" for k in KINDS for s in SHAPES for t in ("rle", "verbatim")]
    save_files = [f"{k}-{s}.pam" for k in KINDS for s in SHAPES]

    out = []
    w = out.append
    w("# Performance")
    w("")
    w(f"Written by `bench/compare.sh` on {machine.get('date', '?')} (commit {machine.get('commit', '?')}).")
    runs, rounds = int(machine.get('runs', 0) or 0), int(machine.get('rounds', 1) or 1)
    w(f"Every figure below comes from that one run. Times are medians of {runs} runs after 2 warm-ups")
    w(f"(hyperfine, no shell); the loads and saves ran in {rounds} rounds of {-(-runs // rounds)} runs each (1 warm-up after the first), every")
    w("program of every file in turn within a round, and their figure is the median of the rounds' medians;")
    w("memory is the peak resident set size from GNU time")
    w("(median of 3 runs). In brackets, the peer's figure divided by flthost's: above 1 means flthost")
    w("is that many times faster or smaller. Every program reads the same files, made for the run:")
    w("4096 × 4096 pictures, one photographic (smooth light, sensor noise, clipped highlights), one")
    w("flat (the same scene posterised to four levels) and one noisy (the scene under noise strong enough")
    w("that its RLE storage is larger than verbatim), each RGB, gray and RGBA, stored by our writer as RLE")
    w("and as verbatim; saves start from the same pictures as PAM (PPM or PGM for OpenImageIO, which reads no PAM)")
    w("and write RLE (OpenImageIO: verbatim, it has no RLE writer) to a file removed")
    w("before every run.")
    w("")
    w("## Machine")
    w("")
    w("| | |")
    w("|---|---|")
    for key, label in [("cpu", "processor"), ("cores", "cores"), ("memory", "memory"), ("system", "system"),
                       ("build", "build"), ("imagemagick", "ImageMagick"),
                       ("graphicsmagick", "GraphicsMagick"), ("netpbm", "netpbm"), ("pillow", "Pillow"), ("openimageio", "OpenImageIO"),
                       ("hyperfine", "timing"), ("load_start", "load average (1, 5, 15 min) before"),
                       ("load_end", "load average after")]:
        w(f"| {label} | {machine.get(key, '') or 'not installed'} |")
    w("")

    w("## Goals")
    w("")
    w("| goal | figure | |")
    w("|---|---|---|")
    for line in picture_goals(results, load_files, save_files):
        w(line)
    row = results.get(("pngread", GOAL_PNG_READ_FILE), {})
    ours, magick = row.get("flthost"), row.get("ImageMagick")
    if ours and magick:
        w(f"| PNG → RLE SGI of `{GOAL_PNG_READ_FILE}` at least as fast as ImageMagick | flthost {ms(ours[0])}, "
          f"ImageMagick {ms(magick[0])}: {magick[0] / ours[0]:.2f}× | {verdict(magick[0] >= ours[0])} |")
        spooled = row.get("flthost, rows spooled")
        spool_text = f"; rows spooled: {mib(spooled[1])}, {ms(spooled[0])}" if spooled else ""
        w(f"| peak memory of that save (decoded rows in memory up to 64 MiB) | flthost {mib(ours[1])}"
          f"{spool_text}; ImageMagick {mib(magick[1])} | reported |")
    row = results.get(("pngwrite", GOAL_PNG_WRITE_FILE), {})
    ours, magick = row.get("flthost"), row.get("ImageMagick")
    if ours and magick and ours[2] and magick[2]:
        w(f"| SGI → PNG of `{GOAL_PNG_WRITE_FILE}` at least 2× faster than ImageMagick's default | flthost "
          f"{ms(ours[0])}, ImageMagick {ms(magick[0])}: {magick[0] / ours[0]:.1f}× | {verdict(magick[0] >= 2 * ours[0])} |")
        larger = ours[2] / magick[2] - 1
        w(f"| that PNG no more than 15% larger than ImageMagick's | {file_size(ours[2])} against "
          f"{file_size(magick[2])}: {larger * 100:+.1f}% | {verdict(larger <= 0.15)} |")
    for line in wine_goals(results, calls_of(work)):
        w(line)
    for line in layer_goals(work):
        w(line)
    flat = codec.get(("RleDecodeRow", "flat"))
    if flat:
        w(f"| `FltRleDecodeRow` on flat rows above 2 GB/s | {rate(flat)} | {verdict(flat > 2e9)} |")
    photo = codec.get(("PackRleRow", "photo"))
    if photo:
        w(f"| `FltPackRleRow` on photographic rows above 500 MB/s | {rate(photo)} | {verdict(photo > 5e8)} |")
    w("")

    out.extend(startup_section(results))

    for op, title in [("load", "Loading an SGI file"), ("save", "Saving (RLE; flthost also verbatim)")]:
        files = load_files if op == "load" else save_files
        w(f"## {title}")
        w("")
        w("Commands: " + "; ".join(f"{tool}: {cmd}" for tool, cmd in COMMANDS[op].items()) + ".")
        w("`cat` reads the input and nothing more: the floor.")
        w("")
        w("Median wall time:")
        w("")
        w(table(results, op, files, sizes, 0, ms))
        w("")
        w("Peak resident memory:")
        w("")
        w(table(results, op, files, sizes, 1, mib))
        w("")

    png_files = {"pngread": ["photo-rgb.png", "flat-rgb.png"], "pngwrite": ["photo-rgb-rle.sgi", "flat-rgb-rle.sgi"]}
    for op, title, about in [
        ("pngread", "PNG to RLE SGI",
         "The PNG inputs are ImageMagick's default output for the RGB pictures. flthost decodes each "
         "once; the saver then reads the decoded rows once per channel."),
        ("pngwrite", "SGI to PNG", "Each program's default PNG settings."),
    ]:
        w(f"## {title}")
        w("")
        w(about + " Commands: " + "; ".join(f"{tool}: {cmd}" for tool, cmd in PNG_COMMANDS[op].items()) + ".")
        w("")
        w("Median wall time:")
        w("")
        w(png_table(results, op, png_files[op], sizes, 0, ms))
        w("")
        if op == "pngwrite":
            w("PNG size:")
            w("")
            w(png_table(results, op, png_files[op], sizes, 2, file_size))
            w("")
        w("Peak resident memory:")
        w("")
        w(png_table(results, op, png_files[op], sizes, 1, mib))
        w("")

    w("## PNG compression levels")
    w("")
    w(f"`flthost load IN.sgi OUT.png` with each `--png-level` (zlib's level, with libpng's usual strategy and "
      f"per-row filters) and without one (flthost's default, see the corpus table below: a palette where the "
      f"colours allow, then zlib's run-length strategy or level 6, whichever makes the first band smaller). "
      f"Medians of {machine.get('level_runs', '?')} runs. On the photographic picture run-length matching is about "
      f"as small as level 6 in a fraction of its time.")
    w("")
    for file in png_files["pngwrite"]:
        w(f"`{file}`:")
        w("")
        w(level_table(results, file))
        w("")

    out.extend(wine_section(results, calls_of(work), machine))
    out.extend(layer_section(work, machine))

    w("## Row functions")
    w("")
    w("Google Benchmark (`codec_bench`), rows of 4096 samples, 1024 of each kind from the whole picture (`bench/rows.h`), samples per second:")
    w("")
    w("| function | noise | photo | flat | mixed |")
    w("|---|---:|---:|---:|---:|")
    for name in ("RleDecodeRow", "PackRleRow"):
        cells = [rate(codec[(name, c)]) if (name, c) in codec else "-" for c in ("noise", "photo", "flat", "mixed")]
        w(f"| `Flt{name}` | " + " | ".join(cells) + " |")
    w("")
    w("Instructions per sample under callgrind (`bench/instructions.sh`), the figure that does not move")
    w("with the machine's load:")
    w("")
    w(read(work, "instructions.md").rstrip())
    w("")
    w("## Reproducing")
    w("")
    w("```sh")
    w("cmake --preset native-bench -B build/native-bench && cmake --build build/native-bench")
    w("cmake --preset win32 && cmake --build --preset win32   # for the Wine tables")
    w("bench/compare.sh build/native-bench docs/performance.md")
    w("```")
    print("\n".join(out))


if __name__ == "__main__":
    main()
