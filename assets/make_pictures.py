#!/usr/bin/python3
"""Draws the program's pictures.

    rsrc/img/Background.png          800 x 600, the window's background
    rsrc/img/gui/Bouton.png          no channel chosen: grey, a dimmed note
    rsrc/img/gui/Bouton_pause.png    channel chosen, ready: blue, a play triangle
    rsrc/img/gui/Bouton_play.png     playing: green, pause bars and sound waves
    rsrc/img/gui/BoutonColore.png    the coloured variant: orange, a pair of notes

Run from anywhere with Debian's Python and Pillow (package python3-pil):
    /usr/bin/python3 assets/make_pictures.py
The title is set in the program's own font, rsrc/font/SAOUITT-Regular.ttf
(written by assets/copy_font.sh). Everything else is drawn with shapes, four
times larger than needed and then scaled down, which smooths the edges.
The program draws the button at (50, 100) over the background and, at times,
a 500 x 500 text panel at (0, 0); the picture keeps its busy parts clear of
the button.
"""

import math
import os

from PIL import Image, ImageDraw, ImageFilter, ImageFont

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FONT = os.path.join(ROOT, "rsrc", "font", "SAOUITT-Regular.ttf")
IMG = os.path.join(ROOT, "rsrc", "img")

SS = 4  # supersampling factor
WIDTH, HEIGHT = 800, 600
BUTTON = 88  # button side in pixels

CREAM = (246, 238, 220)


# ---------------------------------------------------------------- helpers

def lerp(a, b, t):
    return a + (b - a) * t


def mix(c1, c2, t):
    return tuple(int(round(lerp(a, b, t))) for a, b in zip(c1, c2))


def layer(w, h):
    return Image.new("RGBA", (w, h), (0, 0, 0, 0))


def vertical_gradient(w, h, stops):
    """stops: [(position 0..1, rgb)], painted line by line."""
    img = Image.new("RGB", (w, h))
    draw = ImageDraw.Draw(img)
    for y in range(h):
        t = y / (h - 1)
        for (p0, c0), (p1, c1) in zip(stops, stops[1:]):
            if p0 <= t <= p1:
                draw.line([(0, y), (w, y)], fill=mix(c0, c1, (t - p0) / (p1 - p0)))
                break
    return img


def glow(w, h, cx, cy, radius, colour, strength):
    """A soft round light: a filled circle blurred into a halo."""
    g = layer(w, h)
    ImageDraw.Draw(g).ellipse([cx - radius, cy - radius, cx + radius, cy + radius],
                              fill=colour + (strength,))
    return g.filter(ImageFilter.GaussianBlur(radius * 0.6))


def catmull_rom(points, steps=24):
    """A smooth curve through every point."""
    pts = [points[0]] + list(points) + [points[-1]]
    out = []
    for i in range(1, len(pts) - 2):
        p0, p1, p2, p3 = pts[i - 1], pts[i], pts[i + 1], pts[i + 2]
        for s in range(steps):
            t = s / steps
            t2, t3 = t * t, t * t * t
            out.append(tuple(
                0.5 * (2 * b + (-a + c) * t + (2 * a - 5 * b + 4 * c - d) * t2 + (-a + 3 * b - 3 * c + d) * t3)
                for a, b, c, d in zip(p0, p1, p2, p3)))
    out.append(points[-1])
    return out


def thick_polyline(draw, points, widths, fill):
    """A stroke whose width may change along it: round dabs joined by quads."""
    for (x0, y0), (x1, y1), w0, w1 in zip(points, points[1:], widths, widths[1:]):
        dx, dy = x1 - x0, y1 - y0
        n = math.hypot(dx, dy) or 1.0
        nx, ny = -dy / n, dx / n
        draw.polygon([(x0 + nx * w0 / 2, y0 + ny * w0 / 2), (x1 + nx * w1 / 2, y1 + ny * w1 / 2),
                      (x1 - nx * w1 / 2, y1 - ny * w1 / 2), (x0 - nx * w0 / 2, y0 - ny * w0 / 2)], fill=fill)
        draw.ellipse([x1 - w1 / 2, y1 - w1 / 2, x1 + w1 / 2, y1 + w1 / 2], fill=fill)
    x, y = points[0]
    draw.ellipse([x - widths[0] / 2, y - widths[0] / 2, x + widths[0] / 2, y + widths[0] / 2], fill=fill)


