#!/usr/bin/python3
"""End-to-end tests: the real program in Xvfb, driven by keys, looked at and listened to.

    e2e_test.py --program BUILD/tonarelle --wm-close BUILD/tests/program/wm_close --source-dir SRC TEST
    e2e_test.py ... --shots DIR TEST      (also keeps the test's screenshots in DIR)
    E2E_KEEP=1 e2e_test.py ... TEST       (keeps output, recording, clock log and trace; see harness.py)

Each TEST is one function below (test_<name>); CTest runs each as a test of its own (label
e2e). A test prints PASS or FAIL with the reason, and a few figures of what it heard.
"""

import collections
import concurrent.futures
import copy
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness as H  # noqa: E402
import recording as R  # noqa: E402
import sound_server as S  # noqa: E402
from harness import check  # noqa: E402

BANNER = "===Tonarelle===     version de Test"
BUTTON_POS = (50, 100)
BUTTON_FILES = ["Bouton.png", "Bouton_pause.png", "Bouton_play.png"]
NO_CHANNEL, PAUSED, PLAYING = 0, 1, 2
STATE_NAMES = ["no channel", "paused", "playing"]
NOTE_NAMES = {name: k + 1 for k, name in enumerate(R.DEGREE_NAMES)}

# Timing is read from the audio engine's trace (harness.AudioTrace), exactly: when each note
# was asked for, and where it was placed in the output. A note is held for its duration:
# the next one is asked for that long after it, not less (the generators count whole
# milliseconds) and not more than a sleep that ends late on a busy machine.
HOLD_EARLY_MS = 1.5
HOLD_LATE_MS = 50
# The engine places a note as far after the one before as it was asked for, give or take
# a few ms and the pace of the disk driver, which takes its frames a few per cent faster or
# slower than 44.1 kHz. The time the device fell behind its buffers between two notes is
# allowed on top (AudioTrace.fell_behind: the engine's model of the device's clock follows
# it, and the starts with it; a buffer need not stand still for it, a few a few ms late each
# add up), to the hold too (the machine stalled).
PLACEMENT_TOLERANCE_MS = 15
PACE_TOLERANCE = 0.05
# From a start's call to the moment the device took its first frame: the engine's latency,
# give or take the drift of its model of the device's clock, and later by as much as the
# device fell behind since the melody's first note (a melody keeps its spacing where the
# device stood still: the notes after a stall come that much later).
START_LATENCY_MS = (-30, 100)
# Where a note's attack is found in the recording, from the frame where it was placed: the
# piano's attack builds up over a few tens of milliseconds.
ATTACK_WINDOW_MS = (-30, 100)
# A note must sound this long, until the next start, for its attack and pitch to be told
# apart from the next note's; the shortest note of a melody lasts 62 ms.
SHORTEST_HEARD_MS = 40
MELODY_TIMEOUT = 60  # a melody, with its pianos loaded, ends well within this (seconds)
KEY_EFFECT_TIMEOUT = 10  # a key held down is acted on within this, on a busy machine too
# A quick tap, as a fast typist's: the loop as first written, which polls without pause,
# never takes such a key's press and release in one drain.
QUICK_TAP_MS = 30


class Pictures:
    """What the window should show, composed from the program's own picture files."""

    def __init__(self, source_dir):
        img = os.path.join(source_dir, "rsrc", "img")
        self.background = H.read_png(os.path.join(img, "Background.png"))[..., :3]
        self.buttons = [H.read_png(os.path.join(img, "gui", f)) for f in BUTTON_FILES]
        self._screens = {}  # composed once: tests compare every screenshot they poll

    def size(self):
        return self.background.shape[1], self.background.shape[0]

    def screen(self, state):
        """The whole window with the button of a state on the background."""
        if state not in self._screens:
            self._screens[state] = H.composite(self.background, self.buttons[state], *BUTTON_POS)
            self._screens[state].setflags(write=False)
        return self._screens[state]

    def button_region(self, picture):
        x, y = BUTTON_POS
        h, w = self.buttons[0].shape[:2]
        return picture[y:y + h, x:x + w]

    def button_state(self, shot):
        """(state whose button the screenshot shows, difference to it, all differences)."""
        region = self.button_region(shot)
        diffs = [H.mean_diff(region, self.button_region(self.screen(s))) for s in range(3)]
        best = int(np.argmin(diffs))
        return best, diffs[best], diffs


class Context:
    def __init__(self, args):
        self.args = args
        self.pictures = Pictures(args.source_dir)
        self.shot_count = 0

    def session(self, **kw):
        return H.Session(self.args.program, self.args.source_dir, wm_close=self.args.wm_close,
                         work_dir=self.args.work_dir, **kw)

    def sound_server(self, kind="pipewire"):
        """A sound server of the test's own (see sound_server.py), in the system's temporary
        folder: its sockets' paths must stay short."""
        check(S.available(kind), "%s is not installed (bash scripts/setup.sh --tests installs it)" % kind)
        return S.SoundServer(kind)

    def shot(self, s, name):
        """A screenshot, kept under --shots when given."""
        path = None
        if self.args.shots:
            os.makedirs(self.args.shots, exist_ok=True)
            self.shot_count += 1
            path = os.path.join(self.args.shots, "%s-%02d-%s.png" % (self.args.test, self.shot_count, name))
        return s.screenshot(path)

    def start(self, s):
        """Waits for the window at the background's size, showing its first frame."""
        s.find_window()
        s.wait_geometry(self.pictures.size())
        self.wait_button(s, NO_CHANNEL, 10)

    def settle(self, s):
        """Waits until the program's start-up is over (its main thread idle), then gives the
        window the focus again: beside other sessions a program starts slowly, and a key
        sent before SDL had applied the focus was lost."""
        check(H.wait_state(s, True, 30, 6), "the program did not settle after start-up")
        s.focus()

    def play_channel(self, s, key):
        """Chooses a channel with its key and plays it with space, each key held until its
        effect is seen on the button (chosen, then playing)."""
        self.wait_button(s, PAUSED, KEY_EFFECT_TIMEOUT, holding=key)
        self.wait_button(s, PLAYING, KEY_EFFECT_TIMEOUT, holding="space")

    def wait_button(self, s, state, timeout, holding=None):
        """Waits until the button of a state is on screen, holding down the key named by
        holding meanwhile (Session.press); gives that screenshot."""
        seen = []

        def shows():
            shot = s.screenshot()
            got, diff, _ = self.pictures.button_state(shot)
            seen.append((STATE_NAMES[got], round(diff, 1)))
            return shot if got == state and diff < 12 else None
        what = "the %s button" % STATE_NAMES[state]
        try:
            if holding:
                return s.press(holding, shows, timeout, what)
            return H.wait_for(shows, timeout, interval=0.1, what=what)
        except H.E2EFailure as e:
            raise H.E2EFailure("%s; last seen: %s" % (e, seen[-3:]))

    def close_and_read(self, s):
        """Closes the window as a window manager does; the program must end with status 0.
        Gives its standard output, complete (the last line is flushed at exit)."""
        s.close_request()
        status = s.wait_exit(10)
        check(status == 0, "status %s after the close request; stderr:\n%s" % (status, s.stderr()[-2000:]))
        return s.stdout()


# -- parsing the program's output -------------------------------------------------------------

CHANNEL1_LINE = r"\n(Do|Re|Mi|Fa|Sol|La|Si)([1-7]) duree\(millisecondes\):(\d+)"


def parse_channel1(out):
    """The 20 (degree, octave, duration) of channel 1's output; checks its exact form."""
    m = re.fullmatch(re.escape(BANNER) + r"\n((?:%s){20})" % CHANNEL1_LINE, out)
    check(m, "channel 1's output is not the banner, an empty line and 20 note lines:\n%r" % out)
    notes = [(NOTE_NAMES[n], int(o), int(d)) for n, o, d in re.findall(CHANNEL1_LINE, m.group(1))]
    check(notes[0][2] == 125, "the first note lasts %d, not 125" % notes[0][2])
    check(all(d in (125, 250, 62) for _, _, d in notes), "durations not among 125, 250, 62: %s" % notes)
    return notes


