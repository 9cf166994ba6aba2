#!/usr/bin/python3
"""Seed corpora for the fuzz targets, made fresh (never committed in bulk).

Small images are written as SGI files by our own writer (flthost, when given)
and by the peers on the machine (ImageMagick, GraphicsMagick, netpbm,
Pillow); the files seed the probe and load targets, their packed rows the
decoder, their channel rows the packer, and their pixels the save target.

usage: make_seeds.py OUTDIR [--flthost PATH]
"""
import argparse
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile


def images():
    """(name, width, height, channels, bytes): runs, noise, edges."""
    rnd = random.Random(7)
    out = []

    def add(name, w, h, c, fn):
        data = bytes(fn(x, y, k) & 0xFF for y in range(h) for x in range(w) for k in range(c))
        out.append((name, w, h, c, data))

    for c in (1, 3, 4):
        add(f"dot{c}", 1, 1, c, lambda x, y, k: 200 + k)
        add(f"tiny{c}", 3, 2, c, lambda x, y, k: x * 40 + y * 7 + k)
        add(f"grad{c}", 64, 8, c, lambda x, y, k: x * 4 + k * 50)
        add(f"noise{c}", 31, 7, c, lambda x, y, k: rnd.randrange(256))
        # Stretches around the packet limits: 1, 2, 3, 127, 128, 129 samples.
        add(f"runs{c}", 300, 3, c,
            lambda x, y, k: (0 if x < 129 else 1 if x < 257 else x) + 9 * y + k)
    return out


