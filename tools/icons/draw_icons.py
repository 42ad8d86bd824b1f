#!/usr/bin/env python3
"""Draws the three tray icons and writes them as 64x64 32-bit ICO files.

    python3 tools/icons/draw_icons.py src/app/icons

reader_missing.ico  the reader, crossed out by a red bar in a dotted red circle
reader.ico          a dark grey card reader with a lighter slot
reader_card.ico     the reader with a blue card standing upright in its slot

Shapes are sampled 4x4 per pixel for smooth edges. Everything outside the
drawing is fully transparent. The files are committed; the build embeds them.
"""
import math
import struct
import sys
from pathlib import Path

SIZE = 64
SUB = 4  # samples per pixel along each axis

READER_BODY = (58, 61, 68)
READER_EDGE = (88, 92, 100)
SLOT = (168, 173, 181)
SLOT_SHADOW = (120, 124, 132)
LED = (110, 200, 120)
CARD = (30, 110, 220)
CARD_EDGE = (20, 80, 170)
CHIP = (232, 190, 80)
CARD_LINE = (185, 212, 250)
RED = (220, 36, 36)


def rounded_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def reader(x, y):
    """Colour of the reader at (x, y), or None."""
    if rounded_rect(x, y, 6, 34, 58, 58, 6):
        if not rounded_rect(x, y, 7.5, 35.5, 56.5, 56.5, 5):
            return READER_EDGE
        if rounded_rect(x, y, 13, 38, 51, 44, 2):
            return SLOT_SHADOW if y < 40 else SLOT
        if (x - 50) ** 2 + (y - 51) ** 2 <= 2.2 ** 2:
            return LED
        return READER_BODY
    return None


def card(x, y):
    """Colour of the upright card at (x, y), or None. It ends in the slot."""
    if y > 41 or not rounded_rect(x, y, 19, 5, 45, 48, 3):
        return None
    if not rounded_rect(x, y, 20.2, 6.2, 43.8, 48, 2):
        return CARD_EDGE
    if rounded_rect(x, y, 24, 11, 32, 18, 1.5):
        return CHIP
    if 24 <= x <= 40 and (24 <= y <= 25.6 or 29 <= y <= 30.6):
        return CARD_LINE
    return CARD


def prohibition(x, y):
    """The red dotted circle with its diagonal bar, or None."""
    dx, dy = x - 32, y - 32
    d = math.hypot(dx, dy)
    if 27.5 <= d <= 31:
        # Sixteen dashes around the circle.
        angle = math.atan2(dy, dx) % (2 * math.pi)
        if int(angle / (2 * math.pi) * 32) % 2 == 0:
            return RED
    # The bar from top left to bottom right, inside the circle.
    if d <= 26 and abs(dx - dy) / math.sqrt(2) <= 3.2:
        return RED
    return None


def layers_for(kind):
    if kind == "reader_card":
        # The card is drawn over the reader, above the slot's middle line.
        return [card, reader]
    if kind == "reader_missing":
        return [prohibition, reader]
    return [reader]


def sample(layers, x, y):
    for layer in layers:
        c = layer(x, y)
        if c is not None:
            return c
    return None


def draw(kind):
    """Rows of (b, g, r, a), top row first."""
    layers = layers_for(kind)
    rows = []
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            acc = [0, 0, 0]
            hits = 0
            for sy in range(SUB):
                for sx in range(SUB):
                    c = sample(layers, px + (sx + 0.5) / SUB, py + (sy + 0.5) / SUB)
                    if c is None:
                        continue
                    hits += 1
                    for i in range(3):
                        acc[i] += c[i]
            if hits == 0:
                row.append((0, 0, 0, 0))
            else:
                r, g, b = (round(v / hits) for v in acc)
                row.append((b, g, r, round(255 * hits / (SUB * SUB))))
        rows.append(row)
    return rows


def ico(rows):
    pixels = bytearray()
    mask = bytearray()
    for row in reversed(rows):  # bottom row first
        bits = 0
        for x, (b, g, r, a) in enumerate(row):
            pixels += bytes((b, g, r, a))
            if a == 0:
                bits |= 1 << (63 - x)
        mask += bits.to_bytes(8, "big")
    image_size = 40 + len(pixels) + len(mask)
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, image_size, 6 + 16)
    info = struct.pack("<IiiHHIIiiII", 40, SIZE, 2 * SIZE, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    return header + entry + info + bytes(pixels) + bytes(mask)


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else "src/app/icons")
    out.mkdir(parents=True, exist_ok=True)
    for kind in ("reader_missing", "reader", "reader_card"):
        data = ico(draw(kind))
        assert len(data) == 16958, len(data)
        (out / f"{kind}.ico").write_bytes(data)


if __name__ == "__main__":
    main()
