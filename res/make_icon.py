#!/usr/bin/env python3
"""Draws the console's icon, res/console.ico: a robot face (antenna, square
head, two eyes, a mouth grille) at 32x32 and 16x16, 16 colours each.

    python3 res/make_icon.py [--ico res/console.ico] [--preview preview.png]

--preview also writes an enlarged picture of both images on a checkerboard,
so the transparent parts show. Standard library only.
"""

import argparse
import os
import struct
import zlib

# The standard 16-colour palette, as (red, green, blue).
PALETTE = [
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]

# Picture letters -> palette index; '.' is transparent.
COLOURS = {
    'K': 0,   # black: outlines, grille slots
    'M': 1,   # maroon: antenna ball shade
    'T': 6,   # teal: eye shade
    'S': 7,   # silver: head
    'G': 8,   # grey: shadow, ears, grille bars
    'R': 9,   # red: antenna ball
    'C': 14,  # aqua: eyes
    'W': 15,  # white: highlights
}

FACE_32 = [
    "................................",
    "..............KKKK..............",
    ".............KRWRRK.............",
    ".............KRRRMK.............",
    "..............KKKK..............",
    "...............KK...............",
    "...............KK...............",
    "..............KKKK..............",
    "...KKKKKKKKKKKKKKKKKKKKKKKKKK...",
    "...KWWWWWWWWWWWWWWWWWWWWWWWWK...",
    "...KWSSSSSSSSSSSSSSSSSSSSSSGK...",
    "...KWSSSSSSSSSSSSSSSSSSSSSSGK...",
    "...KWSSKKKKKKSSSSSSKKKKKKSSGK...",
    "...KWSSKWCCCKSSSSSSKWCCCKSSGK...",
    "KKKKWSSKCCCCKSSSSSSKCCCCKSSGKKKK",
    "KGGKWSSKCCCCKSSSSSSKCCCCKSSGKGGK",
    "KGGKWSSKCCCTKSSSSSSKCCCTKSSGKGGK",
    "KGGKWSSKKKKKKSSSSSSKKKKKKSSGKGGK",
    "KGGKWSSSSSSSSSSSSSSSSSSSSSSGKGGK",
    "KGGKWSSSSSSSSSSSSSSSSSSSSSSGKGGK",
    "KGGKWSSSSSSSSSSSSSSSSSSSSSSGKGGK",
    "KKKKWSSSKKKKKKKKKKKKKKKKSSSGKKKK",
    "...KWSSSKGKGKGKGGKGKGKGKSSSGK...",
    "...KWSSSKGKGKGKGGKGKGKGKSSSGK...",
    "...KWSSSKGKGKGKGGKGKGKGKSSSGK...",
    "...KWSSSKGKGKGKGGKGKGKGKSSSGK...",
    "...KWSSSKKKKKKKKKKKKKKKKSSSGK...",
    "...KWSSSSSSSSSSSSSSSSSSSSSSGK...",
    "...KWGGGGGGGGGGGGGGGGGGGGGGGK...",
    "...KKKKKKKKKKKKKKKKKKKKKKKKKK...",
    "................................",
    "................................",
]

FACE_16 = [
    "......KKKK......",
    "......KRRK......",
    "......KKKK......",
    ".......KK.......",
    ".KKKKKKKKKKKKKK.",
    ".KSSSSSSSSSSSSK.",
    "KKSKKKKSSKKKKSKK",
    "KGSKCCKSSKCCKSGK",
    "KGSKCTKSSKCTKSGK",
    "KKSKKKKSSKKKKSKK",
    ".KSSSSSSSSSSSSK.",
    ".KSSKKKKKKKKSSK.",
    ".KSSKGKGGKGKSSK.",
    ".KSSKKKKKKKKSSK.",
    ".KSSSSSSSSSSSSK.",
    ".KKKKKKKKKKKKKK.",
]


def check(picture, size):
    assert len(picture) == size, f"{size}x{size} picture has {len(picture)} rows"
    for row in picture:
        assert len(row) == size, f"row {row!r} is not {size} wide"
        assert all(c == '.' or c in COLOURS for c in row), row


def dib(picture):
    """A 4-bit icon image: header (doubled height), palette, colour rows and
    the 1-bit mask, both bottom-up with DWORD-aligned rows."""
    size = len(picture)
    colour_stride = (size * 4 + 31) // 32 * 4
    mask_stride = (size + 31) // 32 * 4
    colour = bytearray()
    mask = bytearray()
    for row in reversed(picture):
        indices = [COLOURS.get(c, 0) for c in row]
        line = bytearray(colour_stride)
        for x, index in enumerate(indices):
            line[x // 2] |= index << (4 if x % 2 == 0 else 0)
        colour += line
        bits = bytearray(mask_stride)
        for x, c in enumerate(row):
            if c == '.':
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 4, 0,
                         len(colour) + len(mask), 0, 0, 16, 0)
    palette = b''.join(struct.pack('<BBBB', b, g, r, 0) for r, g, b in PALETTE)
    return header + palette + bytes(colour) + bytes(mask)


def ico(pictures):
    images = [dib(p) for p in pictures]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for picture, image in zip(pictures, images):
        size = len(picture)
        out += struct.pack('<BBBBHHII', size % 256, size % 256, 16, 0, 1, 4, len(image), offset)
        offset += len(image)
    return out + b''.join(images)


def png(width, height, rgb_rows):
    def chunk(kind, data):
        return (struct.pack('>I', len(data)) + kind + data +
                struct.pack('>I', zlib.crc32(kind + data) & 0xFFFFFFFF))
    raw = b''.join(b'\x00' + bytes(row) for row in rgb_rows)
    return (b'\x89PNG\r\n\x1a\n' +
            chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))


def preview(pictures, scale=8, gap=16):
    width = sum(len(p) * scale for p in pictures) + gap * (len(pictures) + 1)
    height = max(len(p) for p in pictures) * scale + 2 * gap
    rows = []
    for y in range(height):
        row = bytearray()
        for x in range(width):
            shade = 0xE8 if (x // 8 + y // 8) % 2 else 0xB8
            row += bytes((shade, shade, 0xFF if shade == 0xE8 else 0xD8))
        rows.append(row)
    left = gap
    for p in pictures:
        for py, line in enumerate(p):
            for px, c in enumerate(line):
                if c == '.':
                    continue
                rgb = bytes(PALETTE[COLOURS[c]])
                for dy in range(scale):
                    r = rows[gap + py * scale + dy]
                    for dx in range(scale):
                        x = left + px * scale + dx
                        r[3 * x:3 * x + 3] = rgb
        left += len(p) * scale + gap
    return png(width, height, rows)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--ico', default=os.path.join(here, 'console.ico'))
    parser.add_argument('--preview')
    args = parser.parse_args()
    check(FACE_32, 32)
    check(FACE_16, 16)
    pictures = [FACE_32, FACE_16]
    with open(args.ico, 'wb') as f:
        f.write(ico(pictures))
    if args.preview:
        with open(args.preview, 'wb') as f:
            f.write(preview(pictures))


if __name__ == '__main__':
    main()