def write_pnm16(path, w, h, c, data):
    """The same image with maxval 65535: each sample v becomes v * 257 + x % 7."""
    words = b"".join(struct.pack(">H", v * 257 + (i // c) % 7 if v < 255 else 65535)
                     for i, v in enumerate(data))
    with open(path, "wb") as f:
        if c == 1:
            f.write(b"P5\n%d %d\n65535\n" % (w, h))
        elif c == 3:
            f.write(b"P6\n%d %d\n65535\n" % (w, h))
        else:
            f.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n" % (w, h))
        f.write(words)


def write_pnm(path, w, h, c, data):
    with open(path, "wb") as f:
        if c == 1:
            f.write(b"P5\n%d %d\n255\n" % (w, h))
        elif c == 3:
            f.write(b"P6\n%d %d\n255\n" % (w, h))
        else:
            f.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" % (w, h))
        f.write(data)


def run(cmd):
    try:
        return subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=60).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def sgi_files(tmp, flthost):
    """Every SGI file the writers on this machine make of the images."""
    made = []
    for name, w, h, c, data in images():
        src = os.path.join(tmp, name + (".pam" if c == 4 else ".pnm"))
        write_pnm(src, w, h, c, data)
        jobs = []
        if flthost:
            jobs += [("own", [flthost, "save", src, "{out}"]),
                     ("ownrle", [flthost, "save", src, "{out}", "--rle"])]
        if shutil.which("convert"):
            jobs += [("im", ["convert", src, "-depth", "8", "-compress", "None", "sgi:{out}"]),
                     ("imrle", ["convert", src, "-depth", "8", "-compress", "RLE", "sgi:{out}"])]
        if shutil.which("gm"):
            jobs += [("gmrle", ["gm", "convert", src, "-depth", "8", "-compress", "RLE", "sgi:{out}"])]
        if shutil.which("pnmtosgi") and c != 4:
            jobs += [("pbm", ["sh", "-c", f"pnmtosgi -verbatim '{src}' > '{{out}}'"]),
                     ("pbmrle", ["sh", "-c", f"pnmtosgi -rle '{src}' > '{{out}}'"])]
        for tag, cmd in jobs:
            out = os.path.join(tmp, f"{name}.{tag}.sgi")
            if run([part.replace("{out}", out) for part in cmd]) and os.path.getsize(out) >= 512:
                made.append(out)
        # Two bytes per sample: ImageMagick writes them verbatim, netpbm
        # verbatim and RLE (packets of 16-bit words).
        src16 = os.path.join(tmp, name + "16" + (".pam" if c == 4 else ".pnm"))
        write_pnm16(src16, w, h, c, data)
        jobs16 = []
        if shutil.which("convert"):
            jobs16 += [("im16", ["convert", src16, "-depth", "16", "-compress", "None", "sgi:{out}"])]
        if shutil.which("pnmtosgi") and c != 4:
            jobs16 += [("pbm16", ["sh", "-c", f"pnmtosgi -verbatim '{src16}' > '{{out}}'"]),
                       ("pbmrle16", ["sh", "-c", f"pnmtosgi -rle '{src16}' > '{{out}}'"])]
        for tag, cmd in jobs16:
            out = os.path.join(tmp, f"{name}.{tag}.sgi")
            if run([part.replace("{out}", out) for part in cmd]) and os.path.getsize(out) >= 512:
                made.append(out)
        try:
            from PIL import Image
            mode = {1: "L", 3: "RGB", 4: "RGBA"}[c]
            out = os.path.join(tmp, f"{name}.pil.sgi")
            Image.frombytes(mode, (w, h), data).save(out, format="SGI")
            made.append(out)
        except Exception:  # Pillow missing or refusing: the others still seed
            pass
    return made


def plane_files(tmp):
    """Files whose planes a pixel does not hold one to one: gray + alpha by
    OpenImageIO (8 and 16 bits per sample), five planes written here."""
    made = []
    try:
        from PIL import Image
        for name, w, h, c, data in images():
            if c != 4 or not shutil.which("oiiotool"):
                continue
            png = os.path.join(tmp, name + ".la.png")
            Image.frombytes("LA", (w, h), bytes(v for i, v in enumerate(data) if i % 4 in (0, 3))).save(png)
            for tag, depth in (("oiio", "uint8"), ("oiio16", "uint16")):
                out = os.path.join(tmp, f"{name}.{tag}.sgi")
                if run(["oiiotool", png, "-d", depth, "-o", out]) and os.path.getsize(out) >= 512:
                    made.append(out)
    except ImportError:
        pass
    for rle in (0, 1):
        w, h, z = 6, 3, 5
        head = struct.pack(">HBBHHHHII", 474, rle, 1, 3, w, h, z, 0, 255).ljust(512, b"\0")
        rows = [bytes((x * 29 + y * 7 + c * 61) & 0xFF for x in range(w)) for c in range(z) for y in range(h)]
        if rle:
            packed = [bytes([0x80 | w]) + r + b"\0" for r in rows]
            at, starts = 512 + 8 * len(rows), []
            for p in packed:
                starts.append(at)
                at += len(p)
            body = struct.pack(">%dI" % len(rows), *starts) + struct.pack(
                ">%dI" % len(rows), *map(len, packed)) + b"".join(packed)
        else:
            body = b"".join(rows)
        out = os.path.join(tmp, f"planes5.{'rle' if rle else 'verbatim'}.sgi")
        with open(out, "wb") as f:
            f.write(head + body)
        made.append(out)
    return made


def asked_depths(sgi):
    """Copies of a file that the probe's depth (8 x zsize) cannot load, each
    asking fuzz_load for 8, 24 or 32 bits (header bytes 108-112)."""
    z = struct.unpack(">h", sgi[10:12])[0]
    if z != 2 and z < 5:
        return []
    return [sgi[:108] + bytes([ctl]) + sgi[6:10] + sgi[113:] for ctl in (4, 1, 2)]


def packed_rows(sgi):
    """(width, packed bytes) of the first rows of an RLE file."""
    if len(sgi) < 512 or sgi[2] != 1:
        return []
    w, h, z = struct.unpack(">hhh", sgi[6:12])
    n = h * z
    if n <= 0 or 512 + 8 * n > len(sgi):
        return []
    starts = struct.unpack(">%dI" % n, sgi[512:512 + 4 * n])
    lengths = struct.unpack(">%dI" % n, sgi[512 + 4 * n:512 + 8 * n])
    return [(w, sgi[s:s + l]) for s, l in list(zip(starts, lengths))[:4]]


def png_file(w, h, depth, ctype, raw_rows, extra=()):
    """A PNG of filter-0 rows, with the (type, data) chunks `extra` before IDAT."""
    import zlib

    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
    raw = b"".join(b"\0" + r for r in raw_rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, ctype, 0, 0, 0))
            + b"".join(chunk(t, d) for t, d in extra) + chunk(b"IDAT", zlib.compress(raw))
            + chunk(b"IEND", b""))


