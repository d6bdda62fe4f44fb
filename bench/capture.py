"""Reading what bench/pw_capture recorded: a sink's monitor, 16-bit stereo, and beside it the
time at which the sink played the first frame of each buffer (see pw_capture.c). Also the
clicks of the timing SoundFont (make_click_sf2.py) found in it, each to the frame."""

import bisect
import os
import signal
import subprocess

import numpy as np

# A buffer whose date is this far from where the one before ended breaks the dating (as in
# pw_capture). At the graph's rate the dates follow each other to the nanosecond; through a
# resampler they wander by a frame.
BREAK = 0.0001


class CaptureError(RuntimeError):
    pass


class Capture:
    """A recording of pw_capture (path, and path + ".times"), its frames dated by its buffers."""

    def __init__(self, path):
        self.rate = None
        played, first, frames, ticks, durations = [], [], [], [], []
        with open(path + ".times") as f:
            for line in f:
                fields = line.split()
                if fields[:2] == ["#", "pw_capture"]:
                    self.rate = int(fields[fields.index("rate") + 1])
                elif fields and fields[0] == "buffer":
                    played.append(int(fields[1]) / 1e9)
                    first.append(int(fields[2]))
                    frames.append(int(fields[3]))
                    ticks.append(int(fields[5]))
                    durations.append(int(fields[9]))
        if self.rate is None:
            raise ValueError("%s.times has no header" % path)
        raw = np.fromfile(path, dtype="<i2")
        self.stereo = raw[: len(raw) // 2 * 2].reshape(-1, 2)
        # Only what the dates cover (the file may hold a last buffer whose line was not written).
        covered = first[-1] + frames[-1] if first else 0
        self.stereo = self.stereo[:covered]
        self.played, self.first, self.frames = played, first, frames
        self.ticks, self.durations = ticks, durations
        # A buffer is dated surely when its cycle follows the one of the buffer before; else its
        # callback ran late, and it may hold the frames of the cycle before its own, which
        # PipeWire does not tell (see pw_capture.c).
        self.sure = [k > 0 and ticks[k] == ticks[k - 1] + durations[k - 1] for k in range(len(ticks))]

    def __len__(self):
        return len(self.stereo)

    def _buffer(self, frame):
        return max(0, bisect.bisect_right(self.first, frame) - 1)

    def time_of(self, frame):
        """Monotonic seconds at which the sink played a frame: its buffer's date, plus the
        frame's place in the buffer."""
        k = self._buffer(frame)
        return self.played[k] + (frame - self.first[k]) / self.rate

    def sure_at(self, frame):
        """Whether a frame's date is sure (its buffer's is)."""
        return self.sure[self._buffer(frame)]

    def breaks(self):
        """(frame, seconds) of each break in the dating: the first frame of a buffer whose date
        is not where the previous buffer ended, and by how much: positive, the frames between
        never came (the capture missed cycles, or the monitor cut a cycle short as the
        quantum changed); negative, the dates overlap (pw_capture dates none so)."""
        found = []
        for k in range(1, len(self.played)):
            step = self.played[k] - (self.played[k - 1] + self.frames[k - 1] / self.rate)
            if abs(step) > BREAK:
                found.append((self.first[k], step))
        return found

    def quanta(self):
        """{cycle duration in graph frames: buffers}"""
        counts = {}
        for d in self.durations:
            counts[d] = counts.get(d, 0) + 1
        return counts

    def clicks(self, start=0, end=None, level=0.4, rearm=48):
        """Frames at which a click starts, from start to end: the first frame at `level` of
        the recording's peak or above (the timing click's first frame reaches 0.69 of its
        level, from a level 36 dB lower), after at least `rearm` frames under it."""
        x = self.stereo[start:end].astype(np.int32).sum(axis=1)
        peak = np.abs(self.stereo.astype(np.int32).sum(axis=1)).max() if len(self.stereo) else 0
        if peak == 0:
            return []
        above = x >= level * peak
        rises = np.flatnonzero(above[1:] & ~above[:-1]) + 1
        falls = np.flatnonzero(~above[1:] & above[:-1]) + 1
        onsets, last_fall = [], -rearm - 1
        for r in rises:
            if r - last_fall > rearm:
                onsets.append(start + int(r))
            later = falls[np.searchsorted(falls, r):]
            last_fall = int(later[0]) if len(later) else len(x)
        return onsets


class Recorder:
    """pw_capture running on a sound server: started at once, stopped (SIGTERM, which makes it
    write out everything) by stop() or on leaving a with block."""

    def __init__(self, tool, env, sink, path, latency=None, rate=None):
        self.path = path
        command = ([tool] + (["--latency", str(latency)] if latency else []) + (["--rate", str(rate)] if rate else [])
                   + [sink, path])
        self.proc = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)

    def frames(self):
        try:
            return os.path.getsize(self.path) // 4
        except OSError:
            return 0

    def stop(self):
        """Stops the capture; gives its Capture."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        _, err = self.proc.communicate(timeout=10)
        if self.proc.returncode != 0:
            raise CaptureError("pw_capture failed (%d): %s" % (self.proc.returncode, err.strip()))
        return Capture(self.path)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=5)
        return False


def tool(builds, name, given=None):
    """The path of a tool built in bench/ (pw_capture, pw_click): in the folder given, else in
    the first of the build folders that has it."""
    candidates = [os.path.join(given, name)] if given else [os.path.join(b, "bench", name) for b in builds]
    for path in candidates:
        if os.access(path, os.X_OK):
            return os.path.abspath(path)
    raise SystemExit("%s is not built in %s (cmake --build <build> --target %s)" % (name, " or ".join(candidates), name))
