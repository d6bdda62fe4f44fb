"""Runs the real program in a private X server and drives it as a person would.

A Session starts Xvfb on a display number of its own (Xvfb picks a free one), starts the
program from the source folder with SDL's disk audio driver recording to a file, and offers
keys (xdotool, or KeySender when the moment of a key matters), screenshots (x_shot), a
close request and a ping as a window manager sends them (wm_close, wm_ping), another window
laid over the program's for a while (x_cover), the program's output, the audio engine's own
trace of when each note was asked for and where it was placed (AudioTrace), and a FileClock
that tells when each part of the recording and of the output was written. Every wait is
bounded, and leaving the session (also through an exception) kills the program, the X
server and the watcher.
"""

import bisect
import collections
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image

XVFB_SCREEN = "1024x768x24"
# How long a key is held: a person's quick tap.
TAP_MS = 80
WINDOW_NAME = "SDL window"


def _raised():
    """Prefix that runs a command at a raised priority when we may (as root): timing is
    checked in the recording, and other work on a shared machine should not blur it. The
    command is put back in the normal scheduling class first: a test run from work at idle
    priority (SCHED_IDLE, as the test command runs its checking trees) would otherwise pass
    that class on to the program, which any busy process then holds back."""
    if os.geteuid() == 0 and shutil.which("nice") and shutil.which("chrt"):
        return ["chrt", "--other", "0", "nice", "-n", "-10"]
    return []


class E2EFailure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise E2EFailure(message)


def add_program_arguments(parser):
    """The arguments every script of the whole-program tests takes (tests/program/
    CMakeLists.txt passes them): the program, the close-request tool beside the other X
    tools, and the source folder, where rsrc/ lives."""
    parser.add_argument("--program", required=True)
    parser.add_argument("--wm-close", required=True)
    parser.add_argument("--source-dir", required=True)


def run_named_test(tests, make_context, default_timeout, add_arguments=None):
    """The command line of a script that holds several tests, each a function of a context:
    runs the one named, within --timeout seconds, and gives the process's status (0 when it
    passed). `make_context` makes the context from the parsed arguments; `add_arguments` adds
    a script's own."""
    import argparse
    import time
    parser = argparse.ArgumentParser()
    add_program_arguments(parser)
    if add_arguments:
        add_arguments(parser)
    parser.add_argument("--work-dir", help="folder for the sessions' files (a temporary one by default)")
    parser.add_argument("--timeout", type=int, default=default_timeout, help="seconds before the test gives up")
    parser.add_argument("test", choices=sorted(tests))
    args = parser.parse_args()

    def give_up(*_):
        raise E2EFailure("test %s took longer than %d s" % (args.test, args.timeout))
    signal.signal(signal.SIGALRM, give_up)
    signal.alarm(args.timeout)
    start = time.monotonic()
    try:
        tests[args.test](make_context(args))
    except E2EFailure as e:
        print("FAIL %s: %s" % (args.test, e))
        return 1
    print("PASS %s (%.1f s)" % (args.test, time.monotonic() - start))
    return 0


def wait_for(predicate, timeout, interval=0.05, what="condition"):
    """Polls predicate until it gives something other than None or False (returned), or
    timeout seconds pass. numpy's False counts as False (a comparison of pictures or sounds
    gives one)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if isinstance(value, np.bool_):
            value = bool(value)
        if value is not None and value is not False:
            return value
        if time.monotonic() >= deadline:
            raise E2EFailure("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)


# The program's main thread, read from /proc/PID/syscall: poll's number on x86-64, and its
# timeout (the third argument) is -1 only in the idle wait.
POLL_SYSCALL = "7"
# The main loop waits this long, or less, for a frame that is due.
FRAME_WAIT_MS = 1


def main_thread_state(pid):
    """'blocked' (idle: waiting for the next event with no deadline), 'deadline' (waiting
    for a deadline further than the next frame: a note's length, a beat), 'other' (running,
    preempted, in another call, or the 1 ms wait for a frame due) or 'gone'. The program
    waits on the X connection in both waits; only an idle wait has no timeout. On a loaded
    machine a thread that just handled a key is often seen preempted, or in the frame's
    wait, two readings in a row: that is not a melody."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            fields = f.read().split()
    except OSError:
        return "gone"
    if len(fields) <= 3 or fields[0] != POLL_SYSCALL:
        return "other"
    timeout = int(fields[3], 16) & 0xFFFFFFFF
    if timeout == 0xFFFFFFFF:
        return "blocked"
    return "deadline" if timeout > FRAME_WAIT_MS else "other"


