#!/usr/bin/env python3
"""Draws the program's own artwork: the night-city backdrop "Gloamcrest Nights" and the desktop icon.

    python3 assets/generate_art.py [OUTDIR]

writes night_city.png (550 x 367, 8-bit RGB) and icon.png (256 x 256, 8-bit RGBA) into OUTDIR
(default: the folder of this script). Only the standard library is used, and every random choice
comes from a fixed-seed generator of our own, so the pixels are the same on every machine. Change
the drawing here and run it again; the build embeds the committed night_city.png.

The backdrop is drawn scaled to cover the window, anchored at its top edge, and placed so that
column 69 sits in the middle of the bar left of the game picture: the moon and the radio mast are
centred on that column. The right-hand part (columns 400 and up) shows in the right bar, so the
tallest tower stands there. The lower third is often cut off, so the skyline sits high.
"""
import math
import os
import struct
import sys
import zlib

W, H = 550, 367
MOON_X, MOON_Y, MOON_R = 69.0, 58.0, 26.0


class Rng:
    """A 32-bit xorshift generator: same numbers everywhere, unlike the random module's seeding."""

    def __init__(self, seed):
        self.s = seed & 0xFFFFFFFF or 1

    def next(self):
        s = self.s
        s ^= (s << 13) & 0xFFFFFFFF
        s ^= s >> 17
        s ^= (s << 5) & 0xFFFFFFFF
        self.s = s
        return s

    def uniform(self):
        return self.next() / 4294967296.0

    def int(self, lo, hi):  # lo..hi inclusive
        return lo + self.next() % (hi - lo + 1)


def mix(a, b, t):
    t = 0.0 if t < 0 else 1.0 if t > 1 else t
    return (a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t)