def ellipse_polygon(cx, cy, rx, ry, angle_deg, n=64):
    a = math.radians(angle_deg)
    ca, sa = math.cos(a), math.sin(a)
    pts = []
    for i in range(n):
        t = 2 * math.pi * i / n
        x, y = rx * math.cos(t), ry * math.sin(t)
        pts.append((cx + x * ca - y * sa, cy + x * sa + y * ca))
    return pts


def downsample(img, size):
    return img.resize(size, Image.LANCZOS)


# ---------------------------------------------------------------- the staff

class Staff:
    """Five gently waving lines; positions are in supersampled pixels."""

    def __init__(self, top, spacing, amplitude=0.0, wavelength=1.0, phase=0.0):
        self.top, self.sp = top, spacing
        self.amp, self.wl, self.phase = amplitude, wavelength, phase

    def line_y(self, line, x):
        """y of a line (0 = top line, 4 = bottom line) at x."""
        return self.top + line * self.sp + self.amp * math.sin(2 * math.pi * x / self.wl + self.phase)

    def step_y(self, step, x):
        """y of a scale step: 0 is the bottom line (Mi), 1 the space above it..."""
        return self.line_y(4, x) - step * self.sp / 2

    def draw_lines(self, draw, x0, x1, fill, width):
        for line in range(5):
            pts = [(x, self.line_y(line, x)) for x in range(int(x0), int(x1) + 1, 8)]
            draw.line(pts, fill=fill, width=width, joint="curve")


def draw_treble_clef(draw, staff, x, fill):
    """A G clef from one stroke: spiral round the G line, loop above, hooked tail."""
    sp = staff.sp
    # (dx, step, width): dx in spacings to the right of x, step as in Staff.step_y,
    # stroke width in spacings (full on the outer belly, fine on the loop and tail)
    path = [
        (0.30, 1.85, 0.08), (0.43, 2.69, 0.12), (0.00, 3.46, 0.18), (-0.67, 2.97, 0.28),
        (-0.80, 1.28, 0.36), (0.00, 0.08, 0.32), (1.04, 1.00, 0.25), (1.16, 3.20, 0.24),
        (0.75, 4.70, 0.24), (0.15, 6.00, 0.22), (-0.25, 7.40, 0.19), (-0.20, 9.30, 0.16),
        (0.25, 10.9, 0.12), (0.65, 10.5, 0.12), (0.60, 9.4, 0.14), (0.25, 8.0, 0.17),
        (0.05, 6.4, 0.18), (0.12, 3.5, 0.19), (0.28, 0.3, 0.19), (0.32, -2.6, 0.18),
        (0.10, -3.7, 0.16), (-0.40, -3.9, 0.14), (-0.80, -3.3, 0.12),
    ]
    steps = 16
    pts = catmull_rom([(x + dx * sp, staff.step_y(step, x + dx * sp)) for dx, step, _ in path], steps)
    widths = []
    for (_, _, w0), (_, _, w1) in zip(path, path[1:]):
        widths.extend(lerp(w0, w1, i / steps) * sp for i in range(steps))
    widths.append(path[-1][2] * sp)
    thick_polyline(draw, pts, widths, fill)
    bx, by = pts[-1]
    r = 0.34 * sp
    draw.ellipse([bx - r + 0.15 * sp, by - r + 0.05 * sp, bx + r + 0.15 * sp, by + r + 0.05 * sp], fill=fill)


def draw_note(draw, staff, x, step, fill, stem_up=True, hollow=False, flag=False, stem_len=3.3):
    """A note head on the staff with its stem; returns the stem's end."""
    sp = staff.sp
    y = staff.step_y(step, x)
    rx, ry = 0.66 * sp, 0.47 * sp
    draw.polygon(ellipse_polygon(x, y, rx, ry, -22), fill=fill)
    if hollow:
        draw.polygon(ellipse_polygon(x, y, rx * 0.62, ry * 0.42, -38), fill=(0, 0, 0, 0))
    stem_w = max(2, int(0.12 * sp))
    if stem_up:
        sx, y0, y1 = x + rx * 0.88, y - 0.15 * sp, y - stem_len * sp
    else:
        sx, y0, y1 = x - rx * 0.88, y + 0.15 * sp, y + stem_len * sp
    draw.rectangle([sx - stem_w / 2, min(y0, y1), sx + stem_w / 2, max(y0, y1)], fill=fill)
    # ledger lines below the staff
    for s in range(-2, step - 1, -2):
        ly = staff.step_y(s, x)
        draw.line([(x - rx * 1.6, ly), (x + rx * 1.6, ly)], fill=fill, width=max(2, int(0.09 * sp)))
    if flag:
        d = 1 if stem_up else -1
        fl = catmull_rom([(sx, y1), (sx + 0.5 * sp, y1 + d * 1.1 * sp), (sx + 0.85 * sp, y1 + d * 2.2 * sp),
                          (sx + 0.55 * sp, y1 + d * 3.0 * sp)], steps=12)
        thick_polyline(draw, fl, [0.28 * sp * (1 - 0.7 * i / len(fl)) for i in range(len(fl))], fill)
    return sx, y1


