#!/usr/bin/env python3
# Draws the images of deckhost's web pages (webfiles/img, webfiles/favicon.ico) from a few
# geometric shapes, so that every image the pages name has a source that can be read and
# changed. The output is committed; the build only copies it, so neither Python nor this script
# is needed to build or run deckhost.
#
# Each image is a list of layers (shape, colour) painted in order over a transparent canvas.
# A shape is a function of a point (x, y) in pixel units returning whether it is inside; edges
# are smoothed by sampling every pixel on a 4x4 grid. PNG files are written as 8-bit RGBA with
# the standard library's zlib; the 1x1 spacer GIF and the icon container are written by hand.
#
# Usage: tools/mkicons/mkicons.py [webfiles folder]   (default: webfiles/ of this repository)
import math
import os
import struct
import sys
import zlib

SAMPLES = 4

# Colours shared with webfiles/css/style.css (the top bar and the logo must match).
SLATE = (0x24, 0x34, 0x4D, 255)
ACCENT = (0x3D, 0x7C, 0xC9, 255)
WHITE = (255, 255, 255, 255)


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x < x1 and y0 <= y < y1


def rounded(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x < x1 and y0 <= y < y1):
            return False
        nx = min(max(x, x0 + r), x1 - r)
        ny = min(max(y, y0 + r), y1 - r)
        return (x - nx) ** 2 + (y - ny) ** 2 <= r * r
    return inside


def segment(ax, ay, bx, by, width):
    half = width / 2.0

    def inside(x, y):
        dx, dy = bx - ax, by - ay
        t = ((x - ax) * dx + (y - ay) * dy) / float(dx * dx + dy * dy)
        t = min(max(t, 0.0), 1.0)
        px, py = ax + t * dx, ay + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= half * half
    return inside


def polygon(points):
    def inside(x, y):
        result = False
        j = len(points) - 1
        for i in range(len(points)):
            xi, yi = points[i]
            xj, yj = points[j]
            if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                result = not result
            j = i
        return result
    return inside


def render(width, height, layers):
    """Rows of RGBA tuples: the layers composited with per-pixel coverage."""
    rows = []
    for py in range(height):
        row = []
        for px in range(width):
            r = g = b = a = 0.0  # premultiplied
            for shape, colour in layers:
                hits = 0
                for sy in range(SAMPLES):
                    for sx in range(SAMPLES):
                        if shape(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES):
                            hits += 1
                if not hits:
                    continue
                ca = colour[3] / 255.0 * hits / (SAMPLES * SAMPLES)
                r = colour[0] * ca + r * (1 - ca)
                g = colour[1] * ca + g * (1 - ca)
                b = colour[2] * ca + b * (1 - ca)
                a = ca + a * (1 - ca)
            if a > 0:
                row.append((round(r / a), round(g / a), round(b / a), round(a * 255)))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def png(rows):
    height, width = len(rows), len(rows[0])
    raw = b"".join(b"\x00" + bytes(c for px in row for c in px) for row in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def ico(pngs):
    """An icon container holding PNG images (read by every current browser)."""
    header = struct.pack("<HHH", 0, 1, len(pngs))
    offset = 6 + 16 * len(pngs)
    entries, data = b"", b""
    for size, image in pngs:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image),
                               offset + len(data))
        data += image
    return header + entries + data


# A 1x1 fully transparent GIF: two-colour table, graphic control extension naming colour 0 as
# transparent, one pixel of colour 0 (LZW minimum code size 2: clear, 0, end).
SPACER_GIF = (b"GIF89a" + struct.pack("<HHBBB", 1, 1, 0x80, 0, 0) + b"\x00\x00\x00\xff\xff\xff"
              + b"\x21\xf9\x04\x01\x00\x00\x00\x00"
              + b"\x2c" + struct.pack("<HHHHB", 0, 0, 1, 1, 0)
              + b"\x02\x02\x44\x01\x00" + b"\x3b")


def error_icon():
    return [(circle(8, 8, 7.5), (0xD2, 0x3B, 0x3B, 255)),
            (segment(5, 5, 11, 11, 2.2), WHITE),
            (segment(11, 5, 5, 11, 2.2), WHITE)]


