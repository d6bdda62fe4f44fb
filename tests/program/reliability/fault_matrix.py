#!/usr/bin/python3
"""Fault matrix: the real program, started from a copy of its resource folder with one
thing broken (or with part of that folder, or none), driven through every key and closed
as a window manager closes it.

    fault_matrix.py --program BUILD/tonarelle --wm-close BUILD/wm_close --source-dir SRC
                    [--jobs 12] [--only NAME ...] [--keep DIR]

Every row runs in a session of its own (its own Xvfb, its own copy of rsrc/, the program's
working directory in that copy, SDL's disk audio driver recording). The row "only img/"
copies rsrc/img/ alone. The row "no rsrc" starts the program from an empty folder, and runs
a copy of the executable placed in a folder of its own, so that no resource folder is in
reach: neither the source tree's nor one beside (or installed around) the executable. The
session presses the keys the row's fault can reach: 1, 2, 4 and 5, each followed by space,
waiting each time for the melody to end; 0 (the test scale) and a (the information panel,
closed with another key); then closes the window. Sound faults (samples, SoundFont, audio
output), the rows with part of rsrc/ or none, and the row without a fault press every key.
A picture is drawn the same way whatever plays: picture rows press 1, the shortest melody,
and a, whose panel must give the window back. Fonts are only opened by panels: font rows
press 2, whose panels grow with its notes, and a. For each row it checks that
  - the messages the program gives for that fault appear on stderr, each missing file
    named once however often it is loaded (see EXPECTED LOADS below), no file named twice
    (checked in every row), the line that picture messages leave open ended, and nothing
    that looks like a crash;
  - every key still does its work: a melody blocks the loop, prints what it prints and is
    heard in the recording where its samples exist; the scale is heard note by note; the
    panel shows and goes away; the window shows the pictures that did load;
  - a close request ends the program with status 0.
It prints the matrix (fault, messages seen, keys that worked, exit status) and fails when
any row does.

EXPECTED LOADS. Each piano loads its 21 samples when it is built, and a session of every
key builds 8 pianos: one for channel 1, one per run of channels 2 and 4 (two runs each),
two for channel 5 and one for the test scale. A sample that does not load is named by the
first of these loads only; all 21 missing give 21 lines. A SoundFont that cannot play is
reported once by the engine, with the one that plays instead; when none can (no SoundFont
on the machine), the engine says so once, and since no sample can then be decoded, every
sample is named as well, once. A font is opened at two sizes by each panel: 12 panels by
channel 2 (two runs of six notes), 1 by the key a. The first panel whose font fails names
the file in its message for the title font ("numero 1 '<file>'") and gives the one for
the text font as it stands ("numero 2"); later panels say nothing. Each picture is loaded
once, at start-up.

WHEN A BLOCKING PHASE ENDS. A melody or the scale blocks the program's one thread, which
sleeps between notes (nanosleep); an idle main loop waits for the X connection or for
SDL's queue (a blocking call that is not a sleep). The state of the main thread is read
from /proc/PID/syscall: several readings in a row inside a blocking call other than a sleep
mean the loop is back waiting for input.
"""

import argparse
import concurrent.futures
import os
import random
import re
import shutil
import signal
import struct
import sys
import tempfile
import threading
import time
import traceback

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import harness as H  # noqa: E402
import recording as R  # noqa: E402

PICTURES = ["rsrc/img/Background.png", "rsrc/img/gui/Bouton.png", "rsrc/img/gui/Bouton_pause.png",
            "rsrc/img/gui/Bouton_play.png", "rsrc/img/gui/BoutonColore.png"]