def parse_channel4(out):
    """The 30 (degree, duration) of two channel 4 phrases; checks the chord rules."""
    m = re.fullmatch(r"((?:\n[1-7] \d+){30})", out)
    check(m, "channel 4's output is not 30 lines of degree and duration:\n%r" % out)
    notes = [(int(a), int(b)) for a, b in re.findall(r"\n([1-7]) (\d+)", out)]
    chords = [{1, 3, 5}, {5, 7, 2}, {4, 6, 1}]
    for k, (degree, duration) in enumerate(notes):
        chord = chords[(k % 15) // 5]
        check(degree in chord, "note %d has degree %d, not in its chord %s" % (k + 1, degree, sorted(chord)))
        check(duration in (125, 250, 500), "note %d lasts %d" % (k + 1, duration))
    return notes


# -- listening --------------------------------------------------------------------------------


def sounded_since(s, start):
    """Whether the recording holds sound after its frame `start` (it may not reach it yet)."""
    x = R.load(s.recording)[start:]
    return len(x) > 0 and np.abs(x).max() > 0.01


def load_recording(s, settle=0.5):
    """The recording once the driver has written the end of the music."""
    time.sleep(settle)
    return R.load(s.recording)


def check_timing(trace, starts, durations, label, holds, early_ms=HOLD_EARLY_MS):
    """The notes' timing in the audio trace (durations[k] is note k's in ms, None when
    unknown): each note held for its duration (the next asked for no more than early_ms
    sooner), each placed in the output as far after the one before as it was asked for, and
    taken by the device a steady latency after it was asked for. Every spacing is measured:
    `holds` of them against a duration."""
    check(len(starts) == len(durations), "%s: the audio trace holds %d starts for %d notes"
          % (label, len(starts), len(durations)))
    held, placed, stalled = [], [], []
    for k in range(1, len(starts)):
        called = (starts[k].call - starts[k - 1].call) * 1000.0
        spacing = (starts[k].frame - starts[k - 1].frame) * 1000.0 / trace.rate
        stall = trace.fell_behind(starts[k - 1].frame, starts[k].frame) * 1000.0
        what = ("%s: note %d is asked for %.1f ms after note %d and placed %.1f ms after it (the device fell "
                "behind %.1f ms meanwhile)" % (label, k + 1, called, k, spacing, stall))
        duration = durations[k - 1]
        if duration is not None:
            check(duration - early_ms <= called <= duration + HOLD_LATE_MS + stall,
                  "%s: note %d is held %.1f times its %d ms" % (what, k, called / duration, duration))
            held.append(called - duration)
        check(abs(spacing - called) <= PLACEMENT_TOLERANCE_MS + PACE_TOLERANCE * called + stall, what)
        placed.append(spacing - called)
        if stall >= trace.STALL * 1000:
            stalled.append(k)
    latencies = []
    for k, s in enumerate(starts):
        latency = trace.start_latency(s) * 1000.0
        stall = trace.fell_behind(starts[0].frame, s.frame) * 1000.0
        lo, hi = START_LATENCY_MS
        check(lo <= latency <= hi + stall, "%s: note %d is taken by the device %.1f ms after it was asked for, not "
              "%d to %d ms (the engine's latency is %.1f ms; the device fell behind %.1f ms since the first note)"
              % (label, k + 1, latency, lo, hi, trace.latency * 1000, stall))
        latencies.append(latency)
    check(len(held) == holds and len(placed) == len(starts) - 1, "%s: %d holds and %d placements measured, not "
          "%d and %d" % (label, len(held), len(placed), holds, len(starts) - 1))
    figures = []
    if held:
        figures.append("%d notes held %+.1f to %+.1f ms off their durations" % (len(held), min(held), max(held)))
    if placed:
        figures.append("%d placed %+.1f to %+.1f ms off the spacing of their calls" % (len(placed), min(placed),
                                                                                     max(placed)))
    figures.append("start latency %.1f to %.1f ms (engine %.1f ms)" % (min(latencies), max(latencies),
                                                                     trace.latency * 1000))
    figures.append("the device took %.0f frames a second" % trace.pace())
    if stalled:
        figures.append("the device stood still next to notes %s" % stalled)
    print("%s, audio trace: %s" % (label, "; ".join(figures)))


def attacks_apart(x, frames, threshold_db=20.0):
    """Clear attacks outside the attack window of every placed frame."""
    return R.extra_onsets(x, frames, [w / 1000.0 for w in ATTACK_WINDOW_MS], threshold_db)


def cut_by_stalls(trace, starts):
    """Indices of the notes that sounded less than SHORTEST_HEARD_MS, from where they were
    placed to the next start, because the device stood still in between: starts due during
    a stall all go where the device resumes, so some are replaced before they are heard."""
    return [k for k, (a, b) in enumerate(zip(starts, starts[1:]))
            if (b.frame - a.frame) * 1000.0 / trace.rate < SHORTEST_HEARD_MS
            and trace.fell_behind(a.frame, b.frame) >= trace.STALL]


def check_melody(x, notes, label, trace, start=0):
    """The recording from `start` holds the melody (one (MIDI note, duration ms) per start of
    the audio trace): each note sounding its pitch, in order, each where the trace placed it,
    with no other clear attack between. The onsets are matched to the spacing of the placed
    frames, exactly; check_timing judges that spacing against the durations. A note that a
    stall of the device cut too short to be heard is not looked for. Gives the onsets, None
    for such a note."""
    starts = trace.starts
    check(len(starts) == len(notes), "%s: the audio trace holds %d starts for the %d notes played"
          % (label, len(starts), len(notes)))
    cut = cut_by_stalls(trace, starts)
    kept = [k for k in range(len(notes)) if k not in cut]
    ms = [(starts[k].frame - starts[0].frame) * 1000.0 / trace.rate for k in range(len(starts))]
    melody = []
    for here, after in zip(kept, kept[1:] + [None]):
        if after is None:
            melody.append((notes[here][0], notes[here][1]))  # the last note: its own duration
        else:
            # It sounds until the next start; the next note looked for may come after a cut one.
            melody.append((notes[here][0], sorted({ms[here + 1] - ms[here], ms[after] - ms[here]})))
    found = R.follow_melody(x, melody, start)
    names = " ".join(R.note_name(m) if isinstance(m, int) else "?" for m, _ in melody)
    heard = ["%.3f" % ((start + i) / R.RATE) for i, _ in R.onset_candidates(x[start:], 20.0)]
    if found is None:
        # Say how far the melody can be followed: the longest matching beginning.
        lo, hi, last = 0, len(melody) - 1, None
        while lo < hi:
            mid = (lo + hi + 1) // 2
            part = R.follow_melody(x, melody[:mid], start)
            if part is None:
                hi = mid - 1
            else:
                lo, last = mid, part
        where = "after %.3f s" % (last[-1] / R.RATE) if last else ""
        raise H.E2EFailure("%s: the recording does not hold the %d notes %s in order: the first %d "
                           "are heard, note %d is not found %s (clear attacks at %s s)"
                           % (label, len(melody), names, lo, kept[lo] + 1, where, heard))
    lo, hi = ATTACK_WINDOW_MS
    offsets = [(f - starts[k].frame) * 1000.0 / R.RATE for f, k in zip(found, kept)]
    misplaced = [k + 1 for k, o in zip(kept, offsets) if not lo <= o <= hi]
    check(not misplaced, "%s: notes %s are heard away from where the audio trace placed them (%s ms)"
          % (label, misplaced, ["%.0f" % o for o in offsets]))
    extra = attacks_apart(x, [st.frame for st in starts])
    check(not extra, "%s: attacks of no note at %s s" % (label, ["%.3f" % (o / R.RATE) for o in extra]))
    figures = "%d notes heard, %.0f to %.0f ms after where they were placed" % (len(found), min(offsets),
                                                                              max(offsets))
    if cut:
        figures += "; notes %s not looked for: the device stood still, they sounded %s ms" % (
            [k + 1 for k in cut], ["%.0f" % (ms[k + 1] - ms[k]) for k in cut])
    print("%s: %s" % (label, figures))
    onsets = dict(zip(kept, found))
    return [onsets.get(k) for k in range(len(notes))]


# -- the information panel ------------------------------------------------------------------

# The panel drawn by the program at x 0, y 0, 500 x 500: its white background (498 x 498)
# starts at (2, 2), its grey band at (4, 144), 494 x 249; the text from y 168, drawn while it
# ends above y 391; the two 32 x 32 button pieces at (83, 415) and (415, 415).
BAND = (4, 144, 494, 249)
TEXT_TOP, TEXT_LIMIT = 168, 391
PANEL_BUTTONS = [((83, 415), (155, 155, 0)), ((415, 415), (155, 0, 0))]


def dark(region, level=200):
    """Mask of the pixels whose channels add up to less than level (text, frame)."""
    return region.astype(int).sum(axis=2) < level


def text_lines(shot, right=390):
    """(top, bottom) rows of the runs of dark (text) rows in the grey band, left of the page
    indicator."""
    x, y, w, h = BAND
    rows = dark(shot[y:y + h, x:right]).sum(axis=1) > 0
    runs, top = [], None
    for k, on in enumerate(rows):
        if on and top is None:
            top = k
        if not on and top is not None:
            runs.append((y + top, y + k - 1))
            top = None
    if top is not None:
        runs.append((y + top, y + h - 1))
    return runs


def panel_shown(shot):
    """Whether the panel is on screen: its black left border and its white back under the
    band (the background has neither; a window not drawn yet is black all over)."""
    return dark(shot[0:500, 0:2], 120).mean() > 0.95 and shot[400:495, 10:70].min(axis=2).mean() > 225


def check_panel(shot):
    """The panel of the program is on screen: frame, white background, grey band with its
    shadows, the two buttons, the page indicator, and text only between y 168 and 391."""
    px = shot.astype(int)
    frame = [px[0:500, 0:2], px[0:2, 0:500], px[0:500, 500:502], px[500:502, 0:500]]
    check(all(dark(f, 120).mean() > 0.95 for f in frame), "no black frame around (0, 0, 500, 500)")
    check(px[400:495, 10:70].min() > 225, "no white background below the band")
    x, y, w, h = BAND
    check(px[y - 1, 300:380].min() > 200, "the row above the band (y 143) is not white")
    check(abs(px[y + 100:y + 180, 400:480] - 210).max() <= 14, "the middle of the band is not grey (210)")
    check(px[y, 300:380].max() < 170, "no shadow on the band's first row (y 144)")
    check(px[y + h - 1, 300:380].max() < 170, "no shadow on the band's last row (y 392)")
    check(px[y + h + 1, 300:380].min() > 225, "the row under the band (y 394) is not white")
    for (bx, by), colour in PANEL_BUTTONS:
        square = px[by + 2:by + 14, bx + 2:bx + 14]
        check(np.abs(square - np.array(colour)).max() <= 12, "no %s square at (%d, %d): %s"
              % (colour, bx, by, square[0, 0]))
        check(dark(shot[by + 18:by + 30, bx + 18:bx + 30], 120).all(), "the button at (%d, %d) is not dark" % (bx, by))
    cyan = (px[y:y + 60, 380:498, 0] < 100) & (px[y:y + 60, 380:498, 1] > 180) & (px[y:y + 60, 380:498, 2] > 180)
    check(cyan.sum() > 40, "no cyan page indicator at the band's top right")
    lines = text_lines(shot)
    check(lines, "no text in the band")
    check(lines[0][0] >= TEXT_TOP and lines[-1][1] <= TEXT_LIMIT,
          "text rows %s outside y %d..%d" % (lines, TEXT_TOP, TEXT_LIMIT))
    title = dark(shot[40:130, 60:440]).sum()
    check(title > 300, "no title above the band")
    return lines


def check_main_screen(ctx, shot, state):
    diff = H.mean_diff(shot, ctx.pictures.screen(state))
    check(diff < 4, "the window is not background + %s button (difference %.1f)" % (STATE_NAMES[state], diff))


# -- the tests ----------------------------------------------------------------------------------


def test_window(ctx):
    """The window takes the background's size and shows it with the no-channel button;
    a close request ends the program with status 0."""
    with ctx.session() as s:
        ctx.start(s)
        w, h = s.geometry()
        check((w, h) == ctx.pictures.size(), "window %dx%d, background %dx%d" % ((w, h) + ctx.pictures.size()))
        shot = ctx.shot(s, "main")
        diff = H.mean_diff(shot, ctx.pictures.screen(NO_CHANNEL))
        check(diff < 4, "the window differs from background + no-channel button by %.1f per channel" % diff)
        out = ctx.close_and_read(s)
        check(out == "", "unexpected output: %r" % out)


def test_no_display(ctx):
    """Without a display (and no video driver named) the program ends with status 1."""
    with ctx.session(with_display=False) as s:
        status = s.wait_exit(20)
        err = s.stderr()
        check(status == 1, "status %s without a display; stderr:\n%s" % (status, err))
        check("Unable to init SDL: " in err, "no 'Unable to init SDL: ' on stderr:\n%s" % err)


def test_channel1(ctx):
    """1 then space: the play picture during the melody, the pause picture after it;
    the banner and 20 notes on standard output, and the 20 notes in the recording, each
    placed its duration after the one before."""
    with ctx.session(trace=True) as s:
        ctx.start(s)
        ctx.play_channel(s, "1")
        ctx.shot(s, "playing")
        s.wait_stdout(re.escape(BANNER), 20, what="the banner")
        ctx.wait_button(s, PAUSED, MELODY_TIMEOUT)
        ctx.shot(s, "ended")
        x = load_recording(s)
        notes = parse_channel1(ctx.close_and_read(s))
        trace = s.audio_trace()
    check_channel1(x, trace, notes, "channel 1")


def check_channel1(x, trace, notes, label):
    """Channel 1's 20 notes in the recording and in the audio trace: 19 spacings."""
    check_melody(x, [(R.sounding_midi(d, o), t) for d, o, t in notes], label, trace)
    check_timing(trace, trace.starts, [t for _, _, t in notes], label, holds=19)


def test_space_before_channel(ctx):
    """Space with no channel plays nothing; the first number key then starts the melody
    without another space: its 20 notes are heard, in order."""
    with ctx.session(trace=True) as s:
        ctx.start(s)
        s.key_down("space")  # held: a press is taken however late the program looks
        time.sleep(1.5)
        check(s.stdout() == "", "output after space alone: %r" % s.stdout())
        got, diff, _ = ctx.pictures.button_state(ctx.shot(s, "space-alone"))
        check(got == NO_CHANNEL, "space alone shows the %s button" % STATE_NAMES[got])
        x = R.load(s.recording)
        check(len(x) > R.RATE and np.abs(x).max() < 1e-3, "sound after space alone")
        s.press("1", lambda: BANNER in s.stdout(), 20, what="the melody started by 1 alone")
        s.key_up("space")
        ctx.wait_button(s, PAUSED, MELODY_TIMEOUT)
        x = load_recording(s)
        notes = parse_channel1(ctx.close_and_read(s))
        trace = s.audio_trace()
    # What is heard, not its timing: this test runs beside others, and e2e_channel1 (alone)
    # times the same melody.
    check_melody(x, [(R.sounding_midi(d, o), t) for d, o, t in notes], "channel 1 after space", trace)


def test_scale(ctx):
    """0 plays the piano's 21 notes, Do3 to Si5, 300 ms apart, all about as loud: within
    3 dB of each other over their attack and first 200 ms."""
    with ctx.session(trace=True) as s:
        ctx.start(s)
        start = s.recording_frames()
        s.press("0", lambda: sounded_since(s, start), KEY_EFFECT_TIMEOUT,
                what="the scale's first note")
        scale = [R.midi_note(d, o) for o in (3, 4, 5) for d in range(1, 8)]

        def heard_all():
            x = R.load(s.recording)
            found = R.onsets(x[start:])
            # done when the last note (Si5) has sounded for a while
            return x if found and len(x) - start - found[-1] > 0.6 * R.RATE and \
                R.sounds_like(x, start + found[-1], None, scale[-1]) else None
        x = H.wait_for(heard_all, MELODY_TIMEOUT, interval=0.5, what="the scale's last note")
        stereo = R.load_stereo(s.recording)
        check(s.stdout() == "", "the scale wrote %r" % s.stdout())
        ctx.close_and_read(s)
        trace = s.audio_trace()
    found = check_melody(x, [(m, 300) for m in scale], "test scale", trace, start)
    check_timing(trace, trace.starts, [300] * len(scale), "test scale", holds=20)
    heard = [(m, R.loudness_db(stereo, i)) for m, i in zip(scale, found) if i is not None]
    loudness = [db for _, db in heard]
    levels = " ".join("%s %.1f" % (R.note_name(m), db) for m, db in heard)
    spread = max(loudness) - min(loudness)
    check(spread <= 3.0, "test scale: the notes' loudness spreads over %.1f dB (dBFS: %s)" % (spread, levels))
    print("test scale: loudness within %.1f dB (%.1f to %.1f dBFS)" % (spread, min(loudness), max(loudness)))


def test_close_request_exits(ctx):
    """A close request right after start-up ends the program with status 0 at once."""
    with ctx.session() as s:
        s.find_window()
        time.sleep(0.3)
        ctx.close_and_read(s)



def test_panel(ctx):
    """a shows the information panel with its five lines; a key press closes it, and is used
    up by it (a number key does not choose a channel); the next frame shows background and
    button again."""
    with ctx.session() as s:
        ctx.start(s)
        s.press("a", lambda: panel_shown(s.screenshot()), KEY_EFFECT_TIMEOUT, what="the panel")
        time.sleep(0.3)
        lines = check_panel(ctx.shot(s, "panel"))
        check(len(lines) == 5, "the panel shows %d lines of text, not 5: rows %s" % (len(lines), lines))
        check(lines[0][0] <= TEXT_TOP + 12, "the first line starts at y %d, not near %d" % (lines[0][0], TEXT_TOP))
        s.press("1", lambda: H.mean_diff(s.screenshot(), ctx.pictures.screen(NO_CHANNEL)) < 4,
                KEY_EFFECT_TIMEOUT, what="background and no-channel button after the panel")
        time.sleep(0.5)
        check_main_screen(ctx, ctx.shot(s, "after-panel"), NO_CHANNEL)
        out = ctx.close_and_read(s)
        check(out == "", "unexpected output: %r" % out)


def tap_until(s, name, hold_ms, taken, what, tries=5):
    """Taps a key, its release hold_ms after its press (key_sender: both at known times),
    until taken() is seen within 3 s. A tap is lost, as the event queue's reader is meant to
    lose it, when the program takes its press and release in one drain: when the kernel's
    record shows that the machine held the program or the X server back for half the tap or
    more meanwhile (Session.waited_for_processor), the tap is sent again; any other lost
    tap fails. Gives the number of taps the machine made lose."""
    keys = s.key_sender(s.key_sender_tool, name)
    try:
        for lost in range(tries):
            waited = s.waited_for_processor()
            keys.send("press")
            time.sleep(hold_ms / 1000.0)
            keys.send("release")
            H.wait_for(s.sleeping, 3, interval=0.002, what="the program and the X server to sleep after a tap")
            held_ms = (s.waited_for_processor() - waited) * 1000
            try:
                H.wait_for(taken, 3, interval=0.1, what=what)
                return lost
            except H.E2EFailure as e:
                check(held_ms >= hold_ms / 2, "%s (the machine held the program and the X server back %.1f ms "
                      "during the %d ms tap)" % (e, held_ms, hold_ms))
                print("%s: a %d ms tap was lost while the machine held the program and the X server back %.1f ms; "
                      "tapped again" % (what, hold_ms, held_ms))
    finally:
        keys.close()
    raise H.E2EFailure("%s: %d taps lost, each while the machine held the program back" % (what, tries))


def test_quick_taps(ctx):
    """Quick taps (a key held 30 ms) are not lost, neither by the main loop nor by the
    panel's wait: each a opens the panel and each following key closes it."""
    with ctx.session() as s:
        ctx.start(s)
        for k in range(5):
            tap_until(s, "a", QUICK_TAP_MS, lambda: panel_shown(s.screenshot()),
                      "the panel after quick tap %d" % (2 * k + 1))
            tap_until(s, "3", QUICK_TAP_MS, lambda: H.mean_diff(s.screenshot(), ctx.pictures.screen(NO_CHANNEL)) < 4,
                      "the panel to close after quick tap %d" % (2 * k + 2))
        ctx.close_and_read(s)


# A tap of a few milliseconds: the panel's wait wakes on the press itself, so it takes the
# press apart from its release, as a wait that polled without pause would.
SHORT_TAP_MS = 5


def test_short_taps(ctx):
    """A tap of a few milliseconds closes the information panel."""
    with ctx.session() as s:
        ctx.start(s)
        for k in range(3):
            tap_until(s, "a", QUICK_TAP_MS, lambda: panel_shown(s.screenshot()), "the panel (%d)" % (k + 1))
            time.sleep(0.2)
            tap_until(s, "3", SHORT_TAP_MS, lambda: H.mean_diff(s.screenshot(), ctx.pictures.screen(NO_CHANNEL)) < 4,
                      "the panel to close after a %d ms tap (%d)" % (SHORT_TAP_MS, k + 1))
        ctx.close_and_read(s)


def test_channel4(ctx):
    """4 then space: 30 lines of degree and duration following the chords Do, Sol, Fa; the
    recording holds the 30 notes, in octave 4, each placed its duration after the one before."""
    with ctx.session(trace=True) as s:
        ctx.start(s)
        ctx.play_channel(s, "4")
        s.wait_stdout(r"(\n[1-7] \d+){15}", 20, what="the first phrase")
        ctx.wait_button(s, PAUSED, MELODY_TIMEOUT)
        x = load_recording(s)
        notes = parse_channel4(ctx.close_and_read(s))
        trace = s.audio_trace()
    melody = [(R.midi_note(d, 4), t) for d, t in notes]
    melody[14] = (melody[14][0], None)  # the second phrase follows after its piano is loaded
    check_melody(x, melody, "channel 4", trace)
    check_timing(trace, trace.starts, [t for _, t in melody], "channel 4", holds=28)


def parse_channel5(out):
    """Checks channel 5's output; gives the number of melody notes."""
    check(out.startswith(BANNER + "\n"), "channel 5's output does not begin with the banner: %r" % out[:80])
    body = out[len(BANNER) + 1:]
    beats = re.findall(r"\tcursmelodie : (\d+)/(\d+)\ncursbasse : (\d+)/(\d+)", body)
    check(beats and "".join("\tcursmelodie : %s/%s\ncursbasse : %s/%s" % b for b in beats) == body,
          "channel 5's output is not a series of melody and bass positions: %r" % body[:300])
    n = int(beats[0][1])
    check(15 <= n <= 18, "%d melody notes, not 15 to 18" % n)
    check(len(beats) == 2 * n, "%d beats for %d melody notes" % (len(beats), n))
    for k, (m, mn, b, bn) in enumerate(beats):
        check((int(m), int(mn), int(b), int(bn)) == (k % n, n, k % 9, 9),
              "beat %d shows melody %s/%s and bass %s/%s" % (k, m, mn, b, bn))
    return n


# Channel 5's pianos: the melody's is created first and plays on channel index 1, the bass's
# on 2. A beat comes as soon as more than 250 ms have passed since the last, counted from the
# start of the pass of the loop that takes it. In that pass the beat's line is written and
# its melody note started before its bass note is asked for, which may take a few ms: a bass
# note may come that much sooner after the last than a beat, and a melody note that much
# before its beat's bass note.
MELODY_CHANNEL, BASS_CHANNEL = 1, 2
BEAT_MS = 251
BEAT_PASS_MS = 10
# Two voices that sound together beat against each other, and in one band a beat can rise
# nearly 20 dB: a clear attack between beats is a rise of more than that.
TWO_VOICES_ATTACK_DB = 25.0


def test_channel5(ctx):
    """5 then space: the banner and the positions of both voices; the audio trace holds a
    bass note at every beat, 251 ms after the last, and the melody's notes on beats; the
    recording holds one attack per beat, where the trace placed it, with the bass in octave
    3 or 4 under a second voice."""
    with ctx.session(trace=True) as s:
        ctx.start(s)
        ctx.play_channel(s, "5")
        s.wait_stdout(re.escape(BANNER), 20, what="the banner")
        ctx.wait_button(s, PAUSED, MELODY_TIMEOUT)
        x = load_recording(s)
        n = parse_channel5(ctx.close_and_read(s))
        trace = s.audio_trace()
    bass, melody = trace.starts_on(BASS_CHANNEL), trace.starts_on(MELODY_CHANNEL)
    check(len(bass) + len(melody) == len(trace.starts), "channel 5: starts on channels %s"
          % sorted({st.channel for st in trace.starts}))
    check_timing(trace, bass, [BEAT_MS] * (2 * n), "channel 5, bass", holds=2 * n - 1, early_ms=BEAT_PASS_MS)
    check_timing(trace, melody, [None] * len(melody), "channel 5, melody", holds=0)
    off_beat = [k + 1 for k, m in enumerate(melody)
                if min(abs(m.frame - b.frame) for b in bass) > BEAT_PASS_MS * R.RATE / 1000]
    check(0 < len(melody) <= 2 * n and not off_beat, "channel 5: %d melody notes for %d beats, notes %s off the "
          "beats" % (len(melody), 2 * n, off_beat))
    beats = [b.frame for b in bass]
    check_beats(x, beats)
    check_two_voices(x, beats)


def check_beats(x, beats):
    """Each beat (the frame of its bass note) is heard as an attack where it was placed, the
    last one too, and held (the generator holds it before its pianos go); no clear attack
    falls between beats."""
    lo, hi = (int(w * R.RATE / 1000) for w in ATTACK_WINDOW_MS)
    cands = R.onset_candidates(x, 5.0)
    attacks, missing = [], []
    for k, b in enumerate(beats):
        near = [(i, r) for i, r in cands if b + lo <= i <= b + hi]
        if near:
            attacks.append(max(near, key=lambda c: c[1])[0])
        else:
            missing.append(k + 1)
    # A repeated bass note under a melody rest can make an attack too faint to find.
    check(len(missing) <= 2, "no attack heard at beats %s of %d" % (missing, len(beats)))
    check(len(beats) not in missing, "the last beat is not heard")
    last = attacks[-1]
    attack = np.sqrt(np.mean(x[last:last + int(0.05 * R.RATE)] ** 2))
    held = np.sqrt(np.mean(x[last + int(0.1 * R.RATE):last + int(0.2 * R.RATE)] ** 2))
    check(held > 0.05 * attack, "the last beat is cut: %.0f dB 100 ms after its attack"
          % (20 * np.log10(max(held, 1e-9) / attack)))
    extra = attacks_apart(x, beats, TWO_VOICES_ATTACK_DB)
    check(not extra, "attacks between the beats, %s ms after the first beat"
          % [round((i - beats[0]) * 1000 / R.RATE) for i in extra])
    print("channel 5: %d beats heard, %d not found" % (len(beats) - len(missing), len(missing)))


def check_two_voices(x, beats):
    """At each beat the bass is the lowest note, in octave 3 (or 4); over the melody a second
    voice, not an octave of the bass, is heard at least at a third of the beats."""
    xn = x / np.abs(x).max()
    low = [R.midi_note(d, 3) for d in range(1, 8)]
    high = [R.midi_note(d, 4) for d in range(1, 8)]
    both = 0
    basses = []
    for k, b in enumerate(beats):
        until = beats[k + 1] if k + 1 < len(beats) else b + int(0.25 * R.RATE)
        length = min(int(0.1 * R.RATE), until - b - int(0.011 * R.RATE))
        scores = R.note_scores(xn, b + int(0.008 * R.RATE), length, low + high)
        best = max(scores.values())
        bass = max(low, key=scores.get)
        if scores[bass] < 0.2 * best:
            bass = max(high, key=scores.get)  # pattern 2 starts its bar in octave 4
        basses.append(R.note_name(bass))
        check(scores[bass] >= 0.2 * best, "beat %d: no bass note in octave 3 or 4" % (k + 1))
        others = [m for m in high if m not in (bass, bass + 12)]
        if max(scores[m] for m in others) >= 0.2 * best:
            both += 1
    check(both >= len(beats) / 3, "a second voice is heard at only %d of %d beats" % (both, len(beats)))
    print("channel 5: bass %s; two voices at %d of %d beats" % (" ".join(basses), both, len(beats)))


# How long the window may take to answer the window system while a melody plays.
PING_REPLY_MS = 50
# An uncovered window shows its picture again within this, from the moment the X server
# has taken the cover away (screenshots polled, their own few milliseconds included), plus
# the time the machine held back meanwhile a process that needed only a processor. It
# takes about 105 ms when idle, 105 to 285 ms during channel 5's melody: where the time goes
# is not known yet. A single screenshot taken at once only passed when a screenshot took as
# long as that (ImageMagick's did).
REPAINT_MS = 400
# A close request takes the window away within this: from the request to the X server's
# destroying the window (the sound faded, SDL shut down). The process then ends within
# EXIT_AFTER_GONE_S: the rest of its exit and the kernel's teardown, 6 to 23 ms on this
# machine and once 58 ms beside two other tests, which no probe of the processor saw.
CLOSE_TO_GONE_MS = 100
EXIT_AFTER_GONE_S = 0.25


def wait_exit_precisely(s, timeout):
    """Waits for the program to end, looking every millisecond; gives (status, seconds)."""
    start = time.monotonic()
    while s.proc.poll() is None:
        check(time.monotonic() - start < timeout, "the program did not end within %.1f s" % timeout)
        time.sleep(0.001)
    return s.proc.returncode, time.monotonic() - start


def test_responsive_while_playing(ctx):
    """While channel 5 plays, the window answers: pings within 50 ms, a window laid over it
    and taken away leaves it repainted at once; keys pressed meanwhile are acted on after the
    melody as before (a tap is used up, a key still held counts once). Then a close request
    in the middle of channel 1's melody ends the program with status 0 within 100 ms."""
    with ctx.session() as s:
        ctx.start(s)
        ctx.wait_button(s, PAUSED, KEY_EFFECT_TIMEOUT, holding="5")
        s.press("space", lambda: BANNER in s.stdout(), 20, what="the banner")
        time.sleep(0.3)
        replies = []
        for _ in range(5):
            replies.append(s.ping(timeout_ms=3000))
            time.sleep(0.1)
        check(all(r is not None for r in replies), "pings not answered during the melody: %s" % replies)
        check(max(replies) <= PING_REPLY_MS, "pings answered after %s ms during the melody" % replies)

        seen = []

        def repainted():
            shot = s.screenshot()
            state, full = ctx.pictures.button_state(shot)[0], H.mean_diff(shot, ctx.pictures.screen(PLAYING))
            seen.append((time.monotonic(), state, full))
            return state == PLAYING and full < 6
        with s.probe() as probe:
            _, uncovered = s.cover(300)
            H.wait_for(repainted, 2, interval=0.002, what="the repaint")
            held_ms = probe.held(uncovered, seen[-1][0]) * 1000
        repaint_ms = (seen[-1][0] - uncovered) * 1000
        ctx.shot(s, "uncovered")
        check(repaint_ms <= REPAINT_MS + held_ms, "after being uncovered during the melody the window showed %s "
              "(difference to the playing screen %.1f) until %.0f ms later (the machine held a waiting process "
              "back %.0f ms meanwhile)" % (STATE_NAMES[seen[0][1]], seen[0][2], repaint_ms, held_ms))

        s.key("a")           # a tap: taken with its release after the melody, no panel
        s.key_down("1")      # held past the melody's end: one press, channel 1
        ctx.wait_button(s, PAUSED, MELODY_TIMEOUT)
        time.sleep(0.3)
        s.key_up("1")
        shot = ctx.shot(s, "after")
        check(ctx.pictures.button_state(shot)[0] == PAUSED and not panel_shown(shot),
              "after the melody the window does not show the chosen channel alone")

        s.press("space", lambda: s.stdout().count(BANNER) == 2, 20, what="channel 1's banner")
        s.wait_stdout(re.escape(BANNER) + ".*" + re.escape(BANNER) + r"\n" + CHANNEL1_LINE, 20,
                      what="channel 1 after the key held during channel 5")
        time.sleep(0.5)
        took_ms = close_timed(s, "during a melody")
        print("responsive: pings answered in %s ms; repainted %.0f ms after being uncovered; closed %.0f ms "
              "after the request" % ([round(r, 1) for r in replies], repaint_ms, took_ms))


def close_timed(s, what):
    """Sends a close request: the window must go within CLOSE_TO_GONE_MS, plus the time the
    machine held back meanwhile a process that needed only a processor (harness.MachineProbe,
    at the program's priority), the time some process waited for the disk meanwhile (the
    kernel's record, harness.io_stalled: SDL's disk driver writes the recording, and closing
    its device waits for that) and, in a session with an audio trace, the time the device
    fell behind its buffers meanwhile (the sound's fade waits for the device to mix it), and
    the program end with status 0 within EXIT_AFTER_GONE_S after it. Gives the milliseconds
    until the window went. The window is pinged first and its answer awaited: the program
    has then read every event sent before (200 pointer crossings cost SDL hundreds of round
    trips to the X server, 50 to 150 ms on this machine), and the time is the close's own."""
    check(s.running(), "the program ended before the close request %s" % what)
    check(s.ping(timeout_ms=5000) is not None, "no answer to a ping before the close request %s" % what)
    io_before = H.io_stalled()
    with s.probe() as probe:
        sent, gone = s.close_request(until_gone=10)
        held = probe.held(sent, gone)
    io_held = min(H.io_stalled() - io_before, gone - sent)
    status, after = wait_exit_precisely(s, 10)
    took = gone - sent
    check(status == 0, "status %s after a close request %s; stderr:\n%s" % (status, what, s.stderr()[-2000:]))
    behind = s.audio_trace().fell_behind_between(sent, gone) if s.trace_path else 0.0
    check(took <= CLOSE_TO_GONE_MS / 1000 + held + behind + io_held, "the window went %.0f ms after a close "
          "request %s (the machine held a waiting process back %.0f ms meanwhile, the device fell behind %.0f ms, "
          "some process waited for the disk %.0f ms)" % (took * 1000, what, held * 1000, behind * 1000,
                                                          io_held * 1000))
    check(after <= EXIT_AFTER_GONE_S, "the program ended %.0f ms after its window went, after a close request %s"
          % (after * 1000, what))
    if held:
        print("close request %s: the machine held a waiting process back %.0f ms of the %.0f ms"
              % (what, held * 1000, took * 1000))
    return took * 1000


# Pointer crossings: each move into the window and out of it makes the window system send
# focus and crossing events (SDL 1.2's SDL_ACTIVEEVENT) and a motion. 200 of them are three
# times what SDL 1.2's queue holds.
CROSSINGS = 200


def cross(s, n=CROSSINGS):
    """Moves the pointer into the window and out of it n times (one xdotool process, which
    ends once the X server has taken every move); gives the seconds it took."""
    out = s._x(["xwininfo", "-id", s.window]).stdout
    x, y = (int(re.search(r"Absolute upper-left %s:\s*(-?\d+)" % a, out).group(1)) for a in "XY")
    w, h = s.geometry()
    inside = [str(x + w // 2), str(y + h // 2)]
    screen = [int(v) for v in H.XVFB_SCREEN.split("x")[:2]]
    corners = [(2, 2), (screen[0] - 3, screen[1] - 3)]
    outside = [[str(cx), str(cy)] for cx, cy in corners if not (x <= cx < x + w and y <= cy < y + h)]
    check(outside, "the window covers the whole screen: no room to move the pointer out of it")
    outside = outside[0]
    args = []
    for _ in range(n):
        args += ["mousemove"] + inside + ["mousemove"] + outside
    start = time.monotonic()
    result = s._x(["xdotool"] + args, timeout=60)
    check(result.returncode == 0, "xdotool mousemove failed: %s" % result.stderr)
    return time.monotonic() - start


def test_close_after_crossings(ctx):
    """0 (the scale), then 200 pointer crossings while it plays, then a close request: the
    program ends within 100 ms with status 0 (the focus events must not fill SDL's queue and
    push the close request out), while the scale still plays."""
    with ctx.session(trace=True) as s:
        ctx.start(s)
        start = s.recording_frames()
        s.press("0", lambda: sounded_since(s, start), KEY_EFFECT_TIMEOUT,
                what="the scale's first note")
        took = cross(s)
        took_ms = close_timed(s, "after %d pointer crossings during the scale" % CROSSINGS)
        trace = s.audio_trace()
    check(len(trace.starts) < 21, "the scale had ended before the close request (%d crossings took %.1f s)"
          % (CROSSINGS, took))
    print("close after crossings: %d crossings in %.1f s during the scale (note %d of 21); closed %.0f ms "
          "after the request" % (CROSSINGS, took, len(trace.starts), took_ms))


CH5_POSITION = re.compile(r"cursmelodie : \d+/(\d+)")


def beats_left(out):
    """How many beats channel 5's melody has still to print (it prints its position on each
    beat and goes through its melody twice); None before its first beat."""
    found = CH5_POSITION.findall(out)
    return 2 * int(found[0]) - len(found) if found else None


def test_key_held_after_crossings(ctx):
    """During channel 5's melody, 200 pointer crossings, then a is pressed and held past the
    melody's end: once the melody has ended, the held key acts (the information panel
    shows). The crossings' focus events must not fill SDL's queue, where the held key is
    given back when the melody ends."""
    with ctx.session() as s:
        ctx.start(s)
        ctx.play_channel(s, "5")
        s.wait_stdout(CH5_POSITION.pattern, 20, what="the melody's first beat")
        took = cross(s)
        s.key_down("a")
        left = beats_left(s.stdout())
        check(left is not None and left >= 2, "the melody had %s beats left after %d crossings (%.1f s): too "
              "late to hold a key through it" % (left, CROSSINGS, took))
        H.wait_for(lambda: beats_left(s.stdout()) == 0, MELODY_TIMEOUT, what="the melody's last beat")
        H.wait_for(lambda: panel_shown(s.screenshot()), 5, interval=0.1,
                   what="the panel, a held through the melody after %d crossings" % CROSSINGS)
        s.key_up("a")
        s.press("3", lambda: not panel_shown(s.screenshot()), KEY_EFFECT_TIMEOUT, what="the panel to close")
        close_timed(s, "after the panel")
    print("key held after crossings: %d crossings in %.1f s with %d beats left; the held key opened the panel"
          % (CROSSINGS, took, left))


def test_close_during_each_phase(ctx):
    """A close request during each blocked phase ends the program within 100 ms with status
    0: channel 2's, 4's and 5's melodies and the information panel (channel 1's melody is
    closed in responsive_while_playing, the scale in close_after_crossings). Each phase in a
    session of its own, closed in its middle."""
    def channel2(s):
        ctx.wait_button(s, PAUSED, KEY_EFFECT_TIMEOUT, holding="2")
        # the panel covers the button at once
        s.press("space", lambda: panel_shown(s.screenshot()), KEY_EFFECT_TIMEOUT, what="channel 2's panel")
        time.sleep(0.5)
        return lambda: panel_shown(s.screenshot())

    def channel4(s):
        ctx.play_channel(s, "4")
        s.wait_stdout(r"(\n[1-7] \d+){15}", 20, what="the first phrase")
        time.sleep(0.5)
        return lambda: ctx.pictures.button_state(s.screenshot())[0] == PLAYING

    def channel5(s):
        ctx.play_channel(s, "5")
        s.wait_stdout(CH5_POSITION.pattern, 20, what="the first beat")
        time.sleep(0.5)
        return lambda: (beats_left(s.stdout()) or 0) > 0

    def panel(s):
        s.press("a", lambda: panel_shown(s.screenshot()), KEY_EFFECT_TIMEOUT, what="the panel")
        time.sleep(0.3)
        return lambda: panel_shown(s.screenshot())

    figures = []
    for name, enter in (("channel 2", channel2), ("channel 4", channel4), ("channel 5", channel5),
                        ("the panel", panel)):
        with ctx.session() as s:
            ctx.start(s)
            still_in_phase = enter(s)
            check(still_in_phase(), "%s had ended before the close request" % name)
            figures.append("%s %.0f ms" % (name, close_timed(s, "during %s" % name)))
    print("close during each phase: %s" % ", ".join(figures))


def held_chord_midi(seconds):
    """A standard MIDI file of sixteen notes held `seconds` on the church organ, whose samples
    loop as long as a key is down: its rendering takes about 0.3 s a minute of sound."""
    notes = [36, 40, 43, 48, 52, 55, 60, 64, 67, 72, 76, 79, 84, 88, 91, 96]
    ticks = seconds * 960  # 480 a quarter note at 120 a minute
    events = bytes([0x00, 0xC0, 19]) + b"".join(bytes([0x00, 0x90, n, 100]) for n in notes)
    events += bytes([0x80 | (ticks >> 14) & 0x7F, 0x80 | (ticks >> 7) & 0x7F, ticks & 0x7F])
    events += b"".join(bytes(([0x00] if k else []) + [0x80, n, 64]) for k, n in enumerate(notes))
    events += bytes([0x00, 0xFF, 0x2F, 0x00])
    return b"MThd" + struct.pack(">IHHH", 6, 0, 1, 480) + b"MTrk" + struct.pack(">I", len(events)) + events


def test_close_during_soundfont_load(ctx):
    """TONARELLE_SOUNDFONT names a FIFO, which a plain open would wait on for a writer for
    good (as it would on a hung network mount): the FIFO is named once on stderr, with the
    SoundFont that plays instead. Each sample of the piano is a minute-long chord here, so
    that its rendering takes seconds: 1 and space are taken, the piano waits for its samples
    in the window's wait (a ping is answered meanwhile), and a close request then ends the
    program within 100 ms with status 0."""
    if ctx.args.work_dir:
        os.makedirs(ctx.args.work_dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="slow-samples-", dir=ctx.args.work_dir)
    try:
        shutil.copytree(os.path.join(ctx.args.source_dir, "rsrc"), os.path.join(work, "rsrc"))
        held = held_chord_midi(60)
        for octave in (3, 4, 5):
            for name in ("do", "re", "mi", "fa", "sol", "la", "si"):
                with open(os.path.join(work, "rsrc/sound/pianoMid/octave%d/%s.mid" % (octave, name)), "wb") as f:
                    f.write(held)
        fifo = os.path.join(work, "piano.sf2")
        os.mkfifo(fifo)
        said = "AudioEngine: cannot use the SoundFont %s named by TONARELLE_SOUNDFONT (not a regular file): " \
               "playing " % fifo
        with H.Session(ctx.args.program, work, wm_close=ctx.args.wm_close, work_dir=ctx.args.work_dir,
                       extra_env={"TONARELLE_SOUNDFONT": fifo}) as s:
            s.find_window()
            H.wait_for(lambda: said in s.stderr(), 10, what="the FIFO named on stderr")
            ctx.wait_button(s, PAUSED, KEY_EFFECT_TIMEOUT, holding="1")
            s.press("space", lambda: BANNER in s.stdout(), 10, what="the banner")
            reply = s.ping(timeout_ms=2000)
            check(s.stdout() == BANNER + "\n", "the melody started before the close request: %r" % s.stdout())
            took_ms = close_timed(s, "while the piano waits")
            err = s.stderr()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("close while the piano waits for its samples: ping answered in %s ms, ended %.0f ms after the request"
          % (reply if reply is None else round(reply, 1), took_ms))
    check(reply is not None and reply <= PING_REPLY_MS, "ping answered after %s ms while the piano waits" % reply)
    check(err.count(said) == 1 and err.count("AudioEngine:") == 1, "stderr does not name the FIFO once:\n%s" % err)


# -- a display or a console that goes away -----------------------------------------------------

# Sessions of one test run side by side: each mostly waits (a melody, an exit).
def run_side_by_side(cases):
    """Runs each case, a (label, function giving a figure) pair, in a thread of its own;
    gives the figures in the cases' order, or fails with every case's failure."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(cases)) as pool:
        futures = [(label, pool.submit(run)) for label, run in cases]
        figures, failures = [], []
        for label, future in futures:
            try:
                figures.append("%s: %s" % (label, future.result()))
            except H.E2EFailure as e:
                failures.append("%s: %s" % (label, e))
            except Exception as e:  # a tool that timed out on a hung program, say
                failures.append("%s: %s: %s" % (label, type(e).__name__, e))
    check(not failures, "\n".join(failures))
    return figures


def check_faded(x, label):
    """The recording ends in a fade, not a cut: its last frames (the fade's last 5 ms ramp
    to silence, or the silence after it) are far below the sound of the last 200 ms. A cut
    in the middle of the piano's sound hardly stays this low over 8 frames."""
    level = np.abs(x[-int(0.2 * R.RATE):]).max()
    end = np.abs(x[-8:]).max()
    check(level > 0.01, "%s: nothing sounded at the end of the recording" % label)
    check(end < 0.1 * level, "%s: the sound was cut, not faded (the last 8 frames at %.3f of full scale, "
          "the last 200 ms at %.3f)" % (label, end, level))


# The display is gone within this (a second is the aim; the rest is a busy machine's margin).
DISPLAY_LOST_EXIT_S = 2.0


def display_lost(ctx, how, during_melody):
    """Loses the display (the window force-quit, or the X server killed), idle or during
    channel 1's melody: the program ends, with a non-zero status, one line on stderr that
    names the display, its audio trace written and, during the melody, the sound faded.
    Gives how long it took."""
    with ctx.session(trace=True) as s:
        ctx.start(s)
        ctx.settle(s)
        if during_melody:
            ctx.play_channel(s, "1")
            s.wait_stdout(CHANNEL1_LINE + CHANNEL1_LINE, 30, what="two notes")
        lost = time.monotonic()
        if how == "windowkill":
            killed = s._x(["xdotool", "windowkill", s.window])
            check(killed.returncode == 0, "xdotool windowkill failed: %s" % killed.stderr)
        else:
            os.killpg(s.xvfb.pid, signal.SIGKILL)
        while s.running() and time.monotonic() - lost < DISPLAY_LOST_EXIT_S + 3:
            time.sleep(0.001)
        took = time.monotonic() - lost
        check(not s.running(), "still running %.0f s after the display was lost; stderr:\n%s"
              % (took, s.stderr()[-500:]))
        status, err = s.proc.returncode, s.stderr()
        trace = s.audio_trace()
        x = R.load(s.recording)
    check(took <= DISPLAY_LOST_EXIT_S, "ended %.2f s after the display was lost" % took)
    check(status > 0, "status %s once the display was lost" % status)
    said = [line for line in err.splitlines() if '"%s"' % s.display in line]
    check(len(said) == 1 and "lost" in said[0] and "XIO" not in err,
          "stderr does not say once that the display %s was lost:\n%s" % (s.display, err))
    check(trace.buffers, "no audio trace")
    if during_melody:
        check_faded(x, "display lost")
    return "%.0f ms" % (took * 1000)


def test_display_lost(ctx):
    """The display lost, however and whenever: the window force-quit (xdotool windowkill,
    as xkill and a desktop's Force Quit do) and the X server killed, each idle and during a
    melody. The program ends within DISPLAY_LOST_EXIT_S with a non-zero status and one line
    on stderr that names the display; it used to spin for good, waiting on the dead
    connection at exit."""
    figures = run_side_by_side([
        ("%s %s" % (how, "during a melody" if melody else "idle"),
         lambda how=how, melody=melody: display_lost(ctx, how, melody))
        for how in ("windowkill", "X server killed") for melody in (False, True)])
    print("display lost, ended after: %s" % "; ".join(figures))


def console_gone(ctx, **console):
    """Channel 1's melody with an unusual console (see harness.Session): the window answers
    a ping after the melody, and closes with status 0."""
    with ctx.session(**console) as s:
        ctx.start(s)
        ctx.settle(s)
        ctx.play_channel(s, "1")
        ctx.wait_button(s, PAUSED, MELODY_TIMEOUT)
        reply = s.ping(timeout_ms=2000)
        check(reply is not None, "no answer to a ping after the melody")
        s.close_request()
        status = s.wait_exit(10)
        check(status == 0, "status %s after the close request" % status)
        return "ping answered in %.1f ms" % reply


def hangup_during_melody(ctx):
    """SIGHUP (the terminal closed) during channel 1's melody: the program ends with status
    0, its sound faded and its audio trace written, as after a close request."""
    with ctx.session(trace=True) as s:
        ctx.start(s)
        ctx.settle(s)
        ctx.play_channel(s, "1")
        s.wait_stdout(CHANNEL1_LINE + CHANNEL1_LINE, 30, what="two notes")
        s.proc.send_signal(signal.SIGHUP)
        status, took = wait_exit_precisely(s, 5)
        check(status == 0, "status %s after SIGHUP" % status)
        trace = s.audio_trace()
        x = R.load(s.recording)
    check(trace.buffers, "no audio trace")
    check_faded(x, "SIGHUP")
    return "ended %.0f ms after it" % (took * 1000)


def test_console_gone(ctx):
    """The console is never the program's undoing: started with stdout closed, with stderr
    closed (and a mistyped SoundFont, so that a message is printed at once), with stdout
    piped to a reader that quits after the first line (`| head -1`), the program plays
    channel 1 and answers as usual (a closed descriptor used to be taken by the X connection,
    the note lines written into it; the reader that quit killed the program with SIGPIPE);
    SIGHUP ends it with a fade."""
    mistyped = {"TONARELLE_SOUNDFONT": "/usr/share/sounds/sf2/FluidR3_GM.sf"}
    figures = run_side_by_side([
        ("stdout closed", lambda: console_gone(ctx, closed_fds=(1,))),
        ("stderr closed", lambda: console_gone(ctx, closed_fds=(2,), extra_env=mistyped)),
        ("stdout | head -1", lambda: console_gone(ctx, stdout_reader=["head", "-1"])),
        ("SIGHUP during the melody", lambda: hangup_during_melody(ctx))])
    print("console gone: %s" % "; ".join(figures))


# -- a console that takes nothing, resources from any folder, the keypad, Wayland -----------------

# While its console takes nothing, the window answers a ping within this, and a close request
# ends the program within CONSOLE_CLOSE_S (the exit gives the console half a second to take
# what is queued), plus what the machine held a waiting process back meanwhile.
CONSOLE_PING_MS = 250
CONSOLE_CLOSE_S = 1.0
XOFF, XON = b"\x13", b"\x11"  # Ctrl-S, Ctrl-Q typed on the terminal


class Terminal:
    """A pseudo-terminal for the program's standard output, as a terminal window gives it:
    flow control on (Ctrl-S stops it, Ctrl-Q starts it again), output bytes unchanged (no
    carriage returns), nothing echoed."""

    def __init__(self):
        import pty
        import termios
        self.master, self.slave = pty.openpty()
        attributes = termios.tcgetattr(self.slave)
        attributes[0] |= termios.IXON
        attributes[1] &= ~termios.OPOST
        attributes[3] &= ~termios.ECHO
        termios.tcsetattr(self.slave, termios.TCSANOW, attributes)
        os.set_blocking(self.master, False)
        self.got = b""

    def type(self, keys):
        os.write(self.master, keys)

    def read(self):
        """Everything the terminal shows so far."""
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except (BlockingIOError, OSError):
                break
            if not chunk:
                break
            self.got += chunk
        return self.got.decode("latin-1")

    def close(self):
        for fd in (self.master, self.slave):
            os.close(fd)


def full_pipe(room):
    """A pipe of one page that nobody reads, filled but for `room` bytes: (read end, write end)."""
    import fcntl
    read_fd, write_fd = os.pipe()
    fcntl.fcntl(write_fd, 1031, 4096)  # F_SETPIPE_SZ
    os.set_blocking(write_fd, False)
    filled = 0
    try:
        while True:
            filled += os.write(write_fd, b"." * 64)
    except BlockingIOError:
        pass
    os.set_blocking(read_fd, False)
    os.read(read_fd, room)
    os.set_blocking(write_fd, True)
    return read_fd, write_fd


def console_stalled(ctx, console, stall, then):
    """Channel 1 with a console (a descriptor for stdout) that `stall()` makes take nothing
    before the melody starts: the melody goes on, every note heard, and the window answers
    pings within CONSOLE_PING_MS. `then(s)` ends the session: gives a figure."""
    with ctx.session(console=console, trace=True) as s:
        ctx.start(s)
        ctx.settle(s)
        reference = s.ping(timeout_ms=2000)
        start = s.recording_frames()
        ctx.wait_button(s, PAUSED, KEY_EFFECT_TIMEOUT, holding="1")
        stall()
        ctx.wait_button(s, PLAYING, KEY_EFFECT_TIMEOUT, holding="space")
        H.wait_for(lambda: sounded_since(s, start), 10, what="channel 1's first note")
        replies = []
        for _ in range(3):
            replies.append(s.ping(timeout_ms=3000))
            time.sleep(0.1)
        check(all(r is not None for r in replies), "pings not answered while the console takes nothing: %s"
              % replies)
        check(max(replies) <= CONSOLE_PING_MS, "pings answered after %s ms while the console takes nothing "
              "(%.1f ms before)" % ([round(r, 1) for r in replies], reference))
        figure = then(s)
    return "pings answered in %s ms (%.1f before); %s" % ([round(r, 1) for r in replies], reference, figure)


def ended_in_time(how):
    """Gives a session's end during the melody, by a close request (how None) or a signal:
    the program ends within CONSOLE_CLOSE_S, status 0, the sound faded."""
    what = "the close request" if how is None else signal.Signals(how).name

    def end(s):
        time.sleep(0.5)
        check(s.running(), "the program ended before %s" % what)
        with s.probe() as probe:
            sent = time.monotonic()
            if how is None:
                s.close_request()
            else:
                s.proc.send_signal(how)
            status, took = wait_exit_precisely(s, 10)
            held = probe.held(sent, sent + took)
        check(status == 0, "status %s after %s; stderr:\n%s" % (status, what, s.stderr()[-2000:]))
        check(took <= CONSOLE_CLOSE_S + held, "ended %.0f ms after %s (the machine held a waiting process back "
              "%.0f ms meanwhile)" % (took * 1000, what, held * 1000))
        check(s.audio_trace().buffers, "no audio trace")
        check_faded(R.load(s.recording), "ended by %s while the console takes nothing" % what)
        return "ended %.0f ms after %s" % (took * 1000, what)
    return end


def test_console_stalled(ctx):
    """Standard output to a terminal paused with Ctrl-S, and to a nearly full pipe that
    nobody reads, during channel 1: the window answers pings and the melody plays on; a close
    request (and SIGTERM) ends the program in time, with status 0 and the sound faded. Once the terminal
    goes on (Ctrl-Q, after the melody), the banner and the 20 notes come out whole and in
    order, and nothing was dropped. (The program used to freeze with its console: no ping
    answered, the melody stopped, a close request ignored.)"""
    def paused_then_resumed():
        terminal = Terminal()
        try:
            def resume(s):
                shown = terminal.read()
                check(shown.count("duree") < 20, "the terminal showed the whole melody while paused: %r" % shown)
                ctx.wait_button(s, PAUSED, MELODY_TIMEOUT)
                terminal.type(XON)
                H.wait_for(lambda: terminal.read().count("duree") >= 20, 10, what="the notes after Ctrl-Q")
                time.sleep(0.3)
                parse_channel1(terminal.read())  # whole, in order, nothing else (no line dropped)
                ctx.close_and_read(s)
                return "%d of 20 notes shown while paused, all after Ctrl-Q" % shown.count("duree")
            return console_stalled(ctx, terminal.slave, lambda: terminal.type(XOFF), resume)
        finally:
            terminal.close()

    def paused_then_ended(how):
        terminal = Terminal()
        try:
            return console_stalled(ctx, terminal.slave, lambda: terminal.type(XOFF), ended_in_time(how))
        finally:
            terminal.close()

    def full_pipe_then_closed():
        read_fd, write_fd = full_pipe(64)
        try:
            return console_stalled(ctx, write_fd, lambda: None, ended_in_time(None))
        finally:
            os.close(read_fd)
            os.close(write_fd)

    # Side by side: each session is timed against its own requests.
    figures = run_side_by_side([("Ctrl-S then Ctrl-Q", paused_then_resumed),
                                ("Ctrl-S, closed", lambda: paused_then_ended(None)),
                                ("Ctrl-S, SIGTERM", lambda: paused_then_ended(signal.SIGTERM)),
                                ("a full pipe, closed", full_pipe_then_closed)])
    print("console stalled: %s" % "; ".join(figures))


def test_from_empty_folder(ctx):
    """Started from an empty folder, the program finds the resources of the source tree it
    was built from, and says so in one line: the window shows its pictures, channel 1 is
    heard. (It used to show a black window and play silently.)"""
    if ctx.args.work_dir:
        os.makedirs(ctx.args.work_dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="empty-", dir=ctx.args.work_dir)
    try:
        with H.Session(ctx.args.program, work, wm_close=ctx.args.wm_close, work_dir=ctx.args.work_dir,
                       trace=True) as s:
            ctx.start(s)
            check_main_screen(ctx, ctx.shot(s, "from-empty-folder"), NO_CHANNEL)
            ctx.play_channel(s, "1")
            ctx.wait_button(s, PAUSED, MELODY_TIMEOUT)
            x = load_recording(s)
            notes = parse_channel1(ctx.close_and_read(s))
            err = s.stderr()
            trace = s.audio_trace()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    said = "Resources: the working directory %s holds no rsrc/: using %s/rsrc\n" % (
        os.path.realpath(work), os.path.realpath(ctx.args.source_dir))
    check(err.count("Resources:") == 1 and said in err and "Impossible" not in err,
          "stderr does not name the resources' folder in one line, or some could not be read:\n%s" % err)
    check_melody(x, [(R.sounding_midi(d, o), t) for d, o, t in notes], "channel 1 from an empty folder", trace)


def test_keypad(ctx):
    """The keypad's digits do what the top row's do, NumLock on or off: keypad 1 sent as X
    names it with NumLock off (KP_End) then space plays channel 1, its 20 notes printed and
    heard; keypad 0 sent as X names it with NumLock on (KP_0, which xdotool types with
    NumLock's modifier) plays the scale: its first notes heard, then the window closed.
    (SDL gives the keypad's own symbols either way; the program used to ignore them.)"""
    with ctx.session(trace=True) as s:
        ctx.start(s)
        ctx.settle(s)
        ctx.wait_button(s, PAUSED, KEY_EFFECT_TIMEOUT, holding="KP_End")
        ctx.wait_button(s, PLAYING, KEY_EFFECT_TIMEOUT, holding="space")
        ctx.wait_button(s, PAUSED, MELODY_TIMEOUT)
        notes = parse_channel1(s.stdout())
        start = s.recording_frames()
        s.press("KP_0", lambda: sounded_since(s, start), KEY_EFFECT_TIMEOUT, what="the scale's first note")
        time.sleep(1.0)  # three notes of the scale, 300 ms apart, and the fourth begun
        ctx.close_and_read(s)
        x = load_recording(s, settle=0.2)
        trace = s.audio_trace()
    check(len(trace.starts) >= 20 + 3, "%d notes started, not channel 1's 20 and the scale's first 3"
          % len(trace.starts))
    melody = copy.copy(trace)  # each melody's own starts
    melody.starts = trace.starts[:20]
    check_melody(x, [(R.sounding_midi(d, o), t) for d, o, t in notes], "channel 1 by keypad 1", melody)
    melody.starts = trace.starts[20:22]  # the third sounds until the close: not looked at whole
    check_melody(x, [(R.midi_note(d, 3), 300) for d in (1, 2)], "the scale by keypad 0", melody, start)


def test_wayland_lost(ctx):
    """With SDL_VIDEODRIVER=wayland, on a Wayland compositor (weston, in an X server of the
    test's own) that is then killed: the program ends with status 1 and one line naming the
    compositor, its exit handlers done (the audio trace written), as when an X server goes.
    (It used to end with status 0 and nothing said.)"""
    check(shutil.which("weston"), "weston is not installed (bash scripts/setup.sh --tests installs it)")
    xvfb, display = H.start_xvfb()
    runtime = tempfile.mkdtemp(prefix="xdg-")
    os.chmod(runtime, 0o700)
    socket = "tonarelle-e2e"
    weston = subprocess.Popen(["weston", "--backend=x11-backend.so", "--socket=" + socket, "--idle-time=0",
                               "--no-config"], env=dict(os.environ, DISPLAY=display, XDG_RUNTIME_DIR=runtime),
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              start_new_session=True)
    try:
        H.wait_for(lambda: os.path.exists(os.path.join(runtime, socket)), 15, what="weston's socket")
        env = {"SDL_VIDEODRIVER": "wayland", "WAYLAND_DISPLAY": socket, "XDG_RUNTIME_DIR": runtime}
        with ctx.session(with_display=False, extra_env=env, trace=True) as s:
            # Without an X connection to sleep on, the idle loop sleeps 10 ms at a time.
            H.wait_for(lambda: sleeping_in_the_loop(s), 30, interval=0.1, what="the program's main loop")
            time.sleep(0.5)
            lost = time.monotonic()
            os.killpg(weston.pid, signal.SIGKILL)
            status, took = wait_exit_precisely(s, DISPLAY_LOST_EXIT_S + 3)
            err = s.stderr()
            trace = s.audio_trace()
    finally:
        for proc in (weston, xvfb):
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        shutil.rmtree(runtime, ignore_errors=True)
    said = 'Display lost: the connection to the Wayland compositor "%s" is closed' % socket
    check(status == 1, "status %s once the compositor was killed; stderr:\n%s" % (status, err))
    check(err.count(said) == 1, "stderr does not say once that the compositor was lost:\n%s" % err)
    check(took <= DISPLAY_LOST_EXIT_S, "ended %.2f s after the compositor was killed" % took)
    check(trace.buffers, "no audio trace")
    print("Wayland compositor lost: ended %.0f ms after" % (took * 1000))


def sleeping_in_the_loop(s):
    """Five readings in a row, 20 ms apart, of the main thread in a sleep (clock_nanosleep)."""
    for _ in range(5):
        try:
            with open("/proc/%d/syscall" % s.proc.pid) as f:
                if f.read().split()[0] != "230":
                    return False
        except (OSError, IndexError):
            return False
        time.sleep(0.02)
    return True


def figure_degrees(first_step, first_dir):
    """The six degrees of one channel 2 figure: from Fa, two steps of first_step in
    first_dir, then four of 5 - first_step the other way, wrapped into Do..Si."""
    degrees, note = [], 4
    for k in range(6):
        step, direction = (first_step, first_dir) if k < 2 else (5 - first_step, -first_dir)
        note += step * direction
        note = note + 7 if note <= 0 else note - 7 if note > 7 else note
        degrees.append(note)
    return degrees


FIGURES = [figure_degrees(step, d) for step in range(1, 5) for d in (1, -1)]


def test_channel2(ctx):
    """2 then space: during the melody the panel lists the notes so far (its text grows);
    two figures of six notes in octave 4 are heard, each following the figure's rules."""
    with ctx.session(trace=True) as s:
        ctx.start(s)
        ctx.wait_button(s, PAUSED, KEY_EFFECT_TIMEOUT, holding="2")
        s.press("space", lambda: panel_shown(s.screenshot()), KEY_EFFECT_TIMEOUT, what="channel 2's panel")
        texts, panel_shots = [], 0
        deadline = time.monotonic() + MELODY_TIMEOUT
        while time.monotonic() < deadline:
            shot = s.screenshot()
            if panel_shown(shot):
                panel_shots += 1
                if panel_shots == 1:
                    check_panel(shot)
                text = shot[TEXT_TOP:TEXT_LIMIT, 4:390]
                if not texts or H.mean_diff(text, texts[-1]) > 0.5:
                    texts.append(text)
                    if ctx.args.shots:
                        ctx.shot(s, "panel-%d" % len(texts))
            elif panel_shots and ctx.pictures.button_state(shot)[0] == PAUSED:
                break
            time.sleep(0.05)
        check(panel_shots, "no panel was shown during channel 2's melody")
        check(len(texts) >= 3, "the panel's text changed only %d times during the melody" % (len(texts) - 1))
        check_main_screen(ctx, ctx.wait_button(s, PAUSED, 5), PAUSED)
        x = load_recording(s)
        out = ctx.close_and_read(s)
        trace = s.audio_trace()
    check(out == "", "channel 2 wrote %r" % out)
    # Each note waits for its panel to be built, so the spacing is the duration plus that
    # time: only the order and the pitches of the notes are known.
    octave4 = [R.midi_note(d, 4) for d in range(1, 8)]
    found = check_melody(x, [(octave4, None)] * 12, "channel 2", trace)
    check_timing(trace, trace.starts, [None] * 12, "channel 2", holds=0)
    for fig in range(2):
        onsets = found[6 * fig:6 * fig + 6]
        if None in onsets:
            print("channel 2, figure %d: not read, a stall of the device cut a note short" % (fig + 1))
            continue
        heard = [R.pitch_at(x, o, onsets[k + 1] if k < 5 else None) for k, o in enumerate(onsets)]
        names = " ".join(R.note_name(m) for m in heard)
        check(all(60 <= m <= 71 for m in heard), "figure %d not in octave 4: %s" % (fig + 1, names))
        degrees = [R.DEGREE_SEMITONES.index(m - 60) + 1 for m in heard]
        check(degrees in FIGURES, "figure %d (%s) does not follow the figure rules" % (fig + 1, names))
        print("channel 2, figure %d: %s" % (fig + 1, names))


# -- on a desktop's sound server -------------------------------------------------------------
# PipeWire with WirePlumber and its PulseAudio server, as Debian's desktop runs it; the
# recording is its null sink's monitor. The engine's trace frames are not the recording's
# there, so a melody is found in the recording by its notes and durations alone.

LOST_LINE = "AudioEngine: audio output lost: playing silently until it is back\n"
BACK_LINE = "AudioEngine: audio output back\n"


Played = collections.namedtuple("Played", "label notes frames_before pressed")


def hear_channel1(ctx, s, label):
    """Plays channel 1 (already chosen) with space and waits for its 20 notes and the piano's
    release; prints the time from the key to the first note's attack (at 5 % of the
    recording's peak) in the sink. Gives that time, and what judge_channel1 needs."""
    frames_before = s.recording_frames()
    out_before = len(s.stdout())
    keys = s.key_sender(s.key_sender_tool, "space")
    before, after = keys.send("press")
    time.sleep(0.08)
    keys.send("release")
    keys.close()

    def melody_printed():
        check(s.running(), "the program ended; stderr:\n%s" % s.stderr()[-2000:])
        return s.stdout()[out_before:].count("duree") >= 20
    H.wait_for(melody_printed, MELODY_TIMEOUT, what="channel 1's 20 notes")
    time.sleep(2.0)  # the last note and the piano's release
    notes = parse_channel1(s.stdout()[out_before:])
    x = R.load(s.recording)
    first = R.first_sound(x / max(np.abs(x).max(), 1e-9), frames_before, 0.05)
    check(first is not None, "%s: nothing reached the sink after the key; stderr: %r" % (label, s.stderr()))
    latency = 1000 * (s.clock.frame_time(first) - (before + after) / 2)
    print("%s: space -> first note %.1f ms" % (label, latency))
    return latency, Played(label, notes, frames_before, before)


def judge_channel1(s, played):
    """Once the program has ended: the recording holds each melody played by hear_channel1,
    its 20 notes at their pitch, in order, spaced by their durations. The sound through a
    server breaks off for a few milliseconds when the server's graph misses a cycle of the
    program's stream (they come with the machine's load; the benchmark counts them). A break
    may hold the sound back or stand for sound lost, so the notes are judged on the
    recording as it is, else with its breaks taken out. A note that the audio trace shows
    placed less than SHORTEST_HEARD_MS before the next (the device was late, and the notes
    due meanwhile went where it resumed) is not looked for."""
    trace = s.audio_trace()
    x = R.load(s.recording)
    for p in played:
        starts = [st for st in trace.starts if st.call >= p.pressed][:20]
        check(len(starts) == 20, "%s: the audio trace holds %d starts after the key, not 20" % (p.label, len(starts)))
        crammed = [k for k in range(19) if (starts[k + 1].frame - starts[k].frame) * 1000.0 / trace.rate
                   < SHORTEST_HEARD_MS]
        kept = [k for k in range(20) if k not in crammed]
        melody = []
        for here, after in zip(kept, kept[1:] + [None]):
            ms = p.notes[here][2]
            spans = {ms, sum(n[2] for n in p.notes[here:after])} if after is not None else {ms}
            melody.append((R.sounding_midi(p.notes[here][0], p.notes[here][1]), sorted(spans)))
        found = R.follow_melody(x, melody, p.frames_before)
        if found is None:
            found = R.follow_melody(R.without_breaks(x, p.frames_before), melody, p.frames_before)
        check(found is not None, "%s: the recording does not hold channel 1's notes %s at their pitch and in "
              "order (attacks at %s s)" % (p.label, [k + 1 for k in kept], ["%.3f" % (i / R.RATE) for i, _ in
                                                                            R.onset_candidates(x[p.frames_before:],
                                                                                               20.0)][:30]))
        figures = "%d breaks in the sound" % len(R.breaks(x[p.frames_before:found[-1]]))
        if crammed:
            figures += "; notes %s not looked for: the device was late, they sounded under %d ms" % (
                [k + 1 for k in crammed], SHORTEST_HEARD_MS)
        print("%s: %d notes heard at their pitch, in order (%s)" % (p.label, len(found), figures))


# The program lets go of its output after this long without a sound (the engine's rest).
OUTPUT_REST_S = 3.0


def server_settled(server, s, quiet_since):
    """Once a server has started: the monitor recorded, and no stream of the program's that
    was opened while the session manager was still starting (WirePlumber links a stream made
    then a few hundred milliseconds late, and its first notes go nowhere; an unlinked stream
    is not listed yet): the program's rest has passed since its last sound at quiet_since,
    so it has let go of any such stream, or never opened one."""
    s.record_server()
    H.wait_for(lambda: s.recording_frames() > R.RATE // 2, 10, what="the monitor's recording")
    time.sleep(max(0.0, quiet_since + OUTPUT_REST_S + 0.5 - time.monotonic()))
    H.wait_for(lambda: not server.streams(), 10, interval=0.2, what="the program's stream let go")


def test_server_first_note(ctx):
    """On PipeWire: channel 1 played three times; every melody is heard whole, and the time
    from the key to the first note's attack reaching the sink is printed (a figure only)."""
    with ctx.sound_server() as server, ctx.session(sound_server=server, record_at_start=True, trace=True,
                                                         file_clock=True) as s:
        ctx.start(s)
        ctx.wait_button(s, PAUSED, KEY_EFFECT_TIMEOUT, holding="1")
        streams = server.streams()
        check([st.get("application.name") for st in streams] == ["Tonarelle"]
              and streams[0].get("media.role") == "music",
              "the stream is not named Tonarelle with the role music: %s" % streams)
        latencies, played = zip(*[hear_channel1(ctx, s, "melody %d" % (k + 1)) for k in range(3)])
        ctx.close_and_read(s)
        judge_channel1(s, played)
    print("space -> first note on PipeWire: %s ms" % ", ".join("%.1f" % v for v in latencies))


def test_server_rest(ctx):
    """On PipeWire: left alone, the program lets go of its stream and the sink suspends;
    the next melody is then heard whole."""
    with ctx.sound_server() as server, ctx.session(sound_server=server, trace=True, file_clock=True) as s:
        ctx.start(s)
        ctx.wait_button(s, PAUSED, KEY_EFFECT_TIMEOUT, holding="1")
        H.wait_for(lambda: not server.streams() and server.sink_state() == "SUSPENDED", 20,
                   interval=0.2, what="the stream let go and the sink suspended (now %s, %s)"
                   % (server.streams(), server.sink_state()))
        print("the sink suspended %.1f s after the program started" % (time.monotonic() - s.t_start))
        s.record_server()
        H.wait_for(lambda: s.recording_frames() > R.RATE // 2, 10, what="the monitor's recording")
        _, played = hear_channel1(ctx, s, "after the rest")
        check(s.stderr() == "", "messages on stderr: %r" % s.stderr())
        ctx.close_and_read(s)
        judge_channel1(s, [played])


def server_restart(ctx, extra_env):
    """On PipeWire: the server killed during a melody and started again; the program goes on,
    says once that the output is lost and once that it is back, and the next melody is heard
    whole."""
    with ctx.sound_server() as server, ctx.session(sound_server=server, trace=True, file_clock=True,
                                                   extra_env=extra_env) as s:
        ctx.start(s)
        ctx.play_channel(s, "1")
        time.sleep(1.0)
        server.kill()
        ctx.wait_button(s, PAUSED, MELODY_TIMEOUT)
        quiet_since = time.monotonic()
        server.start()
        server_settled(server, s, quiet_since)
        _, played = hear_channel1(ctx, s, "after the restart")
        ctx.close_and_read(s)
        judge_channel1(s, [played])
        check(s.stderr() == LOST_LINE + BACK_LINE, "stderr is not one line lost, one back: %r" % s.stderr())


def test_server_restart(ctx):
    """See server_restart: through the program's own PipeWire stream, which hears of the loss
    from the server's connection."""
    server_restart(ctx, {})


def test_server_restart_sdl(ctx):
    """See server_restart: with SDL_AUDIODRIVER=pipewire as a user may set it (SDL's PipeWire
    driver, no other to fall back on while the server is gone), which tells nothing of the
    loss: the callbacks stop."""
    server_restart(ctx, {"SDL_AUDIODRIVER": "pipewire"})


def test_server_appears(ctx):
    """No sound server when the program starts: it says so and plays silently; once a
    server has started, the next melody is heard whole, and the program says the output is
    back."""
    server = ctx.sound_server()
    try:
        with ctx.session(sound_server=server, trace=True, file_clock=True) as s:
            ctx.start(s)
            check(re.fullmatch(r"AudioEngine: no audio output \([^\n]*\): playing silently\n", s.stderr()),
                  "no single line saying there is no output: %r" % s.stderr())
            ctx.play_channel(s, "1")
            ctx.wait_button(s, PAUSED, MELODY_TIMEOUT)
            quiet_since = time.monotonic()
            server.start()
            server_settled(server, s, quiet_since)
            _, played = hear_channel1(ctx, s, "once the server is there")
            ctx.close_and_read(s)
            judge_channel1(s, [played])
            check(s.stderr().endswith("playing silently\n" + BACK_LINE), "no line saying the output is back: %r"
                  % s.stderr())
    finally:
        server.close()

def stopped_server_close(ctx, kind):
    """A server that stops answering (all its processes sent SIGSTOP) never holds the exit:
    a close request takes the window away within CLOSE_TO_GONE_MS and ends the program with
    status 0, both when the server was stopped before the program started (its first open
    never returns) and when it stopped during channel 1."""
    with ctx.sound_server(kind) as server:
        server.pause()
        try:
            with ctx.session(sound_server=server) as s:
                ctx.start(s)
                at_start = close_timed(s, "with the %s server stopped since before the start" % kind)
        finally:
            server.resume()
        with ctx.session(sound_server=server) as s:
            ctx.start(s)
            ctx.play_channel(s, "1")
            s.wait_stdout(CHANNEL1_LINE, 20, what="channel 1's first note")
            time.sleep(0.5)
            server.pause()
            try:
                time.sleep(0.5)
                during = close_timed(s, "during channel 1, the %s server stopped 0.5 s before" % kind)
            finally:
                server.resume()
    print("%s stopped: closed %.0f ms after the request (stopped before the start), %.0f ms (stopped during "
          "channel 1)" % (kind, at_start, during))


def test_server_stopped_close(ctx):
    """On PipeWire: see stopped_server_close."""
    stopped_server_close(ctx, "pipewire")


def test_pulseaudio_stopped_close(ctx):
    """On PulseAudio: see stopped_server_close."""
    stopped_server_close(ctx, "pulseaudio")


def test_server_pause(ctx):
    """On PipeWire: during the scale (0: 21 notes, 300 ms apart) the server stops for 0.6 s
    (SIGSTOP, SIGCONT), then the program itself for 3 s (as Ctrl-Z and fg, or a debugger):
    neither is a loss. Nothing is said on stderr, the program's stream is the one it opened
    (not closed and opened again), and the scale goes on to its 21st note."""
    with ctx.sound_server() as server, ctx.session(sound_server=server, trace=True) as s:
        ctx.start(s)
        # the scale waits out its notes' lengths
        s.press("0", lambda: H.main_thread_state(s.proc.pid) == "deadline", KEY_EFFECT_TIMEOUT, what="the scale")
        time.sleep(0.5)
        opened = [st["index"] for st in server.streams()]
        server.pause()
        time.sleep(0.6)
        server.resume()
        time.sleep(0.3)
        os.killpg(s.proc.pid, signal.SIGSTOP)
        time.sleep(3.0)
        os.killpg(s.proc.pid, signal.SIGCONT)
        time.sleep(0.5)
        now = [st["index"] for st in server.streams()]
        check(s.stderr() == "", "a pause was taken for a loss: %r" % s.stderr())
        check(now == opened and len(opened) == 1, "the stream was opened again: streams %s before the pauses, "
              "%s after" % (opened, now))
        time.sleep(21 * 0.3)  # the rest of the scale, at most
        ctx.close_and_read(s)
        check(s.stderr() == "", "a pause was taken for a loss: %r" % s.stderr())
        starts = len(s.audio_trace().starts)
        check(starts == 21, "the scale placed %d notes, not 21" % starts)
        print("server and program paused during the scale: no loss, the same stream, 21 notes placed")


TESTS = {name[len("test_"):]: fn for name, fn in globals().items() if name.startswith("test_")}


def main():
    return H.run_named_test(TESTS, Context, 170, lambda parser: parser.add_argument(
        "--shots", help="keep the screenshots in this folder"))

if __name__ == "__main__":
    sys.exit(main())