def write_png(path, width, height, rows, channels):
    """rows: list of bytearrays, width * channels bytes each. Each row gets the filter that
    leaves the smallest sum of bytes, which keeps the file small."""
    bpp = channels
    raw = bytearray()
    prev = bytearray(width * bpp)
    for row in rows:
        candidates = []
        sub = bytearray(len(row))
        up = bytearray(len(row))
        paeth = bytearray(len(row))
        for i in range(len(row)):
            a = row[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            sub[i] = (row[i] - a) & 0xFF
            up[i] = (row[i] - b) & 0xFF
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            pred = a if pa <= pb and pa <= pc else b if pb <= pc else c
            paeth[i] = (row[i] - pred) & 0xFF
        for kind, data in ((0, row), (1, sub), (2, up), (4, paeth)):
            cost = sum(v if v < 128 else 256 - v for v in data)
            candidates.append((cost, kind, data))
        cost, kind, data = min(candidates, key=lambda c: (c[0], c[1]))
        raw.append(kind)
        raw += data
        prev = row

    def chunk(tag, body):
        return struct.pack(">I", len(body)) + tag + body + struct.pack(">I", zlib.crc32(tag + body) & 0xFFFFFFFF)

    colour_type = 2 if channels == 3 else 6
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(png)
    os.replace(tmp, path)


# ---------------------------------------------------------------------------------------------
# Night city

SKY_TOP = (8, 6, 26)
SKY_MID = (34, 22, 70)
SKY_LOW = (98, 46, 96)
HAZE = (150, 70, 90)


def sky_colour(x, y):
    t = y / 230.0
    if t < 0.55:
        c = mix(SKY_TOP, SKY_MID, t / 0.55)
    else:
        c = mix(SKY_MID, SKY_LOW, (t - 0.55) / 0.45)
    # The city's glow rises from the horizon.
    glow = math.exp(-max(0.0, 232.0 - y) / 38.0)
    c = mix(c, HAZE, glow * 0.55)
    # Moonlight: a soft halo around the moon.
    d = math.hypot(x - MOON_X, y - MOON_Y)
    halo = math.exp(-max(0.0, d - MOON_R) / 30.0) * 0.5
    return mix(c, (120, 120, 170), halo)


def draw_night_city():
    rng = Rng(0x6C6F616D)
    img = [[sky_colour(x, y) for x in range(W)] for y in range(H)]

    def put(x, y, c, a=1.0):
        if 0 <= x < W and 0 <= y < H:
            img[y][x] = mix(img[y][x], c, a)

    # Stars, fewer near the horizon glow, none on the moon.
    for _ in range(260):
        x, y = rng.int(0, W - 1), rng.int(0, 190)
        if math.hypot(x - MOON_X, y - MOON_Y) < MOON_R + 6:
            rng.next()
            continue
        b = rng.uniform()
        fade = 1.0 - y / 200.0
        put(x, y, (235, 230, 255), (0.35 + 0.65 * b) * fade)
        if b > 0.93:  # a few bright ones with a small cross
            for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
                put(x + dx, y + dy, (200, 200, 255), 0.4 * fade)

    # The moon: a pale disc with soft edge and a few darker seas.
    seas = ((-8.0, -6.0, 7.0), (6.0, 4.0, 9.0), (-3.0, 11.0, 5.0), (10.0, -10.0, 4.0))
    for y in range(int(MOON_Y - MOON_R - 2), int(MOON_Y + MOON_R + 3)):
        for x in range(int(MOON_X - MOON_R - 2), int(MOON_X + MOON_R + 3)):
            d = math.hypot(x + 0.5 - MOON_X, y + 0.5 - MOON_Y)
            cov = MOON_R - d + 0.5
            if cov <= 0:
                continue
            c = (246, 240, 214)
            for sx, sy, sr in seas:
                sd = math.hypot(x + 0.5 - MOON_X - sx, y + 0.5 - MOON_Y - sy)
                if sd < sr:
                    c = mix(c, (214, 204, 184), (1.0 - sd / sr) * 0.5 + 0.1)
            # Darker towards the lower right, lit from the upper left.
            shade = ((x - MOON_X) + (y - MOON_Y)) / (2.8 * MOON_R)
            c = mix(c, (190, 180, 170), max(0.0, shade))
            put(x, y, c, min(1.0, cov))

    # Thin clouds drifting across the sky, one crossing the moon.
    for cy, cx0, cx1, thick in ((74, -40, 190, 5.0), (120, 210, 420, 4.0), (40, 300, 560, 3.0)):
        for y in range(int(cy - 3 * thick), int(cy + 3 * thick)):
            for x in range(max(0, cx0), min(W, cx1)):
                u = (x - cx0) / float(cx1 - cx0)
                edge = math.sin(math.pi * u)
                wob = math.sin(x * 0.07 + cy) * thick * 0.6
                v = math.exp(-((y - cy - wob) / thick) ** 2) * edge
                put(x, y, (70, 50, 100), v * 0.55)

    # Three layers of buildings, far to near. Each building: left, width, top; windows in a grid.
    def layer(base_y, seed, min_w, max_w, min_h, max_h, body, lit, lit_rate, win):
        r = Rng(seed)
        x = -r.int(0, 12)
        buildings = []
        while x < W:
            w = r.int(min_w, max_w)
            h = r.int(min_h, max_h)
            buildings.append((x, w, base_y - h))
            x += w + r.int(-3, 2)
        for bx, bw, top in buildings:
            roof = r.int(0, 3)
            for y in range(max(0, top), H):
                for x in range(max(0, bx), min(W, bx + bw)):
                    if roof == 1 and y < top + 6 and abs(x - (bx + bw // 2)) > (y - top) * bw // 12:
                        continue  # a stepped roof
                    put(x, y, body)
            if roof == 2:  # a small antenna with a red light
                ax = bx + bw // 2
                for y in range(top - 10, top):
                    put(ax, y, body)
                put(ax, top - 11, (255, 60, 60))
                put(ax, top - 12, (255, 90, 80), 0.5)
            ww, wh, gx, gy = win
            for wy in range(top + 4, H - 2, wh + gy):
                for wx in range(bx + 3, bx + bw - ww - 1, ww + gx):
                    if r.uniform() < lit_rate:
                        warm = r.uniform()
                        c = mix(lit, (255, 250, 210), warm * 0.5)
                        for yy in range(wy, wy + wh):
                            for xx in range(wx, wx + ww):
                                put(xx, yy, c, 0.95)

    layer(236, 11, 14, 34, 20, 70, (44, 32, 74), (160, 120, 140), 0.08, (2, 2, 3, 3))
    layer(262, 23, 20, 44, 30, 110, (26, 20, 48), (240, 190, 110), 0.14, (3, 3, 3, 4))

    # The radio mast under the moon, centred on column 69.
    mast_base, mast_top = 300, 96
    for y in range(mast_top, mast_base):
        half = 1 + (y - mast_top) * 9 // (mast_base - mast_top)
        for x in range(69 - half, 69 + half + 1):
            lattice = (x + y) % 6 == 0 or (x - y) % 6 == 0 or abs(x - 69) == half
            if lattice or half <= 1:
                put(x, y, (14, 10, 26))
    for y, w in ((150, 4), (200, 6), (250, 8)):  # platforms
        for x in range(69 - w, 69 + w + 1):
            put(x, y, (14, 10, 26))
    for y in (mast_top - 2, 150 - 2, 200 - 2):  # aircraft warning lights
        put(69, y, (255, 50, 50))
        put(68, y, (255, 80, 70), 0.4)
        put(70, y, (255, 80, 70), 0.4)
    for dy in range(-5, 6):  # glow around the top light
        for dx in range(-5, 6):
            d = math.hypot(dx, dy)
            if 1.5 < d < 5.5:
                put(69 + dx, mast_top - 2 + dy, (255, 70, 70), 0.25 * (1.0 - d / 5.5))

    # The tall tower on the right: stepped crown, lit spire, rows of lit windows.
    tx, tw, ttop = 440, 46, 88
    for y in range(ttop, H):
        inset = 0
        if y < ttop + 30:
            inset = 10 - (y - ttop) // 3
            inset = max(0, inset)
        for x in range(tx + inset, tx + tw - inset):
            put(x, y, (18, 14, 36))
    for y in range(ttop - 34, ttop):  # spire
        put(tx + tw // 2, y, (40, 34, 70))
        if y > ttop - 20:
            put(tx + tw // 2 - 1, y, (30, 26, 56))
    for dy in range(-6, 7):  # beacon
        for dx in range(-6, 7):
            d = math.hypot(dx, dy)
            if d < 6.5:
                put(tx + tw // 2 + dx, ttop - 35 + dy, (120, 230, 255), max(0.0, 1.0 - d / 6.5) ** 2)
    r = Rng(99)
    for wy in range(ttop + 34, 300, 6):
        for wx in range(tx + 4, tx + tw - 4, 5):
            if r.uniform() < 0.5:
                put(wx, wy, (120, 220, 240), 0.9)
                put(wx + 1, wy, (120, 220, 240), 0.9)
                put(wx, wy + 1, (90, 180, 210), 0.8)
                put(wx + 1, wy + 1, (90, 180, 210), 0.8)
    for x in range(tx + 8, tx + tw - 8):  # a neon band below the crown
        put(x, ttop + 30, (255, 80, 200))
        put(x, ttop + 31, (200, 60, 160), 0.7)

    layer(300, 37, 26, 60, 20, 70, (10, 8, 20), (255, 200, 120), 0.2, (3, 4, 4, 4))

    # The river: the city's lights mirrored in rippling water below the near row.
    water_top = 318
    for y in range(water_top, H):
        depth = (y - water_top) / float(H - water_top)
        src = water_top - 1 - (y - water_top) * 2
        for x in range(W):
            shift = int(2.0 * math.sin(y * 0.6))
            sx = min(W - 1, max(0, x + shift))
            reflected = img[max(0, src)][sx]
            c = mix((12, 10, 30), reflected, 0.55 * (1.0 - depth))
            if y % 4 == 0:
                c = mix(c, (12, 10, 30), 0.4)  # ripples
            img[y][x] = c
    for x in range(W):  # the embankment edge
        put(x, water_top - 1, (6, 5, 14))
        put(x, water_top, (30, 26, 60), 0.6)

    rows = []
    for y in range(H):
        row = bytearray()
        for x in range(W):
            c = img[y][x]
            row += bytes((int(c[0] + 0.5), int(c[1] + 0.5), int(c[2] + 0.5)))
        rows.append(row)
    return rows


# ---------------------------------------------------------------------------------------------
# Icon: a rounded square of night sky with a crescent moon over a small skyline.

def draw_icon():
    n = 256
    rows = []
    corner = 44.0
    buildings = ((18, 40, 150), (56, 30, 120), (84, 44, 168), (126, 28, 136), (152, 50, 104),
                 (200, 38, 146))
    for y in range(n):
        row = bytearray()
        for x in range(n):
            px, py = x + 0.5, y + 0.5
            # Rounded square coverage.
            dx = max(corner - px, 0.0, px - (n - corner))
            dy = max(corner - py, 0.0, py - (n - corner))
            d = math.hypot(dx, dy)
            alpha = max(0.0, min(1.0, corner - d + 0.5)) if dx > 0 and dy > 0 else 1.0
            c = mix((14, 10, 40), (110, 52, 110), py / n)
            # Crescent: the moon disc minus a shifted disc.
            m = math.hypot(px - 150, py - 84)
            s = math.hypot(px - 172, py - 70)
            moon = max(0.0, min(1.0, 52 - m + 0.5)) * max(0.0, min(1.0, s - 48 + 0.5))
            c = mix(c, (250, 226, 150), moon)
            glow = math.exp(-max(0.0, m - 52) / 22.0) * 0.35 * (1.0 - moon)
            c = mix(c, (200, 150, 170), glow)
            for bx, bw, top in buildings:
                if bx <= px < bx + bw and py >= top:
                    c = (10, 8, 24)
                    wx, wy = int(px - bx) % 10, int(py - top) % 14
                    if 3 <= wx < 7 and 5 <= wy < 10 and (int(px - bx) // 10 + int(py - top) // 14 + bx) % 3:
                        c = (255, 196, 90)
            row += bytes((int(c[0] + 0.5), int(c[1] + 0.5), int(c[2] + 0.5), int(alpha * 255 + 0.5)))
        rows.append(row)
    return rows


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    write_png(os.path.join(out, "night_city.png"), W, H, draw_night_city(), 3)
    write_png(os.path.join(out, "icon.png"), 256, 256, draw_icon(), 4)


if __name__ == "__main__":
    main()
