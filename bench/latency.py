#!/usr/bin/python3
"""Latency from the space key to the first note of channel 1, the first and the second time.

The program runs in a private Xvfb with SDL's disk audio driver (as in the end-to-end tests).
Key 1 chooses channel 1; then space is pressed (xdotool keydown), and once the melody has
ended and died away, pressed again. For each press:

  key      the moment the key press was sent to the window: the tool key_sender (built with
           the end-to-end tests, next to the program) is connected to the X server beforehand
           and tells the monotonic time just before sending and just after the server handled
           it; the middle is taken, the half-width is printed as the key's uncertainty;
  banner   when the program flushed its banner line (it writes it, then creates the piano);
  note     when it flushed the line end that comes just before the first note is played;
  onset    when the first note's attack would reach a loudspeaker, read in the recording:
           the first sample at 5 % of the recording's peak after the key, placed in time by
           the file's growth (a separate process polls its size every 2 ms; a frame is placed
           at the smallest write time minus the frames written after it, over the next
           0.3 s of writes). SDL's disk driver writes a 512-frame buffer about every 11.6 ms,
           so this is good to a few milliseconds, plus the polling's 2 ms.

Printed: key -> onset (the latency), and its parts key -> banner (reaction of the main loop),
banner -> note (making the piano: 21 samples), note -> onset (the audio engine's start latency).
Figures only; nothing fails on slowness.

    bench/latency.sh [path/to/tonarelle] [rounds]     default: build/tonarelle, 3 rounds
"""

import os
import re
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import harness as H  # noqa: E402
import recording as R  # noqa: E402

BANNER = "===Tonarelle===     version de Test\n"
NOTE_LINE = re.compile(r"\n(?:Do|Re|Mi|Fa|Sol|La|Si)\d duree")


def press_space(keys, s):
    """Presses space for 80 ms; gives (key time, half-width of its uncertainty, output length
    before)."""
    out_before = len(s.stdout())
    before, after = keys.send("press")
    time.sleep(0.08)
    keys.send("release")
    return (before + after) / 2, (after - before) / 2, out_before


def wait_melody(s, out_before, timeout=60):
    """Waits until the melody's 20th note line is out and the sound has died away."""
    def done():
        H.check(s.running(), "the program ended")
        out = s.stdout()[out_before:]
        # The banner's line end, then one line end before each of the 20 notes.
        return BANNER in out and out[out.index(BANNER):].count("\n") >= 21
    H.wait_for(done, timeout, interval=0.1, what="the melody")
    time.sleep(2.0)  # the last note (at most 250 ms) and the piano's release (1 s)


def measure(s, key, out_before):
    out = s.stdout()
    banner_at = out.index(BANNER, out_before)
    note_at = NOTE_LINE.search(out, banner_at + len(BANNER)).start()
    t_banner = s.clock.byte_time("stdout", banner_at + len(BANNER) - 1)
    t_note = s.clock.byte_time("stdout", note_at)
    x = R.load(s.recording)
    log = s.clock.logs["recording"]
    frame_at_key = max([size // 4 for t, size in log if t <= key] or [0])
    onset = R.first_sound(x / abs(x).max(), frame_at_key, 0.05)
    H.check(onset is not None, "no sound after the key")
    t_onset = s.clock.frame_time(onset)
    return {"latency": t_onset - key, "reaction": t_banner - key,
            "piano": t_note - t_banner, "engine": t_onset - t_note}


def main():
    program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(SOURCE, "build", "tonarelle")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    key_tool = os.path.join(os.path.dirname(os.path.abspath(program)), "tests", "e2e", "key_sender")
    H.check(os.access(key_tool, os.X_OK), "%s is not built (cmake --build <build> --target key_sender)" % key_tool)
    results = {1: [], 2: []}
    widths = []
    for r in range(rounds):
        with H.Session(program, SOURCE) as s:
            s.find_window()
            time.sleep(0.5)
            s.key("1")
            time.sleep(0.5)
            keys = s.key_sender(key_tool, "space")
            for press in (1, 2):
                key, width, out_before = press_space(keys, s)
                widths.append(width)
                wait_melody(s, out_before)
                results[press].append(measure(s, key, out_before))
            keys.close()
        for press in (1, 2):
            m = results[press][-1]
            print("round %d, press %d: space -> first note %6.1f ms  (reaction %5.1f, piano %6.1f, "
                  "engine %5.1f)" % (r + 1, press, 1000 * m["latency"], 1000 * m["reaction"],
                                     1000 * m["piano"], 1000 * m["engine"]))
    print()
    for press, name in ((1, "first time"), (2, "second time")):
        values = [1000 * m["latency"] for m in results[press]]
        engine = [1000 * m["engine"] for m in results[press]]
        print("%-11s: latency median %6.1f ms (min %6.1f, max %6.1f); of which the engine's start "
              "latency median %5.1f ms" % (name, statistics.median(values), min(values), max(values),
                                           statistics.median(engine)))
    print("uncertainty: key time +-%.2f ms; placement of the recording in time: a few ms"
          % (1000 * max(widths)))


if __name__ == "__main__":
    main()