ICON = "rsrc/img/Icone.png"  # the window's icon, loaded before the window opens
BACKGROUND = PICTURES[0]
STATE_BUTTONS = PICTURES[1:4]  # no channel, chosen, playing
BUTTON_POS = (50, 100)
FONT = "rsrc/font/SAOUITT-Regular.ttf"
SAMPLE_DIR = "rsrc/sound/pianoMid"
DEGREES = ["do", "re", "mi", "fa", "sol", "la", "si"]
SAMPLES = ["%s/octave%d/%s.mid" % (SAMPLE_DIR, o, d) for o in (4, 3, 5) for d in DEGREES]
BROKEN_SAMPLE = SAMPLE_DIR + "/octave4/do.mid"  # Do4: in the scale and in most melodies
NOT_A_SOUNDFONT = "rsrc/sound/piano.sf2"  # relative to the program's working directory
SYSTEM_SOUNDFONTS = "/usr/share/sounds/sf2"
DEFAULT_SOUNDFONTS = [SYSTEM_SOUNDFONTS + "/FluidR3_GM.sf2", SYSTEM_SOUNDFONTS + "/default-GM.sf2"]
EVERY_KEY = "12450a"
PICTURE_KEYS = "1a"
FONT_KEYS = "2a"

PICTURE_MSG = "\nImpossible de charger '%s' "
SAMPLE_MSG = "Impossible de lire le fichier %s\n"
FONT_MSGS = ["\nImpossible de charger la police numero 1 '%s'" % FONT, "\nImpossible de charger la police numero 2"]
# A SoundFont passed over, and the one that plays instead; no SoundFont at all.
SOUNDFONT_REFUSED_MSG = ("AudioEngine: cannot use the SoundFont %s named by TONARELLE_SOUNDFONT (%s): playing "
                         + DEFAULT_SOUNDFONTS[0] + " instead\n")
NO_SOUNDFONT_MSG = ("AudioEngine: no usable SoundFont (%s): MIDI files will not play; TONARELLE_SOUNDFONT can name one\n"
                    % "; ".join("%s: no such file" % p for p in DEFAULT_SOUNDFONTS))
NO_OUTPUT_MSG = "AudioEngine: no audio output"
NO_DISPLAY_MSG = "Unable to init SDL: "
NO_RESOURCES_MSG = "Resources: no rsrc/ in the working directory "
CRASH_SIGNS = ["AddressSanitizer", "runtime error", "Segmentation", "Assertion", "terminate called", "Aborted"]

BANNER = "===Tonarelle===     version de Test"
MELODY_TIMEOUT = 120  # a melody or the scale, samples loaded, ends well within this
START_TIMEOUT = 40


# -- faults ---------------------------------------------------------------------------------


def remove(path):
    return lambda root: os.remove(os.path.join(root, path))


def truncate(path, keep=0.5):
    def fault(root):
        full = os.path.join(root, path)
        with open(full, "rb") as f:
            data = f.read()
        with open(full, "wb") as f:
            f.write(data[: int(len(data) * keep)])
    return fault


def overwrite(path, data):
    def fault(root):
        with open(os.path.join(root, path), "wb") as f:
            f.write(data)
    return fault


def remove_all_samples(root):
    for path in SAMPLES:
        os.remove(os.path.join(root, path))


def midi_without_notes():
    """A well-formed standard MIDI file, format 0, one track with a tempo and its end."""
    track = bytes([0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x2F, 0x00])
    return b"MThd" + struct.pack(">IHHH", 6, 0, 1, 480) + b"MTrk" + struct.pack(">I", len(track)) + track


def garbage(size=4096, seed=6):
    return bytes(random.Random(seed).getrandbits(8) for _ in range(size))


def fifo(path):
    return lambda root: os.mkfifo(os.path.join(root, path))


def soundfont_without_piano():
    """A SoundFont whose one preset is the violin (General MIDI program 41): no acoustic
    grand piano (the fixture written by tests/fixtures/make_violin_sf2.py)."""
    with open(os.path.join(HERE, "..", "..", "fixtures", "violin.sf2"), "rb") as f:
        return f.read()


class Row:
    def __init__(self, name, fault=None, env=None, messages=(), silent_samples=(), no_display=False,
                 audio=True, keys=EVERY_KEY, hide_system_soundfonts=False, resources="rsrc",
                 program_alone=False, missing_pictures=()):
        self.name = name
        # What of rsrc/ is copied into the working directory: "rsrc" (all), "rsrc/img"
        # (the pictures alone) or None (nothing).
        self.resources = resources
        # The program runs as a copy of the executable in a folder of its own, where no
        # resource folder lies beside it or around it.
        self.program_alone = program_alone
        # The program runs in a mount namespace of its own where SYSTEM_SOUNDFONTS is an
        # empty folder: a machine without a SoundFont (root only).
        self.hide_system_soundfonts = hide_system_soundfonts
        self.keys = keys                           # pressed in this order
        self.fault = fault
        self.env = env or {}
        self.messages = list(messages)           # (text, times) expected on stderr
        self.silent_samples = set(silent_samples)  # samples that cannot sound
        self.no_display = no_display
        self.audio = audio                         # the recording hears the samples
        self.missing_pictures = set(missing_pictures)


