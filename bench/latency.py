#!/usr/bin/python3
"""Latency from the space key to the first note of channel 1, the first time and later times.

Each program runs in a private Xvfb and plays into each output of --outputs: SDL's disk audio
driver (as in most end-to-end tests), or a sound server of its own, PipeWire (with WirePlumber
and its PulseAudio server) or PulseAudio, whose null sink's monitor is recorded.
Key 1 chooses channel 1; then space is pressed, and once the melody has ended and died away,
pressed again, --presses times in all. Each round is a fresh program, so its first press is
the program's first melody (the piano's samples are loaded then); the programs take turns,
round by round, so that all see the same load. For each press:

  key      the moment the key press was sent to the window: the tool key_sender (built with
           the end-to-end tests; see --tools) is connected to the X server beforehand
           and tells the monotonic time just before sending and just after the server handled
           it; the middle is taken, the half-width is printed as the key's uncertainty;
  banner   when the program flushed its banner line (it writes it, then creates the piano);
  note     when it flushed the line end that comes just before the first note is played;
  onset    when the first note's attack would reach a loudspeaker, read in the recording:
           the first sample at 5 % of the recording's peak after the key, placed in time by
           the file's growth (a separate process polls its size every 2 ms; a frame is placed
           at the smallest write time minus the frames written after it, over the next
           0.3 s of writes). SDL's disk driver writes a buffer about every 11.6 ms, the
           monitor's recorder about every 5 ms, so this is good to a few milliseconds, plus
           the polling's 2 ms. On a server, this is when the sink played the frame.

Printed: key -> onset (the latency), and its parts key -> banner (reaction of the main loop),
banner -> note (making the piano: 21 samples), note -> onset (the audio engine's start latency);
then a table per program, first press and later presses: median (min-max, count). Figures
only; nothing fails on slowness.

    bench/latency.sh [--runs ROUNDS] [--presses N] [--outputs disk,pipewire,pulseaudio] [--tools DIR]
                     [PROGRAM ...]
"""

import os
import re
import time

import programs as P
from programs import H
import recording as R  # found beside the harness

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


def round_of(program, key_tool, presses, output):
    """A fresh program, channel 1 played presses times: gives the figures of each press and
    the largest uncertainty of a key's time."""
    figures, widths = [], []
    # The monitor is recorded from before the program starts: the sink never suspends.
    with P.output_server(output) as server, \
            P.session(program, sound_server=server, record_at_start=server is not None) as s:
        s.find_window()
        time.sleep(0.5)
        s.key("1")
        time.sleep(0.5)
        keys = s.key_sender(key_tool, "space")
        for _ in range(presses):
            key, width, out_before = press_space(keys, s)
            widths.append(width)
            wait_melody(s, out_before)
            figures.append(measure(s, key, out_before))
        keys.close()
    return figures, max(widths)


def main():
    parser = P.parser(__doc__.split("\n\n")[0], runs=3)
    parser.add_argument("--presses", type=int, default=3, help="presses of space per round (default 3)")
    parser.add_argument("--outputs", default="disk", help="comma-separated, of %s (default disk)"
                        % ", ".join(P.OUTPUTS))
    args = parser.parse_args()
    outputs = args.outputs.split(",")
    H.check(all(o in P.OUTPUTS for o in outputs), "unknown output in %s" % args.outputs)
    H.check(args.presses >= 2, "two presses at least: the first and a later one")
    progs = P.programs(args)
    key_tool = os.path.join(P.tools_dir(args, ["key_sender"]), "key_sender")
    labels = [P.describe(p) for p in progs]
    widths = []
    for output in outputs:
        widths += measure_output(output, progs, labels, key_tool, args)
    print("uncertainty: key time +-%.2f ms; placement of the recording in time: a few ms"
          % (1000 * max(widths, default=0)))


def measure_output(output, progs, labels, key_tool, args):
    results = {program: {"first": [], "later": [], "failed": 0} for program in progs}
    widths = []
    for r in range(args.runs):
        for letter, program in zip("ABCDEFGH", progs):  # in turn, so that both see the same load
            done = P.attempt("%s %s round %d" % (letter, output, r + 1), round_of, program, key_tool,
                             args.presses, output)
            if done is None:
                results[program]["failed"] += 1
                continue
            figures, width = done
            widths.append(width)
            results[program]["first"].append(figures[0])
            results[program]["later"] += figures[1:]
            for press, m in enumerate(figures, 1):
                print("%s %s round %d, press %d: space -> first note %6.1f ms  (reaction %5.1f, piano %6.1f, "
                      "engine %5.1f)" % (letter, output, r + 1, press, 1000 * m["latency"], 1000 * m["reaction"],
                                         1000 * m["piano"], 1000 * m["engine"]), flush=True)
    rows = []
    for which, name in (("first", "first press"), ("later", "later presses")):
        for part, what in (("latency", "space -> first note"), ("engine", "  of which engine start")):
            rows.append(("%s, %s" % (name, what),
                         [P.summary([m[part] for m in results[p][which]], "ms", 1000.0) for p in progs]))
    rows.append(("rounds failed", ["%d of %d" % (results[p]["failed"], args.runs) for p in progs]))
    P.print_table("Channel 1 on %s, %d rounds per program of %d presses: median (min-max, count)"
                  % (output, args.runs, args.presses), labels, rows)
    return widths


if __name__ == "__main__":
    main()
