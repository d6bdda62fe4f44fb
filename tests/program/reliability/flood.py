#!/usr/bin/python3
"""Flood: 10,000 key and mouse events sent to the real program while a melody plays.

    flood.py --program BUILD/tonarelle --wm-close BUILD/wm_close --source-dir SRC

While channel 5's melody blocks the program, the x_flood tool sends as fast as it can 4,000 key
strokes (press and release: 8,000 events) of keys that all have a reaction when pressed alone (space, 2, a,
0) and some that have none (3, b, Escape, F1), then 1,000 clicks (2,000 events), and
finally presses 1 and keeps it down. The rules say: a key pressed and released during the
melody has no effect; a key still held when the melody ends counts as one press. So once
the melody has ended the program must be back waiting for input, having started nothing
(no new melody, no scale, no panel), with channel 1 chosen; released, then space must
play channel 1's melody. The window is then closed; the status must be 0.

Before the key is released, the information panel is opened and closed: the X server may
lag behind on a loaded machine, and the panel shows that the program has taken every
event sent before it.
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, HERE)
import harness as H  # noqa: E402
from fault_matrix import BANNER, Screens, panel_shown, press_until_busy, shoot, wait_idle  # noqa: E402

FLOOD_KEYS = ["space", "2", "a", "0", "3", "b", "Escape", "F1"]
KEY_STROKES = 4000   # 8,000 events
CLICKS = 1000        # 2,000 events
CH1_NOTE = re.compile(r"\n(Do|Re|Mi|Fa|Sol|La|Si)[1-7] duree\(millisecondes\):\d+")
CH5_POSITION = re.compile(r"cursmelodie : \d+/(\d+)")
# Beats the melody must still have to play once the flood is sent, so that the program
# reads every event of it while the melody blocks (a beat is 250 ms).
BEATS_LEFT = 4
# Sessions tried until one melody outlasts the flood (on a loaded machine, sending it
# takes longer than some melodies last).
ATTEMPTS = 5


def beats_left(out):
    """How many beats channel 5's first melody has still to print: it prints its position
    on each beat and goes through its melody twice. None before its first beat."""
    found = CH5_POSITION.findall(out)
    return 2 * int(found[0]) - len(found) if found else None


def flood(s):
    """Sends the whole flood, the held key last; gives the seconds the X server took."""
    result = subprocess.run([s.x_flood_tool, s.window, str(KEY_STROKES), str(CLICKS), "1"] + FLOOD_KEYS,
                            env=dict(os.environ, DISPLAY=s.display), capture_output=True, text=True,
                            timeout=120)
    H.check(result.returncode == 0, "x_flood failed: %s" % result.stderr)
    return float(result.stdout)


def flood_once(args):
    """One session; gives (conclusive, figures). Not conclusive when the melody had fewer
    than BEATS_LEFT beats left once the flood was sent (a random melody can be short)."""
    figures = {}
    with H.Session(args.program, args.source_dir, wm_close=args.wm_close) as s:
        screens = Screens(args.source_dir, set())
        s.find_window()
        s.wait_geometry(screens.size)
        H.check(wait_idle(s, 40), "the program did not settle after start-up")
        s.focus()

        s.key_down("5")
        started = press_until_busy(s, "space")
        s.key_up("5")
        H.check(started, "channel 5's melody did not start")
        t0 = time.monotonic()
        figures["seconds to send"] = round(flood(s), 2)
        figures["events sent"] = 2 * KEY_STROKES + 2 * CLICKS + 1
        # Read from the program's own output, not a clock: the flood counts only when the
        # first melody still had beats to play once it was sent.
        out_before_end = s.stdout()
        left = beats_left(out_before_end)
        figures["beats left"] = left
        if left is None or left < BEATS_LEFT or out_before_end.count(BANNER) != 1:
            s.key_up("1")
            return False, figures
        out_before_end = len(out_before_end)

        H.check(wait_idle(s), "the program did not come back from the melody and the flood")
        figures["seconds from flood to idle"] = round(time.monotonic() - t0, 2)
        out_at_end = s.stdout()
        # Nothing that a press-and-release asked for may happen now.
        time.sleep(2.0)
        H.check(wait_idle(s, 30), "the program started something after the flood")
        shot = shoot(s)
        H.check(not panel_shown(shot), "the information panel opened after the flood")
        H.check(screens.shows(shot, 1), "the window does not show the chosen-channel button after the flood")
        later = s.stdout()[len(out_at_end):]
        H.check(later == "", "something played after the flood: %r" % later[:300])
        H.check(out_at_end.count(BANNER) == 1, "channel 5 ran more than once: %d banners"
                % out_at_end.count(BANNER))
        figures["bytes printed by the melody"] = len(out_at_end)
        figures["bytes printed after the flood began"] = len(out_at_end) - out_before_end

        # The X server may still be delivering the flood (on a loaded machine it can lag
        # seconds behind). The information panel serves as a marker: once the program has
        # opened it, every event sent before it, the held 1 among them, has been taken.
        s.press("a", lambda: panel_shown(shoot(s)), 50, what="the panel after the flood")
        s.press("b", lambda: not panel_shown(shoot(s)), 20, what="the panel to close")
        H.check(wait_idle(s, 30), "the program did not come back from the panel")
        later = s.stdout()[len(out_at_end):]
        H.check(later == "", "something played after the flood: %r" % later[:300])

        # The held 1 counted as one press: space now plays channel 1.
        s.key_up("1")
        time.sleep(0.3)
        mark = len(s.stdout())
        H.check(press_until_busy(s, "space"), "space after the flood started nothing")
        H.check(wait_idle(s), "the melody after the flood did not end")
        time.sleep(0.3)
        after = s.stdout()[mark:]
        notes = CH1_NOTE.findall(after)
        H.check(after.startswith(BANNER) and len(notes) == 20,
                "space after the flood did not play channel 1 (the held key was lost): %r" % after[:300])
        s.close_request()
        status = s.wait_exit(20)
        H.check(status == 0, "status %s after the close request" % status)
        err = s.stderr()
        for sign in ("AddressSanitizer", "runtime error", "Segmentation"):
            H.check(sign not in err, "stderr shows %r" % sign)
    return True, figures


def main():
    parser = argparse.ArgumentParser()
    H.add_program_arguments(parser)
    parser.add_argument("--timeout", type=int, default=280)
    args = parser.parse_args()

    def give_up(*_):
        raise H.E2EFailure("the flood test took longer than %d s" % args.timeout)
    signal.signal(signal.SIGALRM, give_up)
    signal.alarm(args.timeout)
    try:
        for attempt in range(1, ATTEMPTS + 1):
            conclusive, figures = flood_once(args)
            print("attempt %d: %s" % (attempt, ", ".join("%s %s" % kv for kv in figures.items())), flush=True)
            if conclusive:
                print("PASS flood")
                return 0
            print("  the melody had fewer than %d beats left once the flood was sent; again" % BEATS_LEFT,
                  flush=True)
        print("FAIL flood: no melody outlasted the flood in %d attempts" % ATTEMPTS)
        return 1
    except H.E2EFailure as e:
        print("FAIL flood: %s" % e)
        return 1


if __name__ == "__main__":
    sys.exit(main())