def picture_row(name, path, fault):
    return Row(name, fault, messages=[(PICTURE_MSG % path, 1)], keys=PICTURE_KEYS, missing_pictures=[path])


def rows():
    out = [Row("no fault")]
    for path in PICTURES:
        out.append(picture_row("%s missing" % os.path.basename(path), path, remove(path)))
    out.append(picture_row("Background.png truncated", BACKGROUND, truncate(BACKGROUND)))
    out.append(picture_row("Background.png zero bytes", BACKGROUND, overwrite(BACKGROUND, b"")))
    out.append(picture_row("Background.png is text", BACKGROUND,
                           overwrite(BACKGROUND, b"This is not a picture.\n")))
    # Every panel opens both fonts (channel 2 builds one panel per note, two runs of six
    # notes, and the key a one more): the first panel names the file, the others are silent.
    for name, fault in [("font missing", remove(FONT)), ("font empty", overwrite(FONT, b"")),
                        ("font truncated", truncate(FONT, 0.1))]:
        out.append(Row(name, fault, messages=[(m, 1) for m in FONT_MSGS], keys=FONT_KEYS))
    one = [(SAMPLE_MSG % BROKEN_SAMPLE, 1)]
    out.append(Row("sample missing (octave4/do)", remove(BROKEN_SAMPLE), messages=one,
                   silent_samples=[BROKEN_SAMPLE]))
    out.append(Row("sample truncated (octave4/do)", truncate(BROKEN_SAMPLE), messages=one,
                   silent_samples=[BROKEN_SAMPLE]))
    out.append(Row("sample garbage (octave4/do)", overwrite(BROKEN_SAMPLE, garbage()), messages=one,
                   silent_samples=[BROKEN_SAMPLE]))
    out.append(Row("sample MIDI without notes (octave4/do)", overwrite(BROKEN_SAMPLE, midi_without_notes()),
                   messages=one, silent_samples=[BROKEN_SAMPLE]))
    out.append(Row("all 21 samples missing", remove_all_samples,
                   messages=[(SAMPLE_MSG % p, 1) for p in SAMPLES], silent_samples=SAMPLES,
                   audio=False))
    # Part of the resource folder, or none in reach: every sample and the font named once,
    # and without rsrc/ every picture too, and where the program looked.
    every_sample_and_font = [(SAMPLE_MSG % p, 1) for p in SAMPLES] + [(m, 1) for m in FONT_MSGS]
    out.append(Row("only img/", resources="rsrc/img", messages=every_sample_and_font, silent_samples=SAMPLES,
                   audio=False))
    out.append(Row("no rsrc", resources=None, program_alone=True,
                   messages=([(NO_RESOURCES_MSG, 1)] + [(PICTURE_MSG % p, 1) for p in [ICON] + PICTURES]
                             + every_sample_and_font),
                   silent_samples=SAMPLES, audio=False, missing_pictures=PICTURES))
    # A SoundFont named by the variable that cannot play is named once, and the default one
    # plays instead.
    typo = "/nonexistent/FluidR3_GM.sf2"
    out.append(Row("TONARELLE_SOUNDFONT unreadable (typo)", env={"TONARELLE_SOUNDFONT": typo},
                   messages=[(SOUNDFONT_REFUSED_MSG % (typo, "no such file"), 1)]))
    out.append(Row("SoundFont is not a SoundFont", overwrite(NOT_A_SOUNDFONT, b"This is not a SoundFont.\n"),
                   env={"TONARELLE_SOUNDFONT": NOT_A_SOUNDFONT},
                   messages=[(SOUNDFONT_REFUSED_MSG % (NOT_A_SOUNDFONT, "not a SoundFont"), 1)]))
    out.append(Row("SoundFont is a FIFO", fifo(NOT_A_SOUNDFONT), env={"TONARELLE_SOUNDFONT": NOT_A_SOUNDFONT},
                   messages=[(SOUNDFONT_REFUSED_MSG % (NOT_A_SOUNDFONT, "not a regular file"), 1)]))
    out.append(Row("SoundFont without piano", overwrite(NOT_A_SOUNDFONT, soundfont_without_piano()),
                   env={"TONARELLE_SOUNDFONT": NOT_A_SOUNDFONT},
                   messages=[(SOUNDFONT_REFUSED_MSG % (NOT_A_SOUNDFONT, "no acoustic grand piano: bank 0, program 0"),
                              1)]))
    # No SoundFont at all: the engine says so once, and every sample is named once.
    if os.geteuid() == 0:
        out.append(Row("no SoundFont on the machine", hide_system_soundfonts=True,
                       messages=[(NO_SOUNDFONT_MSG, 1)] + [(SAMPLE_MSG % p, 1) for p in SAMPLES],
                       silent_samples=SAMPLES, audio=False))
    else:
        print("fault matrix: the row without a SoundFont on the machine needs root (a mount namespace)")
    out.append(Row("audio driver dummy", env={"SDL_AUDIODRIVER": "dummy"}, audio=False))
    out.append(Row("audio driver unusable", env={"SDL_AUDIODRIVER": "nosuchdriver"},
                   messages=[(NO_OUTPUT_MSG, 1)], audio=False))
    out.append(Row("no display (DISPLAY unset)", no_display=True, messages=[(NO_DISPLAY_MSG, 1)]))
    out.append(Row("no display (no X server)", no_display=True, env={"DISPLAY": ":4093"},
                   messages=[(NO_DISPLAY_MSG, 1)]))
    return out


