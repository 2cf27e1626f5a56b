#!/usr/bin/env python3
"""Draws the desktop icons of Quorvel from the design of its own 16-colour icon
(res/make_icon.py): the same robot face, as vector shapes on the 32-pixel
picture's grid, in the same palette.

    python3 dist/make_icons.py [--out dist/icons] [--check]

Writes hicolor/scalable/apps/<id>.svg and hicolor/<N>x<N>/apps/<id>.png under
--out. The PNGs are rendered with rsvg-convert (Debian: librsvg2-bin): from the
vector drawing at 32 pixels and up; at 16 and 24, where a scaled drawing would
lose its one-pixel outlines, from pictures drawn pixel by pixel (the icon's own
16-pixel one, and one of 24 here). --check only compares the SVG that it would
write with the one in --out (standard library only).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "res"))
import make_icon  # noqa: E402  the 16-colour pictures and their palette

APP_ID = "org.quorvel.Quorvel"
SIZES = (16, 24, 32, 48, 64, 128, 256)

# The robot at 24 pixels, in the letters of res/make_icon.py: between its two pictures in
# size, drawn by hand for the same reason they are (no scaling keeps one-pixel outlines).
FACE_24 = [
    "..........KKKK..........",
    ".........KRWRRK.........",
    ".........KRRRMK.........",
    "..........KKKK..........",
    "...........KK...........",
    "..........KKKK..........",
    "..KKKKKKKKKKKKKKKKKKKK..",
    "..KWWWWWWWWWWWWWWWWWWK..",
    "..KWSSSSSSSSSSSSSSSSGK..",
    "..KWSKKKKKSSSSKKKKKSGK..",
    "KKKWSKWCCKSSSSKWCCKSGKKK",
    "KGKWSKCCCKSSSSKCCCKSGKGK",
    "KGKWSKCCTKSSSSKCCTKSGKGK",
    "KGKWSKKKKKSSSSKKKKKSGKGK",
    "KGKWSSSSSSSSSSSSSSSSGKGK",
    "KKKWSSKKKKKKKKKKKKSSGKKK",
    "..KWSSKGKGKGGKGKGKSSGK..",
    "..KWSSKGKGKGGKGKGKSSGK..",
    "..KWSSKGKGKGGKGKGKSSGK..",
    "..KWSSKKKKKKKKKKKKSSGK..",
    "..KWSSSSSSSSSSSSSSSSGK..",
    "..KWGGGGGGGGGGGGGGGGGK..",
    "..KKKKKKKKKKKKKKKKKKKK..",
    "........................",
]

# Sizes drawn from a picture, pixel for pixel; the others from the shapes.
PIXEL_ART = {16: make_icon.FACE_16, 24: FACE_24}


def colour(letter):
    return "#%02x%02x%02x" % make_icon.PALETTE[make_icon.COLOURS[letter]]


BLACK, MAROON, TEAL, SILVER, GREY, RED, AQUA, WHITE = (colour(c) for c in "KMTSGRCW")


def num(v):
    return ("%.3f" % v).rstrip("0").rstrip(".")


def rect(x0, y0, x1, y1, fill, r=0.0, extra=""):
    """A rectangle from corner (x0, y0) to (x1, y1) in grid units."""
    corners = ' rx="%s"' % num(r) if r else ""
    return '<rect x="%s" y="%s" width="%s" height="%s"%s fill="%s"%s/>' % (
        num(x0), num(y0), num(x1 - x0), num(y1 - y0), corners, fill, extra)


def ellipse(cx, cy, rx, ry, fill, extra=""):
    return '<ellipse cx="%s" cy="%s" rx="%s" ry="%s" fill="%s"%s/>' % (
        num(cx), num(cy), num(rx), num(ry), fill, extra)


def polygon(points, fill, extra=""):
    return '<polygon points="%s" fill="%s"%s/>' % (
        " ".join("%s,%s" % (num(x), num(y)) for x, y in points), fill, extra)


def bevel(x0, y0, x1, y1, width, light, dark, clip):
    """A raised face: light along the top and left, dark along the bottom and right,
    mitred at the corners, clipped to the face's own outline."""
    extra = ' clip-path="url(#%s)"' % clip
    return [
        rect(x0, y0, x1, y1, dark, extra=extra),
        polygon([(x0, y0), (x1, y0), (x1 - width, y0 + width), (x0 + width, y0 + width),
                 (x0 + width, y1 - width), (x0, y1)], light, extra),
    ]


