#!/usr/bin/python3
"""End-to-end tests on a PipeWire server of the test's own whose graph changes under the
program's stream, as pw-metadata changes it (the server's "settings"):

    server_graph_test.py --program BUILD/tonarelle --wm-close BUILD/tests/program/wm_close --source-dir SRC TEST

  quantum      the quantum forced to 1024 frames during the scale and given back: the one
               note due across the change moves, by at most the latency the larger quantum
               adds, and every other keeps its spacing; none moves as it is given back;
  forced_rate  the graph's rate forced to 44.1 kHz before the program starts: the program's
               stream takes it (the server converts nothing).

Where each start went comes from the engine's audio trace (harness.AudioTrace): the frame it
was placed at, and when the server said each buffer's first frame is heard (bench/placement.sh
checks those times against the sink: they agree to the frame). CTest runs each TEST as a test
of its own (labels e2e, server)."""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness as H  # noqa: E402
import sound_server as S  # noqa: E402
from harness import check  # noqa: E402

KEY_EFFECT_TIMEOUT = 10
SCALE_NOTES, SCALE_STEP = 21, 0.3  # key 0: the scale, a note every 300 ms
# The quantum the program's stream asks for, and the one forced on the graph.
QUANTUM, FORCED_QUANTUM = 256, 1024
# Seconds into the scale when the quantum is forced, and when it is given back.
FORCED_FROM, FORCED_UNTIL = 1.6, 3.7
# A spacing of the sound this close to the spacing of the calls is kept (the trace tells the
# frames exactly; this is a frame's rounding and the server's clock's own wobble).
KEPT = 0.001


class HeardTrace(H.AudioTrace):
    """The audio trace with, for each buffer, when the engine was told its first frame is heard
    (its fifth field)."""

    def __init__(self, path):
        super().__init__(path)
        with open(path) as f:
            self.heard = [float(v[4]) for v in (line.split() for line in f) if v[0] == "buffer" and len(v) == 5]
        check(len(self.heard) == len(self.buffers), "the audio trace tells no heard time of its buffers")

    def heard_at(self, frame):
        k = self._buffer_of(frame)
        return self.heard[k] + (frame - self.buffers[k][1]) / self.rate


def play_scale(ctx, server, during=None):
    """Plays the scale (key 0) to its end, calling during(scale's start) meanwhile; gives the
    audio trace once the program has ended."""
    with ctx.session(sound_server=server) as s:
        s.find_window()
        check(H.wait_state(s, True, 30, 6), "the program did not settle after start-up")
        s.focus()
        s.press("0", lambda: H.main_thread_state(s.proc.pid) == "deadline", KEY_EFFECT_TIMEOUT, what="the scale")
        started = time.monotonic()
        if during:
            during(started)
        time.sleep(max(0.0, started + SCALE_NOTES * SCALE_STEP + 0.5 - time.monotonic()))
        s.close_request()
        check(s.wait_exit(10) == 0, "the program did not end well after the close request; stderr:\n%s"
              % s.stderr()[-2000:])
        check(s.stderr() == "", "messages on stderr: %r" % s.stderr())
        return HeardTrace(s.trace_path)


def test_quantum(ctx):
    with ctx.sound_server() as server:
        def force(started):
            time.sleep(max(0.0, started + FORCED_FROM - time.monotonic()))
            server.set_setting("clock.force-quantum", FORCED_QUANTUM)
            time.sleep(max(0.0, started + FORCED_UNTIL - time.monotonic()))
            server.set_setting("clock.force-quantum", 0)
        trace = play_scale(ctx, server, force)
    sizes = [frames for _, _, frames in trace.buffers]
    check(FORCED_QUANTUM in sizes and sizes[-1] == QUANTUM, "the graph's quantum did not go to %d and back: "
          "buffers of %s frames" % (FORCED_QUANTUM, sorted(set(sizes))))
    starts = trace.starts
    check(len(starts) == SCALE_NOTES, "the scale placed %d notes, not %d" % (len(starts), SCALE_NOTES))
    # How much longer a call waits for its sound with the larger quantum: a cycle more to be
    # asked for, and a cycle more ahead of the sound.
    growth = 2.0 * (FORCED_QUANTUM - QUANTUM) / trace.rate
    errors = [(trace.heard_at(b.frame) - trace.heard_at(a.frame)) - (b.call - a.call)
              for a, b in zip(starts, starts[1:])]
    moved = [(k + 2, e) for k, e in enumerate(errors) if abs(e) > KEPT]
    listed = ", ".join("note %d by %+.2f ms" % (note, 1000 * e) for note, e in moved) or "none"
    check(len(moved) <= 1 and all(-KEPT <= e <= growth + KEPT for _, e in moved),
          "more than one note moved, or one by more than the larger quantum's %.1f ms: %s" % (1000 * growth, listed))
    print("quantum %d -> %d -> %d during the scale: moved %s; the other spacings within %.3f ms"
          % (QUANTUM, FORCED_QUANTUM, QUANTUM, listed, 1000 * max([abs(e) for e in errors if abs(e) <= KEPT],
                                                                  default=0)))


def test_forced_rate(ctx):
    forced = 44100
    with ctx.sound_server() as server:
        server.set_setting("clock.force-rate", forced)
        rates = []

        def look(_):
            time.sleep(1.0)
            out = server.pactl("list", "sink-inputs").stdout
            # pactl's line of each stream's sample format ends in its rate ("s16le 2ch 44100Hz").
            rates.extend(line.split()[-1] for line in out.splitlines() if line.strip().startswith("Sample Spec"))
        trace = play_scale(ctx, server, look)
    check(trace.rate == forced, "the program chose %d Hz on a graph forced to %d Hz" % (trace.rate, forced))
    check(rates == ["%dHz" % forced], "the program's stream is not the one stream at %d Hz: %s" % (forced, rates))
    sizes = sorted(set(frames for _, _, frames in trace.buffers))
    check(sizes == [QUANTUM], "the stream's buffers are of %s frames, not all of the quantum %d (a resampler "
          "between the stream and the graph asks for a frame more or less each cycle)" % (sizes, QUANTUM))
    print("graph forced to %d Hz: the program's stream at %s, every buffer %d frames" % (forced, rates[0], QUANTUM))


class Context:
    def __init__(self, args):
        self.args = args

    def session(self, **kw):
        return H.Session(self.args.program, self.args.source_dir, wm_close=self.args.wm_close,
                         work_dir=self.args.work_dir, trace=True, **kw)

    def sound_server(self):
        check(S.available("pipewire"), "PipeWire is not installed (bash scripts/setup.sh --tests installs it)")
        return S.SoundServer("pipewire")


TESTS = {name[len("test_"):]: fn for name, fn in globals().items() if name.startswith("test_")}


def main():
    return H.run_named_test(TESTS, Context, 80)

if __name__ == "__main__":
    sys.exit(main())