# -- watching the program ---------------------------------------------------------------------

def tap(s, name, hold=0.15):
    """Presses a key and releases it a moment later, as a hand does, where nothing shows
    that the program took the press: a press and its release taken in the same drain of the
    event queue have no effect, by design (elsewhere keys are held until their effect is
    seen: Session.press)."""
    s.key_down(name)
    time.sleep(hold)
    s.key_up(name)


def wait_idle(s, timeout=MELODY_TIMEOUT):
    return H.wait_state(s, True, timeout, 6)


def wait_busy(s, timeout=20):
    return H.wait_state(s, False, timeout, 2)


def press_until_busy(s, name, timeout=20):
    """Holds a key down until the loop is busy (a melody, the scale); gives whether it was."""
    try:
        return s.press(name, lambda: wait_busy(s, 0.5), timeout, "the loop busy after %s" % name)
    except H.E2EFailure:
        return False


# -- pictures -----------------------------------------------------------------------------------


class Screens:
    """What the window should show, from the row's own (possibly broken) picture files."""

    def __init__(self, source_dir, missing):
        def load(path):
            return None if path in missing else H.read_png(os.path.join(source_dir, path))
        self.background = load(BACKGROUND)
        self.buttons = [load(p) for p in STATE_BUTTONS]
        self.size = (self.background.shape[1], self.background.shape[0]) if self.background is not None else (640, 480)
        self._wholes = {}

    def button_region(self, shot):
        x, y = BUTTON_POS
        return shot[y:y + 88, x:x + 88, :3]

    def expected_region(self, state):
        """The button region of a state over the background, or None when unknown (no
        background: the screen under the button is never cleared)."""
        whole = self.whole(state)
        return None if whole is None else self.button_region(whole)

    def shows(self, shot, state, tolerance=10):
        want = self.expected_region(state)
        return want is not None and H.mean_diff(self.button_region(shot), want) < tolerance

    def whole(self, state):
        """The whole window in a state, or None without a background; composed once."""
        if self.background is None:
            return None
        if state not in self._wholes:
            base = self.background[..., :3]
            if self.buttons[state] is not None:
                base = H.composite(base, self.buttons[state], *BUTTON_POS)
            base.setflags(write=False)
            self._wholes[state] = base
        return self._wholes[state]


def shoot(s):
    """A screenshot of the window, remembered as the session's last one."""
    s.last_shot = s.screenshot()
    return s.last_shot


