#!/usr/bin/python3
"""Draws the resident-memory curve of a soak run (rss.txt: "seconds calls rss_kib" lines) as a
small PNG: memory over calls made, the warm-up share shaded, a grey line at the RSS after warm-up
and a red one 5 MiB above it. Standard library only (zlib for the PNG).

    plot_rss.py build/release/soak/rss.txt build/release/soak/rss.png [warmup share, default 0.1]
"""
import struct
import sys
import zlib

W, H, M = 640, 320, 24  # size and margin in pixels


def read(path):
    rows = []
    for line in open(path):
        if line.startswith("#") or not line.strip():
            continue
        s, c, r = line.split()
        rows.append((float(s), int(c), int(r)))
    return rows


def png(path, pixels):
    raw = b"".join(b"\x00" + bytes(row) for row in pixels)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def main():
    rows = read(sys.argv[1])
    warmup = float(sys.argv[3]) if len(sys.argv) > 3 else 0.1
    img = [[255] * (3 * W) for _ in range(H)]

    def put(x, y, rgb):
        if 0 <= x < W and 0 <= y < H:
            img[y][3 * x:3 * x + 3] = rgb

    total = max(r[1] for r in rows) or 1
    warm_calls = warmup * total
    base = next((r[2] for r in rows if r[1] >= warm_calls), rows[-1][2])
    lo = min(min(r[2] for r in rows), base)
    hi = max(max(r[2] for r in rows), base + 5 * 1024)
    span = max(hi - lo, 1)

    def xy(calls, kib):
        x = M + int((W - 2 * M) * calls / total)
        y = H - M - int((H - 2 * M) * (kib - lo) / span)
        return x, y

    for x in range(M, xy(warm_calls, lo)[0]):  # warm-up shaded
        for y in range(M, H - M):
            put(x, y, (235, 235, 235))
    for x in range(M, W - M):  # axes and reference lines
        put(x, H - M, (0, 0, 0))
        put(x, xy(0, base)[1], (150, 150, 150))
        put(x, xy(0, base + 5 * 1024)[1], (220, 0, 0))
    for y in range(M, H - M + 1):
        put(M, y, (0, 0, 0))
    prev = None
    for _, calls, kib in rows:
        p = xy(calls, kib)
        if prev:
            steps = max(abs(p[0] - prev[0]), abs(p[1] - prev[1]), 1)
            for i in range(steps + 1):
                x = prev[0] + (p[0] - prev[0]) * i // steps
                y = prev[1] + (p[1] - prev[1]) * i // steps
                for dx in (0, 1):
                    put(x + dx, y, (0, 70, 200))
        prev = p
    png(sys.argv[2], img)


if __name__ == "__main__":
    main()