def wait_state(s, want_idle, timeout, needed):
    """Waits until `needed` readings in a row say the loop is idle (want_idle: blocked) or
    busy (waiting on a deadline)."""
    deadline = time.monotonic() + timeout
    run = 0
    want = "blocked" if want_idle else "deadline"
    while time.monotonic() < deadline:
        state = main_thread_state(s.proc.pid)
        check(state != "gone" and s.running(), "the program ended (status %s)" % s.proc.poll())
        run = run + 1 if state == want else 0
        if run >= needed:
            return True
        time.sleep(0.1)
    return False


def read_png(path):
    """A picture file as an H x W x 4 uint8 array (RGBA; opaque when the file has no alpha)."""
    try:
        with Image.open(path) as picture:
            return np.array(picture.convert("RGBA"), dtype=np.uint8)
    except OSError as e:
        raise E2EFailure("cannot decode %s: %s" % (path, e))


def save_png(picture, path):
    """Writes an H x W x 3 uint8 array as a PNG file."""
    Image.fromarray(np.ascontiguousarray(picture[..., :3], dtype=np.uint8), "RGB").save(path)


def composite(base_rgb, over_rgba, x, y):
    """base with the RGBA picture drawn over it at (x, y), as SDL blits a picture with alpha."""
    out = base_rgb.astype(np.float64).copy()
    h, w = over_rgba.shape[:2]
    h = min(h, out.shape[0] - y)
    w = min(w, out.shape[1] - x)
    a = over_rgba[:h, :w, 3:4].astype(np.float64) / 255.0
    out[y:y + h, x:x + w] = over_rgba[:h, :w, :3] * a + out[y:y + h, x:x + w] * (1 - a)
    return out


def mean_diff(a, b):
    """Mean absolute difference per channel of two pictures of the same size (0..255)."""
    check(a.shape[:2] == b.shape[:2], "picture sizes differ: %s vs %s" % (a.shape, b.shape))
    return float(np.abs(a[..., :3].astype(np.float64) - b[..., :3].astype(np.float64)).mean())