def panel_shown(shot):
    """The information panel's white back (alpha 250, under a light shadow at its top: 220
    to 230) covers the window's top-left corner."""
    band = shot[8:40, 10:490, :3].astype(np.float64)
    return band.mean() > 210 and band.std() < 25


# -- one row ---------------------------------------------------------------------------------------


class Result:
    def __init__(self, row):
        self.row = row
        self.messages = []
        self.worked = []
        self.failed = []     # keys that did not do their work
        self.problems = []   # every check that failed, in words
        self.status = None
        self.seconds = 0.0

    def ok(self):
        return not self.problems


# What names a missing file on stderr. The font's two messages name its one file.
PICTURE_NAMED = re.compile(r"\nImpossible de (?:charger|chnager le format de) '([^']*)' ")
SAMPLE_NAMED = re.compile(r"Impossible de lire le fichier (.*)\n")
FONT_NAMED = re.compile(r"\nImpossible de charger la police (numero [12])")
# The picture messages leave their line open, one after the other; the program ends it.
PICTURE_LINE = re.compile(r"(?:%s)+" % PICTURE_NAMED.pattern)


def files_named_twice(err):
    """Each file named more than once on stderr, with how often."""
    names = (PICTURE_NAMED.findall(err) + SAMPLE_NAMED.findall(err)
             + ["the font (%s)" % n for n in FONT_NAMED.findall(err)])
    return {name: names.count(name) for name in set(names) if names.count(name) > 1}


def check_messages(res, err):
    # A kind of message expected for many files gets one cell in the matrix.
    many = {"Impossible de lire le fichier": "samples", "\nImpossible de charger '": "pictures"}
    counts = {prefix: [] for prefix in many}
    for text, times in res.row.messages:
        n = err.count(text)
        prefix = next((p for p in many if text.startswith(p)), None)
        if prefix and sum(t.startswith(prefix) for t, _ in res.row.messages) > 1:
            counts[prefix].append(n)
        else:
            res.messages.append("%s x%d" % (text.strip().replace(SAMPLE_DIR + "/", ".../"), n))
        if n != times:
            res.problems.append("%r seen %d times, expected %d" % (text, n, times))
    for prefix, ns in counts.items():
        if ns:
            res.messages.append("%s <each of the %d %s> x%s"
                                % (prefix.strip(), len(ns), many[prefix], "/".join(map(str, sorted(set(ns))))))
    for name, n in sorted(files_named_twice(err).items()):
        res.problems.append("%s named %d times" % (name, n))
    for line in PICTURE_LINE.finditer(err):
        if err[line.end():line.end() + 1] != "\n":
            res.problems.append("the picture messages' line is not ended: %r" % err[line.start():line.end() + 40])
    for sign in CRASH_SIGNS:
        if sign in err:
            res.problems.append("stderr shows %r" % sign)
    # Nothing reported that the fault does not explain.
    for kind, needle in [("picture", "Impossible de charger '"), ("sample", "Impossible de lire le fichier"),
                         ("font", "Impossible de charger la police"), ("soundfont", "SoundFont"),
                         ("output", NO_OUTPUT_MSG), ("resource folder", "Resources: ")]:
        if needle in err and not any(needle in t for t, _ in res.row.messages):
            res.problems.append("unexpected %s message on stderr" % kind)


def onset_times(x):
    return [round(o / R.RATE, 3) for o in R.onsets(x)] if len(x) else []


def onset_count(x):
    return len(onset_times(x))


def sounding(notes, silent):
    """How many of the (sample path) notes can be heard."""
    return sum(1 for n in notes if n not in silent)


CH1_LINE = re.compile(r"\n(Do|Re|Mi|Fa|Sol|La|Si)([1-7]) duree\(millisecondes\):(\d+)")
CH4_LINE = re.compile(r"\n([1-7]) (\d+)")


def sample_of(name, octave):
    o = octave if octave in (3, 4, 5) else 4
    return "%s/octave%d/%s.mid" % (SAMPLE_DIR, o, name.lower())