def draw_beam(draw, a, b, sp, fill, offset=0.0):
    (x0, y0), (x1, y1) = a, b
    h = 0.45 * sp
    draw.polygon([(x0 - 0.06 * sp, y0 + offset), (x1 + 0.06 * sp, y1 + offset),
                  (x1 + 0.06 * sp, y1 + h + offset), (x0 - 0.06 * sp, y0 + h + offset)], fill=fill)


def music_symbol(size, fill, kind):
    """A free-floating note (kind 'eighth' or 'pair'), drawn on its own layer."""
    img = layer(size * SS, size * SS)
    d = ImageDraw.Draw(img)
    s = size * SS
    sp = s * 0.18
    staff = Staff(top=s * 0.78 - 4 * sp, spacing=sp)  # flat and invisible: it only places the notes
    if kind == "eighth":
        draw_note(d, staff, s * 0.38, 0, fill, flag=True, stem_len=3.4)
    else:
        a = draw_note(d, staff, s * 0.2, 0, fill, stem_len=3.4)
        b = draw_note(d, staff, s * 0.62, 2, fill, stem_len=3.4)
        draw_beam(d, a, (b[0], b[1]), staff.sp, fill)
    return downsample(img, (size, size))


# ---------------------------------------------------------------- background

def background():
    W, H = WIDTH * SS, HEIGHT * SS
    base = vertical_gradient(WIDTH, HEIGHT, [
        (0.0, (24, 30, 66)), (0.55, (46, 40, 96)), (1.0, (74, 48, 104))]).resize((W, H), Image.BICUBIC)
    img = base.convert("RGBA")

    # soft lights: a warm one behind the title, cool ones around
    img = Image.alpha_composite(img, glow(W, H, 330 * SS, 130 * SS, 260 * SS, (120, 110, 200), 90))
    img = Image.alpha_composite(img, glow(W, H, 700 * SS, 470 * SS, 220 * SS, (230, 120, 150), 55))
    img = Image.alpha_composite(img, glow(W, H, 90 * SS, 560 * SS, 180 * SS, (80, 160, 210), 45))

    # scattered bokeh dots
    dots = layer(W, H)
    dd = ImageDraw.Draw(dots)
    for i in range(38):
        # a fixed pseudo-random scatter (no random module: same picture every run)
        u = (math.sin(i * 12.9898) * 43758.5453) % 1.0
        v = (math.sin(i * 78.233) * 12345.6789) % 1.0
        r = (2 + 9 * ((math.sin(i * 3.7) * 999.1) % 1.0)) * SS
        x, y = u * W, v * H * 0.62
        dd.ellipse([x - r, y - r, x + r, y + r], fill=(255, 240, 220, 18 + int(22 * v)))
    img = Image.alpha_composite(img, dots.filter(ImageFilter.GaussianBlur(1.5 * SS)))

    # the staff: waving across the lower part of the window
    art = layer(W, H)
    d = ImageDraw.Draw(art)
    staff = Staff(top=378 * SS, spacing=17 * SS, amplitude=11 * SS, wavelength=900 * SS, phase=0.6)
    line_colour = CREAM + (150,)
    note_colour = CREAM + (235,)
    staff.draw_lines(d, 20 * SS, 780 * SS, line_colour, int(2.2 * SS))
    # bar lines, the last one a closing double bar
    for bx in (292, 488, 652):
        x = bx * SS
        d.line([(x, staff.line_y(0, x)), (x, staff.line_y(4, x))], fill=line_colour, width=int(2.4 * SS))
    for bx, w in ((768, 2.4), (776, 6.0)):
        x = bx * SS
        d.line([(x, staff.line_y(0, x)), (x, staff.line_y(4, x))], fill=note_colour, width=int(w * SS))
    # the clef and notes on a layer of their own, so hollow heads show the lines through them
    notes = layer(W, H)
    d = ImageDraw.Draw(notes)
    draw_treble_clef(d, staff, 62 * SS, note_colour)

    # a little tune in 3/4: Do Mi Sol | La-Sol Mi Re | Si Re | Do
    sp = staff.sp
    draw_note(d, staff, 135 * SS, -2, note_colour)            # Do (ledger line)
    draw_note(d, staff, 190 * SS, 0, note_colour)             # Mi
    draw_note(d, staff, 245 * SS, 2, note_colour)             # Sol
    a = draw_note(d, staff, 330 * SS, 3, note_colour)         # La, eighth
    b = draw_note(d, staff, 372 * SS, 2, note_colour)         # Sol, eighth
    draw_beam(d, a, b, sp, note_colour)
    draw_note(d, staff, 414 * SS, 0, note_colour)             # Mi
    draw_note(d, staff, 456 * SS, -1, note_colour)            # Re
    draw_note(d, staff, 530 * SS, 4, note_colour, stem_up=False, hollow=True)  # Si, half
    draw_note(d, staff, 612 * SS, 6, note_colour, stem_up=False)             # Re
    x = 702 * SS
    draw_note(d, staff, x, 5, note_colour, stem_up=False, hollow=True)       # Do, dotted half
    dot_x, dot_y, dot_r = x + 1.25 * sp, staff.step_y(5.15, x + 1.25 * sp), 0.2 * sp
    d.ellipse([dot_x - dot_r, dot_y - dot_r, dot_x + dot_r, dot_y + dot_r], fill=note_colour)

    art = Image.alpha_composite(art, notes)
    shadow = art.filter(ImageFilter.GaussianBlur(3 * SS))
    shadow_px = Image.new("RGBA", shadow.size, (10, 8, 30, 0))
    shadow_px.putalpha(shadow.getchannel("A").point(lambda a: a * 0.55))
    img = Image.alpha_composite(img, shadow_px.transform(shadow.size, Image.AFFINE, (1, 0, -2 * SS, 0, 1, -3 * SS)))
    img = Image.alpha_composite(img, art)

    img = downsample(img, (WIDTH, HEIGHT))

    # floating notes on the right, drawn small and sharp at the final size
    for (x, y, size, alpha, kind) in [(640, 170, 70, 120, "pair"), (730, 250, 46, 90, "eighth"),
                                      (590, 270, 36, 70, "eighth"), (720, 95, 34, 60, "eighth")]:
        sym = music_symbol(size, (255, 236, 214, alpha), kind)
        img.alpha_composite(sym, (x - size // 2, y - size // 2))

    # title and subtitle, to the right of the button
    text = layer(WIDTH, HEIGHT)
    t = ImageDraw.Draw(text)
    title_font = ImageFont.truetype(FONT, 76)
    sub_font = ImageFont.truetype(FONT, 19)  # ends left of the 500-wide panel
    hint_font = ImageFont.truetype(FONT, 17)
    t.text((172, 88), "Tonarelle", font=title_font, fill=CREAM + (255,))
    t.text((176, 176), "banc d'essai de mélodies aléatoires", font=sub_font, fill=(214, 204, 240, 230))
    hints = "1  2  4  5 : choisir un canal     espace : jouer     0 : gamme     a : info"
    hw = t.textlength(hints, font=hint_font)
    t.text(((WIDTH - hw) / 2, 556), hints, font=hint_font, fill=(226, 216, 246, 190))
    # a thin rule under the title
    t.line([(176, 214), (470, 214)], fill=(246, 238, 220, 90), width=1)
    text_shadow = Image.new("RGBA", text.size, (8, 6, 24, 0))
    text_shadow.putalpha(text.getchannel("A").filter(ImageFilter.GaussianBlur(3)).point(lambda a: a * 0.7))
    img.alpha_composite(text_shadow, (2, 3))
    img.alpha_composite(text)
    return img.convert("RGB")


# ---------------------------------------------------------------- buttons

def button(face_top, face_bottom, rim, symbol):
    """A round, lit button with a drop shadow; symbol(draw, centre, radius) draws on it."""
    S = BUTTON * SS
    c = S / 2
    r = S * 0.40
    img = layer(S, S)

    # drop shadow
    sh = layer(S, S)
    ImageDraw.Draw(sh).ellipse([c - r, c - r + 4 * SS, c + r, c + r + 4 * SS], fill=(0, 0, 20, 150))
    img = Image.alpha_composite(img, sh.filter(ImageFilter.GaussianBlur(3 * SS)))

    # rim, then the face with a top-to-bottom gradient
    d = ImageDraw.Draw(img)
    d.ellipse([c - r, c - r, c + r, c + r], fill=rim + (255,))
    face = vertical_gradient(S, S, [(0.0, face_top), (1.0, face_bottom)]).convert("RGBA")
    mask = Image.new("L", (S, S), 0)
    fr = r - 3.2 * SS
    ImageDraw.Draw(mask).ellipse([c - fr, c - fr, c + fr, c + fr], fill=255)
    img.paste(face, (0, 0), mask)

    # a gloss on the upper half
    gl = layer(S, S)
    ImageDraw.Draw(gl).ellipse([c - fr * 0.78, c - fr * 0.95, c + fr * 0.78, c + fr * 0.05],
                               fill=(255, 255, 255, 48))
    img = Image.alpha_composite(img, gl.filter(ImageFilter.GaussianBlur(2 * SS)))

    symbol(ImageDraw.Draw(img), c, fr)
    return downsample(img, (BUTTON, BUTTON))


def note_symbol(fill, pair=False):
    def draw(d, c, r):
        sp = r * (0.30 if pair else 0.36)
        staff = Staff(top=c + r * 0.40 - 4 * sp, spacing=sp)
        if pair:
            a = draw_note(d, staff, c - r * 0.30, 0, fill, stem_len=2.9)
            b = draw_note(d, staff, c + r * 0.24, 1, fill, stem_len=3.4)
            draw_beam(d, a, b, staff.sp, fill)
            draw_beam(d, a, b, staff.sp, fill, offset=staff.sp * 0.75)
        else:
            draw_note(d, staff, c - r * 0.12, 0, fill, flag=True, stem_len=3.6)
    return draw


def play_symbol(fill):
    def draw(d, c, r):
        s = r * 0.52
        # centred on its centroid, corners rounded by growing a smaller triangle
        pts = [(c - s * 0.62, c - s), (c + s * 0.98, c), (c - s * 0.62, c + s)]
        cx = sum(p[0] for p in pts) / 3
        pts = [(x + (c - cx) + s * 0.06, y) for x, y in pts]
        rr = s * 0.16
        inner = [(lerp(x, c, 0.26), y if y == c else lerp(y, c, 0.26)) for x, y in pts]
        d.polygon(inner, fill=fill)
        d.line(inner + [inner[0]], fill=fill, width=int(2 * rr), joint="curve")
        for x, y in inner:
            d.ellipse([x - rr, y - rr, x + rr, y + rr], fill=fill)
    return draw


def playing_symbol(fill):
    def draw(d, c, r):
        bw, bh = r * 0.17, r * 0.56
        for dx in (-r * 0.38, -r * 0.02):
            d.rounded_rectangle([c + dx - bw / 2, c - bh, c + dx + bw / 2, c + bh], radius=bw * 0.35, fill=fill)
        # sound waves to the right of the bars
        for rad in (r * 0.42, r * 0.68):
            cx = c + r * 0.05
            d.arc([cx - rad, c - rad, cx + rad, c + rad], start=-42, end=42, fill=fill,
                  width=int(r * 0.09))
    return draw


def main():
    os.makedirs(os.path.join(IMG, "gui"), exist_ok=True)
    background().save(os.path.join(IMG, "Background.png"), optimize=True)
    pictures = {
        # no channel chosen: grey and dimmed
        "Bouton.png": button((150, 154, 162), (104, 108, 118), (70, 72, 82),
                             note_symbol((214, 216, 222, 200))),
        # chosen, ready to play: calm blue with a play triangle
        "Bouton_pause.png": button((92, 156, 236), (34, 92, 186), (20, 52, 120),
                                   play_symbol((255, 255, 255, 255))),
        # playing: bright green with pause bars and sound waves
        "Bouton_play.png": button((96, 232, 120), (28, 170, 70), (12, 100, 40),
                                  playing_symbol((255, 255, 255, 255))),
        # the coloured variant: warm orange with a pair of notes
        "BoutonColore.png": button((255, 184, 92), (236, 104, 54), (150, 56, 30),
                                   note_symbol((255, 255, 255, 255), pair=True)),
    }
    for name, img in pictures.items():
        img.save(os.path.join(IMG, "gui", name), optimize=True)
    print("make_pictures: wrote Background.png and %d buttons under %s" % (len(pictures), IMG))


if __name__ == "__main__":
    main()
