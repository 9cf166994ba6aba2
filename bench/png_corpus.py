#!/usr/bin/python3
"""Writes the PNG size corpus as PPM/PGM into a folder: pictures of the
kinds people convert, each made the same way on every machine.
    png_corpus.py DIR
The photograph comes from make_picture (bench/pictures.h); these are the
other kinds."""
import random
import sys

from PIL import Image, ImageDraw, ImageFont


def plasma(w, h, rng):
    # Diamond-square noise: fractal, noisy at every scale.
    size = 1
    while size < max(w, h):
        size *= 2
    n = size + 1
    grid = [[0.0] * n for _ in range(n)]
    for y in (0, size):
        for x in (0, size):
            grid[y][x] = rng.random()
    step, scale = size, 1.0
    while step > 1:
        half = step // 2
        for y in range(half, n, step):
            for x in range(half, n, step):
                grid[y][x] = (grid[y - half][x - half] + grid[y - half][x + half] +
                              grid[y + half][x - half] + grid[y + half][x + half]) / 4 + \
                    (rng.random() - 0.5) * scale
        for y in range(0, n, half):
            for x in range((y + half) % step, n, step):
                total, count = 0.0, 0
                for dy, dx in ((-half, 0), (half, 0), (0, -half), (0, half)):
                    if 0 <= y + dy < n and 0 <= x + dx < n:
                        total += grid[y + dy][x + dx]
                        count += 1
                grid[y][x] = total / count + (rng.random() - 0.5) * scale
        step, scale = half, scale * 0.55
    lo = min(min(r) for r in grid)
    hi = max(max(r) for r in grid)
    out = bytearray()
    for y in range(h):
        for x in range(w):
            v = (grid[y][x] - lo) / (hi - lo)
            out += bytes((int(255 * v), int(255 * (1 - v) ** 2), int(255 * (0.5 + 0.5 * (v - 0.5)))))
    # Sensor-like noise on top.
    for i in range(len(out)):
        out[i] = max(0, min(255, out[i] + rng.randint(-6, 6)))
    return Image.frombytes("RGB", (w, h), bytes(out))


def screenshot(w, h, rng):
    image = Image.new("RGB", (w, h), (246, 246, 246))
    draw = ImageDraw.Draw(image)
    font = ImageFont.load_default()
    draw.rectangle((0, 0, w, 28), fill=(52, 101, 164))
    draw.text((10, 8), "Document - Editor", fill=(255, 255, 255), font=font)
    draw.rectangle((0, 28, 220, h), fill=(230, 232, 236))
    for i in range(60):
        draw.text((12, 40 + 16 * i), "item %03d  folder" % i, fill=(40, 40, 40), font=font)
    words = ["image", "file", "header", "row", "pixel", "sample", "the", "and", "of", "is",
             "SGI", "PNG", "module", "convert", "size", "32767", "a", "to"]
    for line in range((h - 60) // 14):
        y = 40 + 14 * line
        x = 240
        while x < w - 80:
            word = rng.choice(words)
            colour = (20, 20, 20) if rng.random() < 0.9 else (180, 30, 30)
            draw.text((x, y), word, fill=colour, font=font)
            x += 6 * len(word) + 6
    for i in range(8):
        x0, y0 = rng.randrange(300, w - 300), rng.randrange(60, h - 200)
        draw.rectangle((x0, y0, x0 + 260, y0 + 150), fill=(255, 255, 255), outline=(120, 120, 120))
        draw.rectangle((x0, y0, x0 + 260, y0 + 20), fill=(200, 210, 225))
        draw.text((x0 + 6, y0 + 5), "Dialog %d" % i, fill=(0, 0, 0), font=font)
    return image


def tiled(w, h, rng):
    tw, th = 97, 61
    tile = Image.new("RGB", (tw, th))
    px = tile.load()
    for y in range(th):
        for x in range(tw):
            px[x, y] = (rng.randrange(256), (x * 5 + y * 3) % 256, rng.randrange(120, 136))
    image = Image.new("RGB", (w, h))
    for y in range(0, h, th):
        for x in range(0, w, tw):
            image.paste(tile, (x, y))
    return image


def gradient(w, h):
    row = bytearray()
    out = bytearray()
    for y in range(h):
        row = bytearray()
        for x in range(w):
            row += bytes((x * 255 // (w - 1), y * 255 // (h - 1), (x + y) * 255 // (w + h - 2)))
        out += row
    return Image.frombytes("RGB", (w, h), bytes(out))


def line_art(w, h, rng):
    image = Image.new("L", (w, h), 255)
    draw = ImageDraw.Draw(image)
    for _ in range(400):
        draw.line((rng.randrange(w), rng.randrange(h), rng.randrange(w), rng.randrange(h)),
                  fill=0, width=rng.choice((1, 1, 2, 3)))
    for _ in range(120):
        x, y, r = rng.randrange(w), rng.randrange(h), rng.randrange(10, 300)
        draw.ellipse((x - r, y - r, x + r, y + r), outline=0, width=2)
    return image


def main():
    folder = sys.argv[1]
    rng = random.Random(20261225)
    plasma(1024, 1024, rng).save(folder + "/plasma.ppm")
    screenshot(3013, 1561, rng).save(folder + "/screenshot.ppm")
    tiled(4096, 4096, rng).save(folder + "/tiled.ppm")
    gradient(2048, 2048).save(folder + "/gradient.ppm")
    line_art(4000, 3000, rng).save(folder + "/lineart.pgm")


main()
