#!/usr/bin/python3
"""Draws the program's icon: a rounded square in the background's night blue, with a
pair of beamed notes in the background's cream over a few staff lines.

    rsrc/img/Icone.png                                   128 x 128, the window's own icon
    data/icons/hicolor/<N>x<N>/apps/tonarelle.png        N = 16, 24, 32, 48, 64, 128, 256:
                                                         the desktop's (installed by CMake)

Run from anywhere with Debian's Python and Pillow (package python3-pil):
    /usr/bin/python3 assets/make_icon.py
It draws with make_pictures.py's shapes. Each size is drawn on its own, four times
larger and then scaled down; below 32 pixels the staff lines are left out (they would
blur into a grey patch) and the notes grow to fill the square.
"""

import os

from PIL import Image, ImageDraw, ImageFilter

from make_pictures import CREAM, IMG, ROOT, SS, Staff, downsample, draw_beam, draw_note, glow, layer, \
    vertical_gradient

SIZES = [16, 24, 32, 48, 64, 128, 256]
WINDOW_ICON_SIZE = 128
HICOLOR = os.path.join(ROOT, "data", "icons", "hicolor")


def rounded_square_mask(s):
    mask = Image.new("L", (s, s), 0)
    inset = s * 0.04
    ImageDraw.Draw(mask).rounded_rectangle([inset, inset, s - inset, s - inset], radius=s * 0.22, fill=255)
    return mask


def icon(size):
    s = size * SS
    detailed = size >= 32
    face = vertical_gradient(s, s, [(0.0, (40, 44, 104)), (0.6, (58, 46, 110)), (1.0, (92, 54, 118))])
    face = Image.alpha_composite(face.convert("RGBA"), glow(s, s, s * 0.35, s * 0.3, s * 0.32,
                                                           (130, 120, 210), 110))
    img = layer(s, s)
    img.paste(face, (0, 0), rounded_square_mask(s))

    art = layer(s, s)
    d = ImageDraw.Draw(art)
    if detailed:
        staff = Staff(top=s * 0.30, spacing=s * 0.11)
        staff.draw_lines(d, s * 0.10, s * 0.90, CREAM + (120,), max(SS, int(s * 0.016)))
        heads, stem = (1, 4), 3.4
    else:
        staff = Staff(top=s * 0.08, spacing=s * 0.15)
        heads, stem = (0, 2), 3.6
    a = draw_note(d, staff, s * 0.34, heads[0], CREAM + (255,), stem_len=stem)
    b = draw_note(d, staff, s * 0.66, heads[1], CREAM + (255,), stem_len=stem + (heads[0] - heads[1]) * 0.5)
    draw_beam(d, a, b, staff.sp, CREAM + (255,))
    draw_beam(d, a, b, staff.sp, CREAM + (255,), offset=staff.sp * 0.75)

    if detailed:
        shadow = Image.new("RGBA", art.size, (10, 8, 30, 0))
        shadow.putalpha(art.getchannel("A").filter(ImageFilter.GaussianBlur(s * 0.012)).point(lambda v: v * 0.6))
        img = Image.alpha_composite(img, shadow.transform(shadow.size, Image.AFFINE,
                                                          (1, 0, -s * 0.008, 0, 1, -s * 0.012)))
    # The notes stay inside the square's rounded edge.
    clipped = layer(s, s)
    clipped.paste(art, (0, 0), rounded_square_mask(s))
    img = Image.alpha_composite(img, clipped)
    return downsample(img, (size, size))


def main():
    for size in SIZES:
        folder = os.path.join(HICOLOR, "%dx%d" % (size, size), "apps")
        os.makedirs(folder, exist_ok=True)
        picture = icon(size)
        picture.save(os.path.join(folder, "tonarelle.png"), optimize=True)
        if size == WINDOW_ICON_SIZE:
            picture.save(os.path.join(IMG, "Icone.png"), optimize=True)
    print("make_icon: wrote %s/Icone.png and %d sizes under %s" % (IMG, len(SIZES), HICOLOR))


if __name__ == "__main__":
    main()
