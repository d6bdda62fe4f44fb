#!/usr/bin/python3
"""End-to-end tests: the real program in Xvfb, driven by keys, looked at and listened to.

    e2e_test.py --program BUILD/tonarelle --wm-close BUILD/wm_close --source-dir SRC TEST
    e2e_test.py ... --shots DIR TEST      (also keeps the test's screenshots in DIR)

Each TEST is one function below (test_<name>); CTest runs each as a test of its own.
"""

import argparse
import os
import re
import signal
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as H  # noqa: E402
import recording as R  # noqa: E402
from harness import check  # noqa: E402

BANNER = "===Tonarelle===     version de Test"
BUTTON_POS = (50, 100)
BUTTON_FILES = ["Bouton.png", "Bouton_pause.png", "Bouton_play.png"]
NO_CHANNEL, PAUSED, PLAYING = 0, 1, 2
STATE_NAMES = ["no channel", "paused", "playing"]
NOTE_NAMES = {name: k + 1 for k, name in enumerate(R.DEGREE_NAMES)}

# Timing: the spacing of two onsets in the recording may differ this much from the duration
# printed (or known) for the first note; scheduling on a busy machine accounts for most of it.
SPACING_TOLERANCE_MS = 40
MELODY_TIMEOUT = 60  # a melody, with its pianos loaded, ends well within this


class Pictures:
    """What the window should show, composed from the program's own picture files."""

    def __init__(self, source_dir):
        img = os.path.join(source_dir, "rsrc", "img")
        self.background = H.read_png(os.path.join(img, "Background.png"))[..., :3]
        self.buttons = [H.read_png(os.path.join(img, "gui", f)) for f in BUTTON_FILES]

    def size(self):
        return self.background.shape[1], self.background.shape[0]

    def screen(self, state):
        """The whole window with the button of a state on the background."""
        return H.composite(self.background, self.buttons[state], *BUTTON_POS)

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
        return H.Session(self.args.program, self.args.source_dir, wm_close=self.args.wm_close, **kw)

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

    def wait_button(self, s, state, timeout):
        """Waits until the button of a state is on screen; gives that screenshot."""
        seen = []

        def shows():
            shot = self.shot_quietly(s)
            got, diff, _ = self.pictures.button_state(shot)
            seen.append((STATE_NAMES[got], round(diff, 1)))
            return shot if got == state and diff < 12 else None
        try:
            return H.wait_for(shows, timeout, interval=0.1, what="the %s button" % STATE_NAMES[state])
        except H.E2EFailure as e:
            raise H.E2EFailure("%s; last seen: %s" % (e, seen[-3:]))

    def shot_quietly(self, s):
        return s.screenshot()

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


def load_recording(s, settle=0.5):
    """The recording once the driver has written the end of the music."""
    time.sleep(settle)
    return R.load(s.recording)


