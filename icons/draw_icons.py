#!/usr/bin/env python3
"""Draws the application icons into this folder: a near-black rounded square crossed at mid-height
by a warm off-white pulse trace (flat, a tall spike up, a deep spike down, a smaller spike up, a
short dip, flat). Writes 32x32.png, 128x128.png, 128x128@2x.png, icon.icns and icon.ico.
Only the standard library is used; run it again after changing the drawing and commit the output."""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
BACK = (0x0B, 0x0B, 0x0B)
LINE = (0xF2, 0xED, 0xE5)

# The trace in units of the icon's side (x from left, y from top).
TRACE = [
    (0.00, 0.50), (0.30, 0.50), (0.38, 0.18), (0.48, 0.84), (0.56, 0.34),
    (0.62, 0.58), (0.67, 0.50), (1.00, 0.50),
]


def rounded_square_distance(px, py, size, radius):
    """Signed distance to the rounded square filling the icon (negative inside)."""
    half = size / 2.0
    qx = abs(px - half) - (half - radius)
    qy = abs(py - half) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def render(size):
    """RGBA rows of the icon at the given size, anti-aliased by distance."""
    radius = size * 0.22
    stroke = max(size * 0.065, 1.6)
    points = [(x * size, y * size) for x, y in TRACE]
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            cx, cy = x + 0.5, y + 0.5
            shape = min(max(0.5 - rounded_square_distance(cx, cy, size, radius), 0.0), 1.0)
            d = min(segment_distance(cx, cy, *points[i], *points[i + 1]) for i in range(len(points) - 1))
            line = min(max(stroke / 2.0 + 0.5 - d, 0.0), 1.0) * shape
            rgb = [round(BACK[c] * (1 - line) + LINE[c] * line) for c in range(3)]
            row += bytes(rgb) + bytes([round(255 * shape)])
        rows.append(bytes(row))
    return rows


def png(rows):
    size = len(rows)
    raw = b"".join(b"\x00" + r for r in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def ico(images):
    """An icon file of PNG-compressed 32-bit images, in the given order."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    data = b""
    for size, blob in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return out + data


def icns(entries):
    body = b"".join(kind + struct.pack(">I", len(blob) + 8) + blob for kind, blob in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    pngs = {size: png(render(size)) for size in (16, 24, 32, 48, 64, 128, 256, 512)}
    files = {
        "32x32.png": pngs[32],
        "128x128.png": pngs[128],
        "128x128@2x.png": pngs[256],
        "icon.ico": ico([(s, pngs[s]) for s in (32, 16, 24, 48, 64, 256)]),
        "icon.icns": icns([(b"ic11", pngs[32]), (b"ic12", pngs[64]), (b"ic07", pngs[128]),
                           (b"ic13", pngs[256]), (b"ic08", pngs[256]), (b"ic09", pngs[512])]),
    }
    for name, blob in files.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(blob)


if __name__ == "__main__":
    main()