class FileClock:
    """Watches files grow, to tell when each part of them was written.

    A separate process (so that the tests' own work cannot delay it) polls the sizes every
    2 ms and logs, per file, (monotonic time, size) at each change. For the recording this
    places its frames in wall-clock time: SDL's disk audio driver writes one buffer, then
    sleeps for about a buffer's duration, and never catches up after a delay, so when the
    machine is busy the file falls behind real time for good; the audio engine places a note
    by the time it was started, relative to the buffers it is asked for, so a frame is best
    placed at the time it was written (frame_time). For the standard output it tells when
    each line was flushed (byte_time)."""

    POLL = 0.002
    NAMES = ("recording", "stdout")

    def __init__(self, recording, stdout):
        self.path = recording + ".clock"
        self._logs = None
        self.proc = subprocess.Popen(
            _raised() + [sys.executable, os.path.abspath(__file__), "--watch", self.path, recording, stdout],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, start_new_session=True)

    @staticmethod
    def watch(log_path, paths):
        """The watching process: runs until it is ended, or its parent is gone."""
        last = [-1] * len(paths)
        parent = os.getppid()
        with open(log_path, "w", buffering=1) as log:
            while os.getppid() == parent:
                now = time.monotonic()
                for k, path in enumerate(paths):
                    try:
                        size = os.path.getsize(path)
                    except OSError:
                        size = 0
                    if size != last[k]:
                        log.write("%d %.6f %d\n" % (k, now, size))
                        last[k] = size
                time.sleep(FileClock.POLL)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.logs  # read the log before the session's folder goes

    @property
    def logs(self):
        """{name: [(time, size), ...]}; read once the watcher has stopped, else afresh."""
        if self._logs is not None:
            return self._logs
        logs = {name: [] for name in self.NAMES}
        try:
            with open(self.path) as f:
                for line in f:
                    parts = line.split()
                    if len(parts) == 3:
                        logs[self.NAMES[int(parts[0])]].append((float(parts[1]), int(parts[2])))
        except OSError:
            pass
        if self.proc.poll() is not None:
            self._logs = logs
        return logs

    def byte_time(self, name, offset):
        """When the byte at offset of a watched file was first seen."""
        for t, size in self.logs[name]:
            if size > offset:
                return t
        raise E2EFailure("byte %d of %s was never written" % (offset, name))

    def frame_time(self, frame, window=0.3):
        """Monotonic time at which a recorded frame would have reached a loudspeaker playing
        the file as it was written: the smallest (write time - frames written / rate) over
        the writes of the next `window` seconds of audio, plus frame / rate. Writes come
        late, never early, so the smallest offset is the least delayed; the offset only grows
        when the writer stalls, so looking ahead does not reach back over a stall."""
        from recording import RATE
        log = [(t, size // 4) for t, size in self.logs["recording"]]
        entries = [(t, f) for t, f in log if frame < f <= frame + window * RATE]
        if not entries:
            later = [(t, f) for t, f in log if f > frame]
            check(later, "frame %d was never written" % frame)
            entries = later[:1]
        offset = min(t - f / RATE for t, f in entries)
        return offset + frame / RATE


TRACE_VARIABLE = "TONARELLE_AUDIO_TRACE"

Start = collections.namedtuple("Start", "call channel frame")


class AudioTrace:
    """The audio engine's own record of its output, which it writes when the program ends if
    TRACE_VARIABLE names a file (see audio/src/Trace.h): each buffer the device took (when
    it was asked for, its first frame, when that frame is heard), each start (when it was
    called, on which channel, the frame where it was placed), and each buffer at which the
    line of heard times jumped (the device stood still: how far). The frames are those of the
    recording, so a start is heard at its frame; times are the engine's monotonic seconds
    (Python's time.monotonic() on Linux)."""

    # A device that fell behind this much stood still.
    STALL = 0.03

    def __init__(self, path):
        self.rate, self.latency, dropped = None, None, None
        buffers, starts, restarts = [], [], {}
        try:
            with open(path) as f:
                for line in f:
                    kind, *fields = line.split()
                    if kind == "rate":
                        self.rate = int(fields[0])
                    elif kind == "latency":
                        self.latency = float(fields[0])
                    elif kind == "dropped":
                        dropped = int(fields[0])
                    elif kind == "buffer":
                        buffers.append((float(fields[0]), int(fields[1]), int(fields[2])))
                    elif kind == "start":
                        starts.append(Start(float(fields[0]), int(fields[1]), int(fields[2])))
                    elif kind == "restart":
                        restarts[float(fields[0])] = float(fields[1])
        except OSError as e:
            raise E2EFailure("no audio trace: %s" % e)
        check(self.rate and self.latency is not None, "the audio trace has no header")
        check(dropped == 0, "the audio trace had no room for %s records" % dropped)
        check(buffers, "the audio trace holds no buffer")
        self.buffers = buffers
        self.restarts = restarts  # buffer time -> how far the engine's clock model jumped there
        self.starts = sorted(starts)
        self._firsts = [first for _, first, _ in buffers]

    def starts_on(self, channel):
        return [s for s in self.starts if s.channel == channel]

    def _buffer_of(self, frame):
        return max(0, bisect.bisect_right(self._firsts, frame) - 1)

    def frame_time(self, frame):
        """When the device took a frame: the time its buffer was asked for, plus the frame's
        place in the buffer."""
        t, first, _ = self.buffers[self._buffer_of(frame)]
        return t + (frame - first) / self.rate

    def start_latency(self, start):
        """Seconds from a start's call to the moment the device took its first frame."""
        return self.frame_time(start.frame) - start.call

    def pace(self):
        """Frames per second the device took, its stalls left out."""
        steady = [(t1 - t0, frames) for (t0, _, frames), (t1, _, _) in zip(self.buffers, self.buffers[1:])
                  if t1 - t0 < self.STALL]
        return sum(f for _, f in steady) / sum(t for t, _ in steady) if steady else float("nan")

    def fell_behind(self, first, last):
        """Seconds the device fell behind its own buffers, from the buffer before the one
        that holds frame `first` to the one that holds `last`: how much longer it took to ask
        for them than they last at the nominal rate, net (a device that runs fast gives some
        back), never below 0. The engine's model of the device's clock follows it, so that
        starts placed meanwhile move with it: a buffer that stood still moves the starts
        after it to where the device resumed, a few buffers late by a few milliseconds each
        move them as much in all. A buffer at which the model started again (a stall, or a
        pace that drifted away from it) counts for as far as the model jumped there, when
        that is more."""
        return self._behind(max(self._buffer_of(first), 1), self._buffer_of(last) + 1)

    def fell_behind_between(self, start, end):
        """Seconds the device fell behind its own buffers (as fell_behind) over the buffers
        asked for between the monotonic times start and end: how much longer the device took
        meanwhile, to mix what the engine waited for (a fade at exit, say)."""
        times = [t for t, _, _ in self.buffers]
        return self._behind(max(bisect.bisect_right(times, start), 1), bisect.bisect_right(times, end))

    def _behind(self, lo, hi):
        """fell_behind over the gaps before the buffers lo to hi - 1."""
        total = 0.0
        for k in range(lo, hi):
            (t0, _, frames), (t1, _, _) = self.buffers[k - 1], self.buffers[k]
            late = t1 - t0 - frames / self.rate
            total += max(late, abs(self.restarts.get(t1, 0.0)))
        return max(0.0, total)


def io_stalled():
    """Seconds so far during which some process of the machine waited for the disk: the
    kernel's own record (/proc/pressure/io); 0 where the kernel keeps none."""
    try:
        with open("/proc/pressure/io") as f:
            some = f.readline().split()
        return int(dict(field.split("=") for field in some[1:])["total"]) / 1e6
    except (OSError, ValueError, KeyError):
        return 0.0


class MachineProbe:
    """How long the machine held back a process that needs nothing but a processor, at the
    program's priority (the cpu_probe tool, started beside it): what held the probe back may
    have held the program back as much, so a figure that the machine moves (how long the
    program takes to end) may take that much longer."""

    def __init__(self, tool):
        check(os.access(tool, os.X_OK), "the cpu_probe tool is not built beside wm_close (%s)" % tool)
        self.out = None
        self.proc = subprocess.Popen(_raised() + [tool], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     text=True)
        check(self.proc.stdout.readline().strip() == "ready", "cpu_probe did not start")

    def held(self, start, end):
        """Ends the probe; gives the seconds of [start, end] (monotonic) during which it
        was held back."""
        self.stop()
        total = 0.0
        for line in self.out.splitlines():
            due, woke = (float(v) for v in line.split())
            total += max(0.0, min(woke, end) - max(due, start))
        return total

    def stop(self):
        if self.out is None:
            self.proc.terminate()
            self.out, _ = self.proc.communicate(timeout=5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class KeySender:
    """Drives the key_sender tool: key presses and releases whose sending time is known to a
    fraction of a millisecond (the tool is connected before, and prints monotonic times)."""

    def __init__(self, tool, window, name, env):
        self.proc = subprocess.Popen([tool, window, name], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        check(self.proc.stdout.readline().strip() == "ready", "key_sender did not start")

    def send(self, what):
        """Sends "press" or "release"; gives (monotonic time before, after)."""
        self.proc.stdin.write(what + "\n")
        self.proc.stdin.flush()
        before, after = self.proc.stdout.readline().split()
        return float(before), float(after)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=5)


class Shooter:
    """Drives the x_shot tool: screenshots of one window on request, from one process that
    stays connected (a new process for each picture cost 60 ms of processor time)."""

    def __init__(self, tool, window, env):
        self.window = window
        self.proc = subprocess.Popen([tool, window], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        check(self.proc.stdout.readline() == b"ready\n", "x_shot did not start: %s" % self._error())

    def _error(self):
        if self.proc.poll() is None:
            return "no answer"
        return "status %s, %s" % (self.proc.returncode, self.proc.stderr.read().decode(errors="replace").strip())

    def shoot(self):
        """The window's content as an H x W x 3 uint8 array."""
        try:
            self.proc.stdin.write(b"\n")
            self.proc.stdin.flush()
        except OSError:
            raise E2EFailure("x_shot ended: %s" % self._error())
        first = self.proc.stdout.readline()
        if first.startswith(b"error "):
            raise E2EFailure("x_shot: %s" % first[6:].decode(errors="replace").strip())
        size = self.proc.stdout.readline().split()
        depth = self.proc.stdout.readline()
        check(first == b"P6\n" and len(size) == 2 and depth == b"255\n", "x_shot ended: %s" % self._error())
        w, h = int(size[0]), int(size[1])
        pixels = self.proc.stdout.read(w * h * 3)
        check(len(pixels) == w * h * 3, "x_shot ended in a picture: %s" % self._error())
        return np.frombuffer(pixels, dtype=np.uint8).reshape(h, w, 3)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:  # it ended meanwhile: nothing was read
                pass
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()


class Ping:
    """A _NET_WM_PING sent by the wm_ping tool, whose answer is awaited in the background."""

    def __init__(self, proc, timeout_ms):
        self.proc = proc
        self.timeout_ms = timeout_ms

    def result(self):
        """Waits for the tool; gives the reply time in milliseconds, or None when no reply
        came within the timeout."""
        try:
            out, err = self.proc.communicate(timeout=10 + self.timeout_ms / 1000.0)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.communicate()
            raise E2EFailure("wm_ping did not end")
        if self.proc.returncode == 1 and out.strip() == "timeout":
            return None
        check(self.proc.returncode == 0, "wm_ping failed (%d): %s" % (self.proc.returncode, err.strip()))
        return float(out)


def as_user(user):
    """Keyword arguments of subprocess.Popen that run a command as user (a pwd entry, with
    its groups), or as we are when user is None. Needs root."""
    if user is None:
        return {}
    return dict(user=user.pw_uid, group=user.pw_gid, extra_groups=os.getgrouplist(user.pw_name, user.pw_gid))


def start_xvfb(user=None, auth=None):
    """Starts Xvfb on a display number it picks itself; gives (its process, the display).
    With user (a pwd entry) it runs as that user, as a desktop's X server does; with auth,
    only clients that hold a cookie of that file get in (MIT-MAGIC-COOKIE-1)."""
    read_fd, write_fd = os.pipe()
    xvfb = None
    try:
        xvfb = subprocess.Popen(
            ([] if user else _raised()) + ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", XVFB_SCREEN,
                                           "-nolisten", "tcp", "-noreset"] + (["-auth", auth] if auth else []),
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True, **as_user(user))
        os.close(write_fd)
        write_fd = None
        number = b""
        deadline = time.monotonic() + 15
        os.set_blocking(read_fd, False)
        while not number.endswith(b"\n"):
            check(time.monotonic() < deadline, "Xvfb did not start within 15 s")
            check(xvfb.poll() is None, "Xvfb ended at start-up")
            try:
                chunk = os.read(read_fd, 16)
            except BlockingIOError:
                time.sleep(0.02)
                continue
            check(chunk, "Xvfb closed its display pipe")
            number += chunk
        return xvfb, ":" + number.decode().strip()
    except BaseException:
        if xvfb is not None and xvfb.poll() is None:
            xvfb.kill()
            xvfb.wait()
        raise
    finally:
        if write_fd is not None:
            os.close(write_fd)
        os.close(read_fd)


class Session:
    """The program in its own X server; use as a context manager."""

    def __init__(self, program, source_dir, wm_close=None, with_display=True, extra_env=None, work_dir=None,
                 trace=False, sound_server=None, record_at_start=False, closed_fds=(), stdout_reader=None,
                 file_clock=False, console=None):
        self.program = os.path.abspath(program)
        self.source_dir = os.path.abspath(source_dir)
        self.wm_close_tool = wm_close
        # The other X tools are built beside wm_close.
        tools = os.path.dirname(os.path.abspath(wm_close)) if wm_close else None
        self.wm_ping_tool = os.path.join(tools, "wm_ping") if tools else None
        self.x_cover_tool = os.path.join(tools, "x_cover") if tools else None
        self.x_flood_tool = os.path.join(tools, "x_flood") if tools else None
        self.x_shot_tool = os.path.join(tools, "x_shot") if tools else None
        self.cpu_probe_tool = os.path.join(tools, "cpu_probe") if tools else None
        self.key_sender_tool = os.path.join(tools, "key_sender") if tools else None
        self.shooter = None
        self.with_display = with_display
        self.extra_env = extra_env or {}
        # The program's console: closed_fds are closed when it starts (1, 2: as `>&-`, `2>&-`
        # do); a stdout_reader command reads its standard output through a pipe, as in
        # `program | head -1`, and the session's stdout file gets what the reader writes.
        self.closed_fds = tuple(closed_fds)
        self.stdout_reader = stdout_reader
        self.reader = None
        # console: a descriptor the test chose for the program's standard output (a terminal's,
        # a pipe's), which the test reads itself; the session's stdout file then stays empty.
        self.console = console
        # With a sound_server.SoundServer the program plays there, and the recording is its
        # sink's monitor, from before the program starts with record_at_start, else from
        # record_server() (a recorder keeps the sink awake); without one, SDL's disk audio
        # driver writes the recording.
        self.sound_server = sound_server
        self.record_at_start = record_at_start
        # E2E_KEEP=1 keeps each session's files (output, recording, clock log, audio trace);
        # E2E_KEEP=<an absolute path> keeps them in that folder.
        keep = os.environ.get("E2E_KEEP", "")
        self.keep_tmp = bool(keep)
        parent = keep if os.path.isabs(keep) else work_dir
        if parent:
            os.makedirs(parent, exist_ok=True)
        self.tmp = tempfile.mkdtemp(prefix="session-", dir=parent)
        self.recording = os.path.join(self.tmp, "recording.raw")
        self.stdout_path = os.path.join(self.tmp, "stdout.txt")
        self.stderr_path = os.path.join(self.tmp, "stderr.txt")
        # With trace, the audio engine writes its AudioTrace here when the program ends.
        self.trace_path = os.path.join(self.tmp, "trace.txt") if trace else None
        # With file_clock, a FileClock tells when the recording and the output were written
        # (self.clock); its watcher polls every 2 ms, 6 % of a core, so only on demand.
        self.file_clock = file_clock
        self.xvfb = None
        self.proc = None
        self.clock = None
        self.display = None
        self.window = None

    # -- life cycle -------------------------------------------------------------------

    def __enter__(self):
        try:
            if self.with_display:
                self._start_xvfb()
            if self.record_at_start:
                # The sink runs steadily before the program starts: half a second recorded.
                self.record_server()
                wait_for(lambda: self.recording_frames() > 22050, 10, what="the sink's monitor")
            self._start_program()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _start_xvfb(self):
        self.xvfb, self.display = start_xvfb()

    def env(self):
        env = self.sound_server.env() if self.sound_server else dict(os.environ)
        for name in ("DISPLAY", "SDL_VIDEODRIVER", "SDL_AUDIODRIVER", "SDL_DISKAUDIOFILE"):
            env.pop(name, None)
        if self.display:
            env["DISPLAY"] = self.display
        if not self.sound_server:
            env["SDL_AUDIODRIVER"] = "disk"
            env["SDL_DISKAUDIOFILE"] = self.recording
        env.pop(TRACE_VARIABLE, None)
        if self.trace_path:
            env[TRACE_VARIABLE] = self.trace_path
        env.update(self.extra_env)
        return env

    def _start_program(self):
        self.t_start = time.monotonic()
        command = _raised() + [self.program]
        if self.closed_fds:
            # A shell closes them, then becomes the program (the same process).
            closing = " ".join("%d>&-" % fd for fd in self.closed_fds)
            command = ["sh", "-c", 'exec "$@" ' + closing, "sh"] + command
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(command, cwd=self.source_dir, env=self.env(),
                                         stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE if self.stdout_reader else
                                         (out if self.console is None else self.console), stderr=err,
                                         start_new_session=True)
            if self.stdout_reader:
                self.reader = subprocess.Popen(self.stdout_reader, stdin=self.proc.stdout, stdout=out,
                                               stderr=subprocess.DEVNULL)
                self.proc.stdout.close()  # the reader alone holds the pipe's reading end
        if self.file_clock:
            self.clock = FileClock(self.recording, self.stdout_path)

    def close(self):
        if self.clock:
            self.clock.stop()
        if self.shooter:
            self.shooter.close()
        if self.reader and self.reader.poll() is None:
            self.reader.kill()
            self.reader.wait(timeout=5)
        for proc in (self.proc, self.xvfb):
            if proc is None or proc.poll() is not None:
                continue
            try:
                os.killpg(proc.pid, signal.SIGTERM)
                proc.wait(timeout=5)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait(timeout=5)
                except (ProcessLookupError, subprocess.TimeoutExpired):
                    pass
        if self.keep_tmp:
            if self.clock:
                with open(os.path.join(self.tmp, "clock.json"), "w") as f:
                    json.dump(self.clock.logs, f)
            print("kept the session's files in", self.tmp)
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)

    # -- the program --------------------------------------------------------------------

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("latin-1")

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("latin-1")

    def running(self):
        return self.proc.poll() is None

    def audio_trace(self):
        """The AudioTrace, once the program has ended."""
        check(self.trace_path, "the session was started without an audio trace")
        check(not self.running(), "the audio trace is written when the program ends")
        return AudioTrace(self.trace_path)

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise E2EFailure("the program did not end within %.1f s" % timeout)

    def wait_stdout(self, pattern, timeout, what=None):
        """Waits until the standard output matches the regular expression; gives the match."""
        regex = re.compile(pattern, re.S)

        def matched():
            check(self.running(), "the program ended early (status %s); stderr:\n%s"
                  % (self.proc.returncode, self.stderr()[-2000:]))
            return regex.search(self.stdout())
        return wait_for(matched, timeout, what=what or "output matching %r" % pattern)

    # -- X ------------------------------------------------------------------------------

    def _x(self, args, timeout=10):
        env = dict(os.environ, DISPLAY=self.display)
        return subprocess.run(args, env=env, capture_output=True, text=True, timeout=timeout)

    def find_window(self, timeout=20):
        """The program's window id, once it is mapped."""
        def search():
            check(self.running(), "the program ended before its window showed (status %s); "
                  "stderr:\n%s" % (self.proc.returncode, self.stderr()[-2000:]))
            out = self._x(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % WINDOW_NAME])
            ids = out.stdout.split()
            return ids[0] if ids else None
        self.window = wait_for(search, timeout, interval=0.1, what="the program's window")
        self.focus()
        return self.window

    def focus(self):
        """Gives the window the keyboard focus, as a window manager would, then moves the
        pointer over it: SDL 2 applies a focus change with a delay (about 200 ms) at a later
        event drain, and the motion makes the program drain its events once the focus is in
        place, before the first key."""
        self._x(["xdotool", "windowfocus", "--sync", self.window])
        time.sleep(0.3)
        for pos in ("5", "6"):
            self._x(["xdotool", "mousemove", "--window", self.window, pos, pos])
            time.sleep(0.05)

    def geometry(self):
        """(width, height) of the window, from xwininfo."""
        out = self._x(["xwininfo", "-id", self.window]).stdout
        w = re.search(r"Width:\s*(\d+)", out)
        h = re.search(r"Height:\s*(\d+)", out)
        check(w and h, "xwininfo gave no size:\n" + out)
        return int(w.group(1)), int(h.group(1))

    def wait_geometry(self, size, timeout=10):
        """Waits until the window has the given size (it is resized at start-up)."""
        return wait_for(lambda: self.geometry() == tuple(size), timeout, interval=0.1,
                        what="window size %dx%d (now %s)" % (size[0], size[1], self.geometry()))

    def key(self, name, hold_ms=TAP_MS):
        """Presses one key and releases it hold_ms later, sent to the program's window."""
        result = self._x(["xdotool", "key", "--delay", str(hold_ms), "--window", self.window, name])
        check(result.returncode == 0, "xdotool key %s failed: %s" % (name, result.stderr))

    def press(self, name, until, timeout, what):
        """Holds a key down until until() gives something (the program was seen acting on
        the press), then releases it; gives what until() gave. A tap of fixed length is lost
        whenever the program is held back longer than the tap on a busy machine: its press
        and release are then taken in one drain, which leaves the key up, as the event
        queue's reader is meant to. Tests of taps themselves use key()."""
        self.key_down(name)
        try:
            return wait_for(until, timeout, interval=0.1, what=what)
        finally:
            self.key_up(name)

    def key_down(self, name):
        """Presses a key (no release) and gives the wall-clock interval in which xdotool
        sent it: (monotonic time before, monotonic time after)."""
        before = time.monotonic()
        result = self._x(["xdotool", "keydown", "--window", self.window, name])
        after = time.monotonic()
        check(result.returncode == 0, "xdotool keydown %s failed: %s" % (name, result.stderr))
        return before, after

    def key_sender(self, tool, name):
        """A KeySender for one key, sending to the program's window."""
        return KeySender(tool, self.window, name, dict(os.environ, DISPLAY=self.display))

    def waited_for_processor(self):
        """Seconds the program's main thread and the X server have waited so far for a
        processor while ready to run: the kernel's own record (/proc/PID/schedstat), which
        counts a wait once it has ended. Read before a tap and, once both sleep again
        (sleeping()), after it, it tells how long the machine held them back meanwhile."""
        total = 0
        for proc in (self.proc, self.xvfb):
            try:
                with open("/proc/%d/schedstat" % proc.pid) as f:
                    total += int(f.read().split()[1])
            except (AttributeError, OSError, IndexError, ValueError):
                pass
        return total / 1e9

    def sleeping(self):
        """Whether the program's main thread and the X server both wait for something other
        than a processor (a gone process counts as sleeping)."""
        for proc in (self.proc, self.xvfb):
            try:
                with open("/proc/%d/stat" % proc.pid) as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "R":
                        return False
            except (AttributeError, OSError, IndexError):
                pass
        return True

    def key_up(self, name):
        self._x(["xdotool", "keyup", "--window", self.window, name])

    def screenshot(self, path=None):
        """The window's content as an H x W x 3 uint8 array; also saved as PNG at path."""
        try:
            picture = self._shooter().shoot()
        except E2EFailure:
            check(self.running(), "the program ended (status %s); stderr:\n%s"
                  % (self.proc.returncode, self.stderr()[-2000:]))
            raise
        if path:
            save_png(picture, path)
        return picture

    def _shooter(self):
        """The session's Shooter, started at the first screenshot (the window is known then)."""
        if self.shooter is None or self.shooter.window != self.window:
            if self.shooter:
                self.shooter.close()
            check(self.x_shot_tool and os.access(self.x_shot_tool, os.X_OK),
                  "the x_shot tool is not built beside wm_close (%s)" % self.x_shot_tool)
            self.shooter = Shooter(self.x_shot_tool, self.window, dict(os.environ, DISPLAY=self.display))
        return self.shooter

    def close_request(self, until_gone=None):
        """Sends WM_DELETE_WINDOW to the window, as a window manager does. With until_gone
        (seconds), waits until the X server has destroyed the window and gives the monotonic
        times (sent, gone)."""
        check(self.wm_close_tool, "no wm_close tool given")
        if until_gone is None:
            result = self._x([self.wm_close_tool, self.window])
            check(result.returncode == 0, "wm_close failed (%d): %s" % (result.returncode, result.stderr))
            return None
        # At the program's raised priority: the tool tells when it read of the window's end.
        result = self._x(_raised() + [self.wm_close_tool, self.window, "--until-gone", str(until_gone)],
                         timeout=until_gone + 10)
        check(result.returncode != 4, "the window was still there %.1f s after a close request" % until_gone)
        check(result.returncode == 0, "wm_close failed (%d): %s" % (result.returncode, result.stderr))
        sent, gone = (float(v) for v in result.stdout.split())
        return sent, gone

    def probe(self):
        """A MachineProbe, running from now on until it is left (a with block) or read."""
        return MachineProbe(self.cpu_probe_tool)

    def start_ping(self, timeout_ms=2000):
        """Sends _NET_WM_PING to the window, as a window manager does to tell whether a
        client hangs, without waiting for the answer: gives a Ping."""
        check(self.wm_ping_tool and os.access(self.wm_ping_tool, os.X_OK),
              "the wm_ping tool is not built beside wm_close (%s)" % self.wm_ping_tool)
        env = dict(os.environ, DISPLAY=self.display)
        return Ping(subprocess.Popen([self.wm_ping_tool, self.window, str(timeout_ms)], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True), timeout_ms)

    def ping(self, timeout_ms=2000):
        """Pings the window as a window manager does; gives the reply time in milliseconds,
        or None when no reply came within timeout_ms."""
        return self.start_ping(timeout_ms).result()

    def cover(self, hold_ms):
        """Lays a plain magenta window exactly over the program's for hold_ms, then takes it
        away, so that the program must repaint its window. Returns once it is gone, giving
        the monotonic times (covered, uncovered) at which the X server had done each."""
        check(self.x_cover_tool and os.access(self.x_cover_tool, os.X_OK),
              "the x_cover tool is not built beside wm_close (%s)" % self.x_cover_tool)
        result = self._x([self.x_cover_tool, self.window, str(int(hold_ms))], timeout=10 + hold_ms / 1000.0)
        check(result.returncode == 0, "x_cover failed (%d): %s" % (result.returncode, result.stderr))
        times = dict(line.split() for line in result.stdout.splitlines())
        return float(times["covered"]), float(times["uncovered"])

    # -- the recording ----------------------------------------------------------------------

    def record_server(self):
        """Starts recording the sound server's monitor into the session's recording."""
        check(self.sound_server, "the session was started without a sound server")
        self.sound_server.start_recording(self.recording)

    def recording_frames(self):
        """Number of stereo frames written so far by the disk audio driver."""
        try:
            return os.path.getsize(self.recording) // 4
        except OSError:
            return 0


if __name__ == "__main__" and len(sys.argv) > 3 and sys.argv[1] == "--watch":
    FileClock.watch(sys.argv[2], sys.argv[3:])