def warning_icon():
    return [(polygon([(8, 0.5), (15.6, 15), (0.4, 15)]), (0xE8, 0xA3, 0x17, 255)),
            (segment(8, 5.5, 8, 10, 2), (0x33, 0x2A, 0x10, 255)),
            (circle(8, 12.6, 1.15), (0x33, 0x2A, 0x10, 255))]


def info_icon():
    return [(circle(8, 8, 7.5), (0x2F, 0x73, 0xC9, 255)),
            (circle(8, 4.6, 1.3), WHITE),
            (rect(7, 7, 9, 12.5), WHITE),
            (rect(6, 7, 8, 8.3), WHITE),
            (rect(6, 11.5, 10, 12.8), WHITE)]


def save_icon():
    ink = (0x44, 0x53, 0x6B, 255)
    return [(segment(8, 1.5, 8, 9, 2.2), ink),
            (polygon([(3.5, 7), (12.5, 7), (8, 11.8)]), ink),
            (rect(1.5, 11, 3.5, 15), ink),
            (rect(12.5, 11, 14.5, 15), ink),
            (rect(1.5, 13, 14.5, 15), ink)]


def browse_icon():
    return [(rounded(1, 3, 7, 7, 1), (0xC0, 0x8A, 0x2E, 255)),
            (rounded(1, 4.5, 15, 14, 1.2), (0xD9, 0xA4, 0x41, 255)),
            (rect(1, 6, 15, 7), (0xE9, 0xC2, 0x76, 255))]


def fader_mark(x0, y0, size, background):
    """Three fader strips with their knobs at different heights, in a rounded square."""
    unit = size / 16.0
    layers = [(rounded(x0, y0, x0 + size, y0 + size, 3 * unit), background)]
    for i, knob in enumerate((9.5, 5.0, 7.5)):
        cx = x0 + (4 + 4 * i) * unit
        layers.append((rect(cx - 0.5 * unit, y0 + 3 * unit, cx + 0.5 * unit, y0 + 13 * unit),
                       (0xA8, 0xB8, 0xD0, 255)))
        layers.append((rounded(cx - 1.6 * unit, y0 + (knob - 1.1) * unit, cx + 1.6 * unit,
                               y0 + (knob + 1.1) * unit, 0.6 * unit), WHITE))
    return layers


FONT = {
    "Q": [".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"],
    "U": ["#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    "E": ["#####", "#....", "#....", "####.", "#....", "#....", "#####"],
    "N": ["#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"],
    "D": ["####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."],
    "A": [".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
}


def text_layers(text, x0, y0, scale, colour):
    layers = []
    for n, letter in enumerate(text):
        for row, bits in enumerate(FONT[letter]):
            for col, bit in enumerate(bits):
                if bit == "#":
                    x = x0 + (n * 6 + col) * scale
                    y = y0 + row * scale
                    layers.append((rect(x, y, x + scale, y + scale), colour))
    return layers


def logo():
    layers = [(rect(0, 0, 150, 61), SLATE)]
    layers += fader_mark(6, 17.5, 26, ACCENT)
    layers += text_layers("QUENDA", 39, 20, 3, WHITE)
    return layers


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "webfiles")
    img = os.path.join(root, "img")
    os.makedirs(img, exist_ok=True)

    def write(path, data):
        with open(path, "wb") as f:
            f.write(data)

    write(os.path.join(img, "t.gif"), SPACER_GIF)
    for name, layers in (("ico_err.png", error_icon()), ("ico_wrn.png", warning_icon()),
                         ("ico_inf.png", info_icon()), ("ico_save.png", save_icon()),
                         ("browse.png", browse_icon())):
        write(os.path.join(img, name), png(render(16, 16, layers)))
    write(os.path.join(img, "quenda.png"), png(render(150, 61, logo())))
    write(os.path.join(img, "qrm_icon.png"), png(render(32, 32, fader_mark(0, 0, 32, SLATE))))
    write(os.path.join(root, "favicon.ico"),
          ico([(16, png(render(16, 16, fader_mark(0, 0, 16, SLATE)))),
               (32, png(render(32, 32, fader_mark(0, 0, 32, SLATE))))]))


if __name__ == "__main__":
    main()
