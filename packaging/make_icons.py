#!/usr/bin/env python3
"""Draws the programs' icons (channel lamps on a board) as 16-colour PNGs, 32x32 and 16x16,
plus a 48x48 for the desktop menus: Corvane's into corvane/res (its dialog shows them too), the
console's and BrisoltV1's into packaging/icons.

Run it again after changing a picture; the PNGs it writes are kept in the repository so the
build needs no image tools.
"""
import os
import struct
import zlib

# The 16-colour palette of the classic icon format.
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, NAVY, GREY, SILVER, RED, LIME, WHITE = 0, 4, 8, 7, 9, 10, 15

# Which lamps are lit, row by row (1 = on, green; 0 = off, red).
CORVANE = [
    [1, 0, 1, 1],
    [0, 1, 0, 1],
    [1, 1, 0, 0],
    [0, 1, 1, 0],
]
# The console: sixteen lamps in two rows, as on its window.
CONSOLE = [
    [1, 1, 0, 1],
    [0, 0, 1, 0],
]
# BrisoltV1: a grid of boards.
BRISOLT = [
    [1, 0, 1, 0, 1, 1],
    [0, 1, 1, 0, 0, 1],
    [1, 1, 0, 1, 0, 0],
    [0, 0, 1, 1, 1, 0],
    [1, 0, 0, 1, 0, 1],
    [0, 1, 0, 0, 1, 1],
]


def draw(size, lamp, gap, origin, pattern=CORVANE):
    img = [[NAVY] * size for _ in range(size)]
    for i in range(size):  # a raised frame: light top/left, dark bottom/right
        img[0][i] = img[i][0] = SILVER
        img[size - 1][i] = img[i][size - 1] = BLACK
    for row in range(len(pattern)):
        for col in range(len(pattern[0])):
            x0 = origin + col * (lamp + gap)
            y0 = origin + row * (lamp + gap) + max(0, size - 2 * origin - len(pattern) * (lamp + gap)) // 2
            colour = LIME if pattern[row][col] else RED
            for y in range(y0, y0 + lamp):
                for x in range(x0, x0 + lamp):
                    img[y][x] = colour
            # a shadow on the right and at the bottom keeps neighbouring lamps apart
            for k in range(lamp):
                img[y0 + lamp - 1][x0 + k] = BLACK
                img[y0 + k][x0 + lamp - 1] = BLACK
            if lamp >= 5:
                img[y0 + 1][x0 + 1] = WHITE  # a highlight, where there is room for one
    return img


def write_png(path, img):
    size = len(img)
    raw = b""
    for row in img:
        packed = bytes((row[i] << 4) | row[i + 1] for i in range(0, size, 2))
        raw += b"\x00" + packed

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 4, 3, 0, 0, 0))
    png += chunk(b"PLTE", b"".join(bytes(c) for c in PALETTE))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


here = os.path.dirname(os.path.abspath(__file__))
corvane_res = os.path.join(here, "..", "corvane", "res")
icons = os.path.join(here, "icons")
write_png(os.path.join(corvane_res, "corvane-32.png"), draw(32, lamp=6, gap=1, origin=3))
write_png(os.path.join(corvane_res, "corvane-16.png"), draw(16, lamp=3, gap=0, origin=2))
write_png(os.path.join(corvane_res, "corvane-48.png"), draw(48, lamp=9, gap=2, origin=4))
for name, pattern, sizes in (
    ("mirelle", CONSOLE, ((16, 3, 0, 2), (32, 6, 1, 3), (48, 9, 2, 4))),
    ("brisolt", BRISOLT, ((16, 2, 0, 2), (32, 4, 1, 1), (48, 6, 1, 3))),
):
    for size, lamp, gap, origin in sizes:
        write_png(os.path.join(icons, f"{name}-{size}.png"), draw(size, lamp, gap, origin, pattern))