def run_channel(res, s, screens, channel, log, keep_shot):
    """Chooses a channel, plays it and waits for the melody to end; checks what it did."""
    row = res.row
    out_before = len(s.stdout())
    rec_before = s.recording_frames()
    # The channel's key held until space, held until the melody starts, is taken.
    s.key_down(str(channel))
    try:
        started = press_until_busy(s, "space")
    finally:
        s.key_up(str(channel))
    ended = started and wait_idle(s)
    time.sleep(0.4)  # the driver writes the last buffers
    out = s.stdout()[out_before:]
    x = R.load(s.recording)[rec_before:] if row.audio else np.zeros(0)
    heard = onset_count(x)
    problems = []
    if not started:
        problems.append("channel %d: the melody did not start" % channel)
    elif not ended:
        problems.append("channel %d: the melody did not end within %d s" % (channel, MELODY_TIMEOUT))

    # What the generator printed, and how many of its notes can be heard.
    expected_low = 1
    printed = None
    if channel == 1:
        notes = CH1_LINE.findall(out)
        if not out.startswith(BANNER) or len(notes) != 20:
            problems.append("channel 1 printed %d note lines: %r" % (len(notes), out[:200]))
        printed = 20
        expected_low = sounding([sample_of(n, int(o)) for n, o, _ in notes], row.silent_samples)
    elif channel == 4:
        notes = CH4_LINE.findall(out)
        if len(notes) != 30:
            problems.append("channel 4 printed %d note lines" % len(notes))
        printed = 30
        # Degree 1 may sound Do3, Do4 or Do5: only the broken one is silent.
        expected_low = len(notes) - (sum(1 for d, _ in notes if d == "1") if row.silent_samples else 0)
    elif channel == 5:
        if BANNER not in out or "cursmelodie" not in out:
            problems.append("channel 5 printed no positions: %r" % out[:200])
    elif channel == 2:
        if out.strip():
            problems.append("channel 2 printed %r" % out[:200])
    if row.audio:
        if printed is not None:
            # The onset finder misses some attacks of fast passages and may split a
            # long decay: the melody is heard when a good share of its sounding notes
            # are found, and not many more than were played.
            if not (max(1, 0.3 * expected_low) <= heard <= 1.3 * printed + 3):
                problems.append("channel %d: %d onsets heard, %d of %d notes can sound"
                                % (channel, heard, expected_low, printed))
        elif heard < 3:
            problems.append("channel %d: only %d onsets heard" % (channel, heard))
    elif len(x) and np.abs(x).max() > 1e-3:
        problems.append("channel %d: sound although no sample can play" % channel)

    shot = shoot(s)
    keep_shot("after-channel%d" % channel)
    if screens.expected_region(1) is not None and not screens.shows(shot, 1):
        problems.append("channel %d: the window does not show the chosen-channel button afterwards" % channel)
    log("channel %d: %s, %d onsets, %d bytes printed%s" % (channel, "ended" if ended else "NOT ENDED", heard,
                                                            len(out), "; " + "; ".join(problems) if problems else ""))
    return problems


def run_scale(res, s, log):
    row = res.row
    rec_before = s.recording_frames()
    started = press_until_busy(s, "0")
    ended = started and wait_idle(s)
    time.sleep(0.4)
    problems = []
    if not ended:
        problems.append("scale: %s" % ("did not start" if not started else "did not end"))
    x = R.load(s.recording)[rec_before:] if row.audio else np.zeros(0)
    found = R.onsets(x) if len(x) else []
    heard = len(found)
    # The notes heard, in order, a note found twice in a row counted once (a broken
    # sample leaves the previous note sounding through its slot).
    pitches = [R.pitch_at(x, a, b) for a, b in zip(found, found[1:] + [None])]
    melody = [p for k, p in enumerate(pitches) if k == 0 or p != pitches[k - 1]]
    want = [R.midi_note(d + 1, o) for o in (3, 4, 5) for d in range(7)
            if "%s/octave%d/%s.mid" % (SAMPLE_DIR, o, DEGREES[d]) not in row.silent_samples]
    if row.audio and melody != want:
        problems.append("scale: heard %s, expected %s" % (" ".join(R.note_name(p) for p in melody),
                                                          " ".join(R.note_name(p) for p in want)))
    if not row.audio and len(x) and np.abs(x).max() > 1e-3:
        problems.append("scale: sound although no sample can play")
    log("scale: %d onsets, %d notes%s" % (heard, len(melody), "; " + "; ".join(problems) if problems else ""))
    return problems