def drawing():
    """The robot as SVG elements on the 32-unit grid of the 32-pixel picture: every part
    lies where the picture has it (antenna rows 1-7, head 8-29, ears 14-21, eyes 12-17,
    grille 21-26), with round corners and lit edges where the pixels could only hint."""
    defs = [
        '<clipPath id="face">%s</clipPath>' % rect(4, 9, 28, 29, "#000", r=1.2),
        '<clipPath id="ball">%s</clipPath>' % ellipse(16, 3, 2, 1.05, "#000"),
    ]
    shapes = []
    # Ears: grey plates behind the head, outlined.
    for x0 in (0, 26):
        shapes.append(rect(x0, 14, x0 + 6, 22, BLACK, r=1))
        shapes.append(rect(x0 + 1, 15, x0 + 5, 21, GREY, r=0.5))
    # Antenna: stem and collar, then the ball with its light and shade.
    shapes.append(rect(15, 4.5, 17, 8.5, BLACK))
    shapes.append(rect(14, 7, 18, 8.5, BLACK, r=0.4))
    shapes.append(ellipse(16, 3, 3, 2.05, BLACK))
    shapes.append(ellipse(16, 3, 2, 1.05, MAROON))
    shapes.append(ellipse(15.6, 2.7, 2, 1.05, RED, ' clip-path="url(#ball)"'))
    shapes.append(ellipse(15.1, 2.45, 0.55, 0.3, WHITE))
    # Head: outline, lit edges, silver face.
    shapes.append(rect(3, 8, 29, 30, BLACK, r=2))
    shapes += bevel(4, 9, 28, 29, 1, WHITE, GREY, "face")
    shapes.append(rect(5, 10, 27, 28, SILVER, r=0.5))
    # Eyes: outlined glass, shaded low right, a glint high left.
    for x0 in (7, 19):
        shapes.append(rect(x0, 12, x0 + 6, 18, BLACK, r=1))
        clip = "eye%d" % x0
        defs.append('<clipPath id="%s">%s</clipPath>' % (clip, rect(x0 + 1, 13, x0 + 5, 17, "#000", r=0.6)))
        shapes += bevel(x0 + 1, 13, x0 + 5, 17, 0.7, AQUA, TEAL, clip)
        shapes.append(rect(x0 + 1.7, 13.7, x0 + 5, 17, AQUA, extra=' clip-path="url(#%s)"' % clip))
        shapes.append(ellipse(x0 + 2.2, 14.2, 0.6, 0.6, WHITE))
    # Mouth grille: grey bars on black, the middle one twice as wide.
    shapes.append(rect(8, 21, 24, 27, BLACK, r=0.8))
    for x0, x1 in ((9, 10), (11, 12), (13, 14), (15, 17), (18, 19), (20, 21), (22, 23)):
        shapes.append(rect(x0, 22, x1, 26, GREY, r=0.25))
    return defs, shapes


def svg_document(defs, shapes, view_box, size=None, crisp=False):
    attributes = ['xmlns="http://www.w3.org/2000/svg"', 'viewBox="%s"' % view_box]
    if size:
        attributes += ['width="%d"' % size, 'height="%d"' % size]
    if crisp:
        attributes.append('shape-rendering="crispEdges"')
    lines = ["<svg %s>" % " ".join(attributes)]
    lines.append("  <title>Quorvel</title>")
    if defs:
        lines.append("  <defs>")
        lines += ["    " + d for d in defs]
        lines.append("  </defs>")
    lines += ["  " + s for s in shapes]
    lines.append("</svg>")
    return "\n".join(lines) + "\n"


def scalable(size=None):
    """The drawing, centred: the robot spans rows 1 to 30 of the grid and its full width.
    Rendered at `size` pixels, it moves to the nearest whole pixel so that the edges on the
    grid's lines stay sharp."""
    defs, shapes = drawing()
    shift = 0.5 if size is None else round(0.5 * size / 32) * 32 / size
    return svg_document(defs, shapes, "0 %s 32 32" % num(-shift))


def pixel_art(picture):
    """A picture's pixels as unit squares, to be rendered without smoothing."""
    size = len(picture)
    shapes = [rect(x, y, x + 1, y + 1, colour(c))
              for y, row in enumerate(picture) for x, c in enumerate(row) if c != "."]
    return svg_document([], shapes, "0 0 %d %d" % (size, size), size, crisp=True)


def svg_path(out):
    return os.path.join(out, "hicolor", "scalable", "apps", APP_ID + ".svg")


def png_path(out, size):
    return os.path.join(out, "hicolor", "%dx%d" % (size, size), "apps", APP_ID + ".png")


def render(svg, png, size):
    os.makedirs(os.path.dirname(png), exist_ok=True)
    subprocess.run(["rsvg-convert", "--width=%d" % size, "--height=%d" % size,
                    "--output=%s" % png, svg], check=True)


def main():
    for picture, size in ((make_icon.FACE_16, 16), (FACE_24, 24), (make_icon.FACE_32, 32)):
        make_icon.check(picture, size)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(HERE, "icons"))
    parser.add_argument("--check", action="store_true",
                        help="only say whether the SVG in --out is the one this script draws")
    args = parser.parse_args()
    document = scalable()
    if args.check:
        try:
            with open(svg_path(args.out), encoding="utf-8") as f:
                same = f.read() == document
        except FileNotFoundError:
            same = False
        if not same:
            sys.exit("%s is not what %s draws: run it again" % (svg_path(args.out), sys.argv[0]))
        return
    if shutil.which("rsvg-convert") is None:
        sys.exit("rsvg-convert is missing (Debian package librsvg2-bin)")
    os.makedirs(os.path.dirname(svg_path(args.out)), exist_ok=True)
    with open(svg_path(args.out), "w", encoding="utf-8") as f:
        f.write(document)
    with tempfile.TemporaryDirectory() as tmp:
        for size in SIZES:
            source = os.path.join(tmp, "%d.svg" % size)
            with open(source, "w", encoding="utf-8") as f:
                f.write(pixel_art(PIXEL_ART[size]) if size in PIXEL_ART else scalable(size))
            render(source, png_path(args.out, size), size)


if __name__ == "__main__":
    main()
