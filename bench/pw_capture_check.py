#!/usr/bin/python3
"""Checks how bench/pw_capture dates a recording, on a private PipeWire server's null sink.

pw_timecode, a native playback stream, plays for --seconds a timecode in which every frame
carries the moment the stream reckons, by its own pw_time (pw_stream.h's sum, and the
buffer's own cycle: see pw_timecode.c), that the sink plays it; pw_capture records the
sink's monitor meanwhile. Every recorded frame is dated by the capture's buffers and
compared with the moment it carries. Two things are done to the capture on the way, to show what each looks like:

  stopped   a third of the way, pw_capture is stopped (SIGSTOP) for 100 ms: it misses the
            graph's cycles meanwhile; those frames are not in the recording;
  quantum   two thirds of the way, another capture asks for 128-frame cycles for 2 s: the
            graph's quantum changes from --latency to 128 and back.

Printed: the cycles seen, every break in the dating (where a buffer's date is not where the
one before ended), and the error of the dates (capture's date - timecode's), in frames, for
the buffers dated surely (each follows the cycle of the one before) and for the late ones
(pw_capture.c tells why those may be a cycle off), each buffer that is off listed: those
dated surely are off only where the quantum changes, by the step of the graph's clock there.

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


def decode(stereo):
    """The timecode of each frame (modulo 65536), or -1 where a frame carries none."""
    lo, hi = (np.rint((stereo[:, c].astype(np.int64) - 32) / 64).astype(np.int64) for c in (0, 1))
    code = lo + 256 * hi
    code[(stereo[:, 0] <= 0) | (stereo[:, 1] <= 0)] = -1
    return code


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=20.0, help="length of the timecode (default 20)")
    parser.add_argument("--latency", type=int, default=256, help="pw_capture's cycle, frames (default 256)")
    parser.add_argument("--tool", help="folder holding pw_capture and pw_timecode (default build-bench/bench, "
                                       "then build/bench)")
    args = parser.parse_args()
    root = os.path.dirname(HERE)
    capture_tool = C.tool([os.path.join(root, "build-bench"), os.path.join(root, "build")], "pw_capture", args.tool)
    timecode_tool = os.path.join(os.path.dirname(capture_tool), "pw_timecode")

    with S.SoundServer("pipewire") as server, tempfile.TemporaryDirectory() as folder:
        env = server.env()
        recorder = C.Recorder(capture_tool, env, S.SINK, os.path.join(folder, "capture.raw"), args.latency)
        with recorder:
            time.sleep(0.5)
            player = subprocess.Popen([timecode_tool, "%.1f" % args.seconds, S.SINK], env=env,
                                      stdout=subprocess.PIPE, text=True)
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
            t0 = int(player.communicate(timeout=args.seconds + 30)[0].split()[1]) / 1e9
            time.sleep(0.3)
            cap = recorder.stop()

    def at(t):
        return t - cap.played[0]
    print("capture: %d buffers, %.1f s; cycles (frames: buffers) %s" % (
        len(cap.played), len(cap) / cap.rate, ", ".join("%d: %d" % kv for kv in sorted(cap.quanta().items()))))
    print("stopped for 100 ms at %.3f s; another capture asked 128 frames from %.3f s to %.3f s" % (
        at(stopped), at(changed), at(changed + 2)))
    breaks = cap.breaks()
    print("breaks in the dating: %d" % len(breaks))
    for frame, step in breaks:
        print("  at %.3f s: %+.3f ms (%s)" % (at(cap.time_of(frame)), 1000 * step,
                                                "frames missing" if step > 0 else "dates overlap"))

    # Each frame's date against the moment its timecode carries, unwrapped around the date.
    code = decode(cap.stereo)
    counts = np.diff(cap.first + [len(cap)])
    dates = np.repeat(cap.played, counts) + (np.arange(len(cap)) - np.repeat(cap.first, counts)) / cap.rate
    coded = code >= 0
    reckoned = (dates - t0) * cap.rate
    full = code + 65536 * np.rint((reckoned - code) / 65536)
    error = np.rint(reckoned - full).astype(np.int64)
    def off(k):
        frames = slice(cap.first[k], cap.first[k] + cap.frames[k])
        return error[frames][coded[frames]]
    print("frames with a timecode: %d of %d" % (coded.sum(), len(cap)))
    for sure in (True, False):
        buffers = [k for k in range(len(cap.first)) if cap.sure[k] == sure]
        errors = np.concatenate([off(k) for k in buffers] or [np.zeros(0, dtype=np.int64)])
        wrong = [k for k in buffers if np.any(off(k) != 0)]
        print("%s: %d buffers, %d frames with a timecode; error in frames (frames): %s; buffers off: %d%s" % (
            "dated surely (the cycle after the last buffer's)" if sure else
            "dated unsurely (a late callback)", len(buffers), len(errors),
            ", ".join("%+d: %d" % (e, n) for e, n in zip(*np.unique(errors, return_counts=True))) or "-",
            len(wrong), "".join("\n  at %.3f s: %+d frames" % (at(cap.played[k]), int(np.median(off(k))))
                                for k in wrong)))


if __name__ == "__main__":
    main()