def reader_files(w, h, c, data):
    """The image as PNG (gray, RGB, RGBA, palette) and as PGM, PPM, PAM,
    plain PNM and PBM: what save and view read besides SGI."""
    rows = [data[y * w * c:(y + 1) * w * c] for y in range(h)]
    gray = [r[::c] for r in rows]
    ctype = {1: 0, 3: 2, 4: 6}[c]
    out = [png_file(w, h, 8, ctype, rows),
           png_file(w, h, 8, 0, gray, extra=[(b"tEXt", b"ab\0cd"), (b"zTXt", b"k\0\0" + __import__("zlib").compress(b"text"))]),
           png_file(w, h, 8, 3, [bytes(v % 4 for v in r) for r in gray],
                    extra=[(b"PLTE", bytes(range(12))), (b"tRNS", b"\x80")]),
           b"P5\n%d %d\n255\n" % (w, h) + b"".join(gray)]
    if c == 3:
        out.append(b"P6\n%d %d\n255\n" % (w, h) + data)
        out.append(b"P3\n# plain\n%d %d\n255\n" % (w, h) + b" ".join(b"%d" % v for v in data) + b"\n")
    types = {1: b"GRAYSCALE", 3: b"RGB", 4: b"RGB_ALPHA"}
    out.append(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n"
               % (w, h, c, types[c]) + data)
    bits = b"".join(bytes(sum((v < 128) << (7 - i) for i, v in enumerate(r[x:x + 8]))
                          for x in range(0, w, 8)) for r in gray)
    out.append(b"P4\n%d %d\n" % (w, h) + bits)
    out.append(b"P2\n%d %d\n65535\n" % (w, h) + b" ".join(b"%d" % (v * 257) for v in b"".join(gray)))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("outdir")
    ap.add_argument("--flthost")
    args = ap.parse_args()
    dirs = {t: os.path.join(args.outdir, t) for t in
            ("fuzz_header", "fuzz_load", "fuzz_rle_decode", "fuzz_rle_roundtrip", "fuzz_save",
             "fuzz_image_readers")}
    for d in dirs.values():
        os.makedirs(d, exist_ok=True)

    counts = {t: 0 for t in dirs}

    def put(target, name, data):
        with open(os.path.join(dirs[target], name), "wb") as f:
            f.write(data)
        counts[target] += 1

    with tempfile.TemporaryDirectory() as tmp:
        for path in sgi_files(tmp, args.flthost) + plane_files(tmp):
            base = os.path.basename(path)
            data = open(path, "rb").read()
            put("fuzz_header", base, data[:512])
            if len(data) <= 16384:
                put("fuzz_load", base, data)
                for i, asked in enumerate(asked_depths(data)):
                    put("fuzz_load", f"{base}.asked{i}", asked)
            # Bit 15 of the width picks the decoder of 16-bit words.
            wide = 0x8000 if data[3] == 2 else 0
            for i, (w, row) in enumerate(packed_rows(data)):
                put("fuzz_rle_decode", f"{base}.{i}", struct.pack(">H", (w & 0x0FFF) | wide) + row)

    for name, w, h, c, data in images():
        # Channel 0 of each row for the packer; whole images for the saver.
        for y in range(min(h, 2)):
            put("fuzz_rle_roundtrip", f"{name}.{y}", data[y * w * c:(y + 1) * w * c:c])
        if w * h * c <= 4096:
            for fmt in (0, 1):
                depth = {1: 0, 3: 1, 4: 2}[c]
                ctl = struct.pack(">HBBBBBBB", w, h, depth, fmt, 2, 0, 0, 0)
                put("fuzz_save", f"{name}.{fmt}", ctl + data)
        # flthost's readers: PNG of each colour type, and every netpbm kind.
        if w * h * c <= 4096:
            for i, image in enumerate(reader_files(w, h, c, data)):
                put("fuzz_image_readers", f"{name}.{i}", image)
    # The packer's limits: stretches of 1 to 3 and around 127 samples.
    for k in (1, 2, 3, 126, 127, 128, 129, 254, 255, 256):
        put("fuzz_rle_roundtrip", f"stretch{k}", bytes([5]) * k + bytes([7, 9, 9, 9]))
    put("fuzz_rle_roundtrip", "bound130", bytes([0, 1, 1] + list(range(2, 129))))
    for t, n in counts.items():
        print(f"{t}: {n} seeds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
