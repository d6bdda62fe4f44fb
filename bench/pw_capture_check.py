#!/usr/bin/python3
"""Checks how bench/pw_capture dates a recording, on a private PipeWire server's null sink.

pw_click, a native playback stream, plays a click every 100.3 ms for --seconds, each placed at
a moment it reckons by its own pw_time (PipeWire's documented sum for a playback stream);
pw_capture records the sink's monitor meanwhile. Each click is found in the recording, dated
by the capture's buffers and compared with the moment pw_click gave it. Two things are done
to the capture on the way, to show what each looks like in its dating:

  stopped   a third of the way, pw_capture is stopped (SIGSTOP) for 100 ms: it misses the
            graph's cycles meanwhile; those frames are not in the recording;
  quantum   two thirds of the way, another capture asks for 128-frame cycles for 2 s: the
            graph's quantum changes from --latency to 128 and back.

Printed: the cycles seen, every break in the dating (where a buffer's date is not where the
one before ended), and the clicks' error (recording's date - pw_click's), all of them and
those away from a break.

    bench/pw_capture_check.sh [--seconds S] [--latency FRAMES] [--tool DIR]
"""

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "program"))
import capture as C  # noqa: E402
import sound_server as S  # noqa: E402

EVERY = 0.1003


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=20.0, help="length of the clicks (default 20)")
    parser.add_argument("--latency", type=int, default=256, help="pw_capture's cycle, frames (default 256)")
    parser.add_argument("--tool", help="folder holding pw_capture and pw_click (default build-bench/bench, then "
                                       "build/bench)")
    args = parser.parse_args()
    root = os.path.dirname(HERE)
    capture_tool = C.tool([os.path.join(root, "build-bench"), os.path.join(root, "build")], "pw_capture", args.tool)
    click_tool = os.path.join(os.path.dirname(capture_tool), "pw_click")

    with S.SoundServer("pipewire") as server, tempfile.TemporaryDirectory() as folder:
        env = server.env()
        recorder = C.Recorder(capture_tool, env, S.SINK, os.path.join(folder, "capture.raw"), args.latency)
        with recorder:
            time.sleep(0.5)
            clicks = subprocess.Popen([click_tool, "%.1f" % args.seconds, S.SINK], env=env, stdout=subprocess.PIPE,
                                      text=True)
            time.sleep(args.seconds / 3)
            stopped = time.monotonic()
            recorder.proc.send_signal(signal.SIGSTOP)
            time.sleep(0.1)
            recorder.proc.send_signal(signal.SIGCONT)
            time.sleep(args.seconds / 3)
            other = C.Recorder(capture_tool, env, S.SINK, os.path.join(folder, "other.raw"), 128)
            changed = time.monotonic()
            time.sleep(2.0)
            other.stop()
            placed = [int(line.split()[1]) / 1e9 for line in clicks.communicate(timeout=args.seconds + 30)[0].split("\n")
                      if line.startswith("click")]
            time.sleep(0.3)
            cap = recorder.stop()

    print("capture: %d buffers, %.1f s; cycles (frames: buffers) %s" % (
        len(cap.played), len(cap) / cap.rate, ", ".join("%d: %d" % kv for kv in sorted(cap.quanta().items()))))
    print("stopped for 100 ms at %.3f s, another capture asked 128 frames from %.3f s to %.3f s" % (
        stopped - cap.played[0], changed - cap.played[0], changed + 2 - cap.played[0]))
    breaks = cap.breaks()
    print("breaks in the dating: %d" % len(breaks))
    for frame, step, missed in breaks:
        print("  at %.3f s: %+.3f ms (%s)" % (cap.time_of(frame) - cap.played[0], 1000 * step,
                                                "cycles missed" if missed else "the graph's clock stepped"))

    onsets = cap.clicks()
    found = np.array([cap.time_of(f) for f in onsets])
    span = (cap.played[0], cap.time_of(len(cap) - 1))
    errors, near = [], []
    break_times = [cap.time_of(f) for f, _, _ in breaks]
    missing = []
    for t in placed:
        if not span[0] <= t <= span[1]:
            continue
        k = int(np.argmin(np.abs(found - t))) if len(found) else None
        if k is None or abs(found[k] - t) > 0.05:
            missing.append(t)
            continue
        error = found[k] - t
        after_break = any(b <= t < b + 0.1 for b in break_times)
        (near if after_break else errors).append(error)
    print("clicks placed by pw_click while recorded: %d; found: %d; not found: %d%s" % (
        len(errors) + len(near) + len(missing), len(errors) + len(near), len(missing),
        " (at %s s)" % ", ".join("%.3f" % (t - cap.played[0]) for t in missing) if missing else ""))
    for what, values in (("away from a break", errors), ("within 100 ms after a break", near)):
        if values:
            v = 1000 * np.array(values)
            print("  %s: %d, error median %+.4f ms, min %+.4f, max %+.4f (a frame is %.4f ms)" % (
                what, len(v), np.median(v), v.min(), v.max(), 1000.0 / cap.rate))


if __name__ == "__main__":
    main()