def run_panel(res, s, screens, log, keep_shot):
    problems = []
    try:
        s.press("a", lambda: panel_shown(shoot(s)), 20, what="the information panel")
        keep_shot("panel")
    except H.E2EFailure as e:
        problems.append("panel: %s" % e)
    # The panel's wait is the program's only wait for a key: any key ends it.
    if screens.background is not None:
        try:
            s.press("b", lambda: not panel_shown(shoot(s)), 20, what="the panel to go")
        except H.E2EFailure as e:
            problems.append("panel: %s" % e)
    else:  # nothing draws over the panel: nothing shows that it went
        tap(s, "b")
    if not wait_idle(s, 20):
        problems.append("panel: the loop did not come back")
    shoot(s)
    keep_shot("after-panel")
    log("panel: %s" % ("; ".join(problems) or "shown and closed"))
    return problems


LIVE_SESSIONS = set()


def run_row(row, args, log_lock):
    res = Result(row)
    t0 = time.monotonic()
    lines = []

    def log(text):
        lines.append(text)

    work = tempfile.mkdtemp(prefix="tonarelle-fault-")
    cleanup_dirs = [work]
    try:
        if row.resources:
            shutil.copytree(os.path.join(args.source_dir, row.resources), os.path.join(work, row.resources))
        if row.fault:
            row.fault(work)
        program = args.program
        if row.program_alone:
            # Beside the working directory, not in it: bin/ holds nothing but the program,
            # and no share/ lies around it.
            alone = tempfile.mkdtemp(prefix="tonarelle-alone-")
            cleanup_dirs.append(alone)
            program = os.path.join(alone, "bin", os.path.basename(args.program))
            os.makedirs(os.path.dirname(program))
            shutil.copy2(args.program, program)
        if row.hide_system_soundfonts:
            # The same process all along (each command execs the next): /proc/PID is the program's.
            program = os.path.join(work, "without-soundfonts.sh")
            with open(program, "w") as f:
                f.write("#!/bin/sh\nexec unshare --mount --propagation private sh -c "
                        "'mount -t tmpfs tmpfs %s && exec \"$0\"' '%s'\n"
                        % (SYSTEM_SOUNDFONTS, os.path.abspath(args.program)))
            os.chmod(program, 0o755)
        session = H.Session(program, work, wm_close=args.wm_close, with_display=not row.no_display,
                            extra_env=row.env)
        LIVE_SESSIONS.add(session)
        with session as s:
            if row.no_display:
                try:
                    res.status = s.wait_exit(30)
                except H.E2EFailure as e:
                    res.problems.append(str(e))
                err = s.stderr()
                check_messages(res, err)
                if res.status != 1:
                    res.problems.append("status %s without a display (1 expected)" % res.status)
                res.worked.append("-")
                return res
            shots = os.path.join(args.keep, re.sub(r"[^A-Za-z0-9]+", "_", row.name)) if args.keep else None
            drive(res, s, row, work, log, shots)
            err = s.stderr()
            check_messages(res, err)
            if args.keep:
                dest = os.path.join(args.keep, re.sub(r"[^A-Za-z0-9]+", "_", row.name))
                os.makedirs(dest, exist_ok=True)
                for f in ("stdout.txt", "stderr.txt"):
                    shutil.copy(os.path.join(s.tmp, f), dest)
    except Exception as e:  # noqa: BLE001 - a row's failure is reported in the matrix
        res.problems.append("%s: %s" % (type(e).__name__, e))
        if not isinstance(e, H.E2EFailure):
            lines.append(traceback.format_exc())
    finally:
        LIVE_SESSIONS.discard(session) if "session" in locals() else None
        for folder in cleanup_dirs:
            shutil.rmtree(folder, ignore_errors=True)
        res.seconds = time.monotonic() - t0
        with log_lock:
            print("[%s] %.0f s, %s" % (row.name, res.seconds, "ok" if res.ok() else "FAILED"), flush=True)
            for line in lines:
                print("    " + line, flush=True)
            for p in res.problems:
                print("    problem: " + p, flush=True)
    return res


