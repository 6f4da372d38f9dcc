#!/usr/bin/env python3
"""Draws the 36x36 menu-bar icon (black on transparent, a template image):
a rounded-square outline about three pixels thick with a three-pixel margin
and a capital V about sixteen pixels tall inside. Writes menu_icon.png beside
this script. Standard library only."""
import math, os, struct, zlib

N = 36
SS = 8  # supersampling per axis for smooth edges

def inside_ring(x, y):
    # Rounded square from 3 to 33 with corner radius 7; ring 3 px thick.
    def rounded(x, y, lo, hi, r):
        cx = min(max(x, lo + r), hi - r)
        cy = min(max(y, lo + r), hi - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return rounded(x, y, 3, 33, 7) and not rounded(x, y, 6, 30, 4)

def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))

def inside_v(x, y):
    # Two strokes from the top corners (y=10) to the bottom point (y=26).
    w = 1.6
    return seg_dist(x, y, 11.5, 10.5, 18, 25.5) <= w or seg_dist(x, y, 24.5, 10.5, 18, 25.5) <= w

rows = []
for y in range(N):
    row = bytearray([0])
    for x in range(N):
        hits = 0
        for sy in range(SS):
            for sx in range(SS):
                fx, fy = x + (sx + 0.5) / SS, y + (sy + 0.5) / SS
                if inside_ring(fx, fy) or inside_v(fx, fy):
                    hits += 1
        row += bytes([0, 0, 0, round(255 * hits / (SS * SS))])
    rows.append(bytes(row))

def chunk(kind, data):
    c = kind + data
    return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", N, N, 8, 6, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "menu_icon.png"), "wb") as f:
    f.write(png)
