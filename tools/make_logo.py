#!/usr/bin/env python3
"""Draws the program's logo, a yellow lightning bolt with orange edges on a
transparent background, and writes it as resources/logo.png.

The picture is computed from a signed distance to the bolt's outline, which
gives smooth (anti-aliased) edges and rounded corners without supersampling.
The PNG holds exactly one IHDR, one IDAT and one IEND chunk: 256x256, 8-bit
RGBA, not interlaced. Running the script twice writes the same bytes.

Usage: python3 tools/make_logo.py [OUTPUT]   (default: resources/logo.png
next to this script's folder)
"""

import math
import os
import struct
import sys
import zlib

SIZE = 256

# The bolt's outline, clockwise in image coordinates (y grows downwards).
BOLT = [
    (118.0, 14.0),   # top edge, left end
    (190.0, 14.0),   # top edge, right end
    (148.0, 98.0),   # inner corner of the upper notch
    (198.0, 98.0),   # outer corner of the upper notch
    (84.0, 244.0),   # the lower tip
    (114.0, 146.0),  # inner corner of the lower notch
    (60.0, 146.0),   # outer corner of the lower notch
]

CORNER_RADIUS = 5.0    # the outline is the polygon grown by this much
EDGE_WIDTH = 9.0       # width of the orange rim, inwards from the outline

ORANGE_OUTER = (214, 84, 0)
ORANGE_INNER = (247, 137, 18)
YELLOW_TOP = (255, 236, 92)
YELLOW_BOTTOM = (255, 196, 20)


def polygon_distance(px, py, points):
    """Signed distance from (px, py) to the polygon: negative inside."""
    best = float("inf")
    inside = False
    count = len(points)
    for i in range(count):
        ax, ay = points[i]
        bx, by = points[(i + 1) % count]
        ex, ey = bx - ax, by - ay
        wx, wy = px - ax, py - ay
        t = max(0.0, min(1.0, (wx * ex + wy * ey) / (ex * ex + ey * ey)))
        dx, dy = wx - ex * t, wy - ey * t
        best = min(best, dx * dx + dy * dy)
        # Even-odd crossing test on a ray towards +x.
        if (ay > py) != (by > py):
            cross_x = ax + (py - ay) * ex / ey
            if px < cross_x:
                inside = not inside
    distance = math.sqrt(best)
    return -distance if inside else distance


def clamp01(value):
    return max(0.0, min(1.0, value))


def smoothstep(edge0, edge1, value):
    t = clamp01((value - edge0) / (edge1 - edge0))
    return t * t * (3.0 - 2.0 * t)


def mix(first, second, t):
    return tuple(a + (b - a) * t for a, b in zip(first, second))


def pixel(x, y):
    """The RGBA colour of the pixel whose top-left corner is (x, y)."""
    cx, cy = x + 0.5, y + 0.5
    distance = polygon_distance(cx, cy, BOLT) - CORNER_RADIUS
    coverage = clamp01(0.5 - distance)
    if coverage <= 0.0:
        return (0, 0, 0, 0)
    depth = -distance  # how far inside the outline, in pixels
    rim = mix(ORANGE_OUTER, ORANGE_INNER, clamp01(depth / EDGE_WIDTH))
    fill = mix(YELLOW_TOP, YELLOW_BOTTOM, clamp01((cy - 14.0) / 230.0))
    # A soft light streak across the upper half of the fill.
    glow = 0.35 * smoothstep(40.0, 0.0, abs((cx - 0.55 * (200.0 - cy)) - 95.0)) \
        * smoothstep(150.0, 40.0, cy)
    fill = mix(fill, (255, 252, 214), glow)
    colour = mix(rim, fill, smoothstep(EDGE_WIDTH - 0.75, EDGE_WIDTH + 0.75, depth))
    red, green, blue = (int(round(channel)) for channel in colour)
    return (red, green, blue, int(round(255.0 * coverage)))


def filter_row(kind, row, previous):
    """Applies PNG filter `kind` (0 none, 1 sub, 2 up) to one RGBA row."""
    if kind == 0:
        return bytes(row)
    out = bytearray(len(row))
    for i, value in enumerate(row):
        if kind == 1:
            reference = row[i - 4] if i >= 4 else 0
        else:
            reference = previous[i]
        out[i] = (value - reference) & 0xFF
    return bytes(out)


def encode_rows(rows):
    """Filters every row, picking the filter with the smallest sum of
    absolute differences (the usual heuristic), and joins them."""
    previous = bytes(len(rows[0]))
    data = bytearray()
    for row in rows:
        candidates = [(kind, filter_row(kind, row, previous)) for kind in (0, 1, 2)]

        def cost(candidate):
            return sum(value if value < 128 else 256 - value for value in candidate[1])

        kind, filtered = min(candidates, key=cost)
        data.append(kind)
        data += filtered
        previous = row
    return bytes(data)


def chunk(kind, payload):
    body = kind + payload
    return struct.pack(">I", len(payload)) + body + struct.pack(">I", zlib.crc32(body))


def make_png():
    rows = []
    for y in range(SIZE):
        row = bytearray()
        for x in range(SIZE):
            row += bytes(pixel(x, y))
        rows.append(bytes(row))
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(encode_rows(rows), 9))
            + chunk(b"IEND", b""))


def main():
    if len(sys.argv) > 1:
        output = sys.argv[1]
    else:
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        output = os.path.join(root, "resources", "logo.png")
    data = make_png()
    with open(output, "wb") as file:
        file.write(data)
    print(f"wrote {output} ({len(data)} bytes)")


if __name__ == "__main__":
    main()