def check_melody(x, notes, label, clock, start=0):
    """The recording from `start` holds the melody: one onset per (MIDI note, duration ms),
    each sounding its note, spaced by the durations (in wall-clock time, see
    RecordingClock), with no other clear attack between. Gives the onsets."""
    found = R.follow_melody(x, notes, start)
    heard = ["%.3f" % ((start + i) / R.RATE) for i, _ in R.onset_candidates(x[start:], 20.0)]
    check(found is not None, "%s: the recording does not hold the %d notes %s in order "
          "(clear attacks at %s s)" % (label, len(notes), " ".join(R.note_name(m) for m, _ in notes), heard))
    worst = 0.0
    at = [clock.frame_time(f) for f in found]
    for k in range(1, len(found)):
        spacing = (at[k] - at[k - 1]) * 1000.0
        printed = notes[k - 1][1]
        worst = max(worst, abs(spacing - printed))
        check(abs(spacing - printed) <= SPACING_TOLERANCE_MS,
              "%s: note %d (%s) lasts %.0f ms in the recording, %d expected (notes at %s s)"
              % (label, k, R.note_name(notes[k - 1][0]), spacing, printed,
                 ["%.3f" % (o / R.RATE) for o in found]))
    extra = R.extra_onsets(x, found)
    check(not extra, "%s: attacks of no note at %s s" % (label, ["%.3f" % (o / R.RATE) for o in extra]))
    print("%s: %d notes heard, spacing within %.0f ms of the durations" % (label, len(found), worst))
    return found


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
    the banner and 20 notes on standard output, and the 20 notes in the recording."""
    with ctx.session() as s:
        ctx.start(s)
        s.key("1")
        ctx.wait_button(s, PAUSED, 5)
        s.key("space")
        ctx.wait_button(s, PLAYING, 5)
        ctx.shot(s, "playing")
        s.wait_stdout(re.escape(BANNER), 20, what="the banner")
        ctx.wait_button(s, PAUSED, MELODY_TIMEOUT)
        ctx.shot(s, "ended")
        x = load_recording(s)
        notes = parse_channel1(ctx.close_and_read(s))
    check_melody(x, [(R.sounding_midi(d, o), t) for d, o, t in notes], "channel 1", s.clock)


def test_space_before_channel(ctx):
    """Space with no channel plays nothing; the first number key then starts the melody
    without another space."""
    with ctx.session() as s:
        ctx.start(s)
        s.key("space")
        time.sleep(1.5)
        check(s.stdout() == "", "output after space alone: %r" % s.stdout())
        got, diff, _ = ctx.pictures.button_state(ctx.shot(s, "space-alone"))
        check(got == NO_CHANNEL, "space alone shows the %s button" % STATE_NAMES[got])
        x = R.load(s.recording)
        check(len(x) > R.RATE and np.abs(x).max() < 1e-3, "sound after space alone")
        s.key("1")
        s.wait_stdout(re.escape(BANNER), 20, what="the melody started by 1 alone")
        ctx.wait_button(s, PAUSED, MELODY_TIMEOUT)
        x = load_recording(s)
        notes = parse_channel1(ctx.close_and_read(s))
    check_melody(x, [(R.sounding_midi(d, o), t) for d, o, t in notes], "channel 1 after space", s.clock)


def test_scale(ctx):
    """0 plays the piano's 21 notes, Do3 to Si5, 300 ms apart."""
    with ctx.session() as s:
        ctx.start(s)
        start = s.recording_frames()
        s.key("0")
        scale = [R.midi_note(d, o) for o in (3, 4, 5) for d in range(1, 8)]

        def heard_all():
            x = R.load(s.recording)
            found = R.onsets(x[start:])
            # done when the last note (Si5) has sounded for a while
            return x if found and len(x) - start - found[-1] > 0.6 * R.RATE and \
                R.sounds_like(x, start + found[-1], None, scale[-1]) else None
        x = H.wait_for(heard_all, MELODY_TIMEOUT, interval=0.5, what="the scale's last note")
        check(s.stdout() == "", "the scale wrote %r" % s.stdout())
        ctx.close_and_read(s)
    check_melody(x, [(m, 300) for m in scale], "test scale", s.clock, start)


def test_close_request_exits(ctx):
    """A close request right after start-up ends the program with status 0 at once."""
    with ctx.session() as s:
        s.find_window()
        time.sleep(0.3)
        ctx.close_and_read(s)


TESTS = {name[len("test_"):]: fn for name, fn in globals().items() if name.startswith("test_")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--wm-close", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--shots", help="keep the screenshots in this folder")
    parser.add_argument("--timeout", type=int, default=170, help="seconds before the test gives up")
    parser.add_argument("test", choices=sorted(TESTS))
    args = parser.parse_args()

    def give_up(*_):
        raise H.E2EFailure("test %s took longer than %d s" % (args.test, args.timeout))
    signal.signal(signal.SIGALRM, give_up)
    signal.alarm(args.timeout)
    start = time.monotonic()
    try:
        TESTS[args.test](Context(args))
    except H.E2EFailure as e:
        print("FAIL %s: %s" % (args.test, e))
        return 1
    print("PASS %s (%.1f s)" % (args.test, time.monotonic() - start))
    return 0


if __name__ == "__main__":
    sys.exit(main())