def drive(res, s, row, work, log, shots=None):
    def keep_shot(name):
        if shots:
            os.makedirs(shots, exist_ok=True)
            H.save_png(s.last_shot, os.path.join(shots, name + ".png"))

    screens = Screens(work, row.missing_pictures)
    s.find_window(timeout=START_TIMEOUT)
    s.wait_geometry(screens.size, timeout=START_TIMEOUT)
    H.check(wait_idle(s, START_TIMEOUT), "the program did not settle after start-up")
    s.focus()
    # The first frame: the background and the no-channel button, where they loaded.
    shot = shoot(s)
    keep_shot("start")
    want = screens.whole(0)
    if want is not None:
        diff = H.mean_diff(shot, want)
        if diff >= 6:
            res.problems.append("start: the window differs from the expected screen by %.1f" % diff)
    elif screens.buttons[0] is not None:
        # Without a background the button is drawn on the new window's black.
        black = np.zeros((screens.size[1], screens.size[0], 3))
        want = screens.button_region(H.composite(black, screens.buttons[0], *BUTTON_POS))
        diff = H.mean_diff(screens.button_region(shot), want)
        if diff >= 10:
            res.problems.append("start: the button on the black window differs by %.1f" % diff)

    steps = {"1": lambda: run_channel(res, s, screens, 1, log, keep_shot),
             "2": lambda: run_channel(res, s, screens, 2, log, keep_shot),
             "4": lambda: run_channel(res, s, screens, 4, log, keep_shot),
             "5": lambda: run_channel(res, s, screens, 5, log, keep_shot),
             "0": lambda: run_scale(res, s, log),
             "a": lambda: run_panel(res, s, screens, log, keep_shot)}
    for name in row.keys:
        problems = steps[name]()
        (res.failed if problems else res.worked).append(name)
        res.problems.extend(problems)

    s.close_request()
    res.status = s.wait_exit(20)
    if res.status != 0:
        res.problems.append("status %s after the close request" % res.status)


# -- the matrix ---------------------------------------------------------------------------------


def print_matrix(results):
    header = ("Fault", "Messages seen on stderr", "Keys that worked", "Exit")
    table = []
    for r in results:
        msgs = ", ".join(r.messages) or "none"
        keys = " ".join(r.worked) or "none"
        if r.failed:
            keys += " (failed: %s)" % " ".join(r.failed)
        table.append((r.row.name + ("" if r.ok() else " [FAILED]"), msgs, keys, str(r.status)))
    widths = [max(len(h), max(len(t[i]) for t in table)) for i, h in enumerate(header)]

    def line(cells):
        return "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for t in table:
        print(line(t))


def main():
    parser = argparse.ArgumentParser()
    H.add_program_arguments(parser)
    parser.add_argument("--jobs", type=int, default=12)
    parser.add_argument("--only", nargs="*", help="run only the rows whose name contains one of these")
    parser.add_argument("--keep", help="keep each row's stdout and stderr in this folder")
    parser.add_argument("--timeout", type=int, default=840, help="seconds before the whole matrix gives up")
    args = parser.parse_args()

    selected = [r for r in rows() if not args.only or any(o in r.name for o in args.only)]
    # The longest sessions first, so that the short ones fill the slots they leave; the
    # matrix is printed in the rows' own order.
    order = sorted(range(len(selected)), key=lambda i: -len(selected[i].keys))
    lock = threading.Lock()
    t0 = time.monotonic()

    def give_up(*_):
        print("FAIL: the fault matrix took longer than %d s" % args.timeout, flush=True)
        for session in list(LIVE_SESSIONS):
            session.close()
        os._exit(1)
    signal.signal(signal.SIGALRM, give_up)
    signal.alarm(args.timeout)

    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = {i: pool.submit(run_row, selected[i], args, lock) for i in order}
        results = [futures[i].result() for i in range(len(selected))]
    signal.alarm(0)
    print()
    print_matrix(results)
    failed = [r for r in results if not r.ok()]
    print("\n%d rows, %d failed, %.0f s" % (len(results), len(failed), time.monotonic() - t0))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
