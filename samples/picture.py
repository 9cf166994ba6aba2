#!/usr/bin/env python3
"""Writes the sample picture as a binary PPM on standard output: a sunset
over hills and water. Flat areas and gradients give RLE something to do."""
import math
import sys

WIDTH, HEIGHT = 192, 128
HORIZON = 80


def mix(a, b, t):
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


def hill(x, base, height, period, phase):
    return base - height * (0.5 + 0.5 * math.sin(2 * math.pi * x / period + phase))


def pixel(x, y):
    sun_x, sun_y, sun_r = 132, 62, 17
    if y < HORIZON:
        # Hills in front of the setting sun.
        if y > hill(x, HORIZON, 30, 150, 1.0):
            return (58, 40, 88)
        if y > hill(x, HORIZON, 16, 70, 4.0) + 4:
            return (96, 52, 104)
        if (x - sun_x) ** 2 + (y - sun_y) ** 2 <= sun_r ** 2:
            return (255, 214, 92)
        # Sky: deep blue at the top to orange at the horizon.
        return mix((32, 36, 110), (250, 140, 70), y / HORIZON)
    # Water: the sky's colours in bands, the sun's reflection in the middle.
    depth = (y - HORIZON) / (HEIGHT - HORIZON)
    band = (y // 3) % 2
    water = mix((200, 110, 80), (20, 30, 80), depth)
    if band and abs(x - sun_x) < 14 * (1 - depth) + 2:
        return (255, 200, 110)
    return water if band else mix(water, (10, 15, 50), 0.3)


rows = bytearray()
for y in range(HEIGHT):
    for x in range(WIDTH):
        rows += bytes(pixel(x, y))
sys.stdout.buffer.write(b"P6\n%d %d\n255\n" % (WIDTH, HEIGHT) + bytes(rows))
