#!/usr/bin/env python3
"""Draws the program's icons (a blue tile with a white folder and two transfer
arrows; the "started" set adds a green dot) as PNG files beside this script.

Standard library only: shapes are tested per sub-sample and the coverage gives
the anti-aliasing. Run it again after changing the design:
    python3 app/qt/icons/make_icons.py
"""

import os
import struct
import zlib

SIZES = (16, 32, 48, 64, 128)
SUBSAMPLES = 4  # per axis, so 16 samples per pixel

BLUE_TOP = (0x2B, 0x7F, 0xE0)
BLUE_BOTTOM = (0x15, 0x4C, 0x9E)
WHITE = (0xFF, 0xFF, 0xFF)
ARROW = (0x1B, 0x5F, 0xBF)
GREEN = (0x2F, 0xBF, 0x4A)


def in_round_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_rect(x, y, x0, y0, x1, y1):
    return x0 <= x <= x1 and y0 <= y <= y1


def in_triangle(x, y, a, b, c):
    def side(p, q):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])
    s1, s2, s3 = side(a, b), side(b, c), side(c, a)
    return (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0)


def in_circle(x, y, cx, cy, r):
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_folder(x, y):
    return (in_round_rect(x, y, 0.17, 0.25, 0.46, 0.38, 0.04)
            or in_round_rect(x, y, 0.17, 0.31, 0.83, 0.77, 0.05))


def in_arrows(x, y):
    up = (in_triangle(x, y, (0.39, 0.37), (0.29, 0.50), (0.49, 0.50))
          or in_rect(x, y, 0.355, 0.49, 0.425, 0.70))
    down = (in_triangle(x, y, (0.61, 0.71), (0.51, 0.58), (0.71, 0.58))
            or in_rect(x, y, 0.575, 0.38, 0.645, 0.59))
    return up or down


def sample(x, y, started):
    """Colour (r, g, b) of the topmost shape at (x, y), or None outside."""
    if started:
        if in_circle(x, y, 0.79, 0.79, 0.17):
            return GREEN
        if in_circle(x, y, 0.79, 0.79, 0.215):
            return WHITE
    if in_folder(x, y):
        return ARROW if in_arrows(x, y) else WHITE
    if in_round_rect(x, y, 0.03, 0.03, 0.97, 0.97, 0.2):
        t = y
        return tuple(round(a + (b - a) * t) for a, b in zip(BLUE_TOP, BLUE_BOTTOM))
    return None


def render(size, started):
    rows = []
    n = SUBSAMPLES
    for py in range(size):
        row = bytearray([0])  # filter type 0 for each scan line
        for px in range(size):
            r = g = b = a = 0
            for sy in range(n):
                for sx in range(n):
                    c = sample((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size, started)
                    if c is not None:
                        r += c[0]
                        g += c[1]
                        b += c[2]
                        a += 1
            if a:
                row += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / (n * n))))
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for started in (False, True):
        for size in SIZES:
            name = "orvanti-%s%d.png" % ("started-" if started else "", size)
            with open(os.path.join(here, name), "wb") as f:
                f.write(png(size, render(size, started)))


if __name__ == "__main__":
    main()
