#!/usr/bin/python3
"""How programs behave on a desktop's sound server: PipeWire (with WirePlumber and its
PulseAudio server) and PulseAudio, each a private server with a null sink (see
tests/program/sound_server.py).

For each program and server:
  spacing  the test scale (key 0: 21 notes 300 ms apart) played --scales times, the sink's
           monitor recorded from before the program starts. From the engine's trace, each
           interval between two placed starts against the interval between their calls
           (exact: the device's clock, not the recording's; a piano's attacks are too
           unlike one another to time them to a fraction of a millisecond by ear). In the
           recording, each scale must be found whole, each note at its pitch;
  gaps     runs of at least 64 exact zero frames between the first and the last attack of a
           scale: the sound broke off (the piano never falls to exact zero while a note
           rings); counted per 10 minutes of music;
  playing  the processor used by the program and by the server's processes (not the
           recorder) while the scales play, in % of a core;
  idle     the program left alone: whether the sink suspends (pactl), and the processor
           used by the program and by the server's processes over --idle seconds, once the
           sink has had 10 s to rest; no recorder runs then (a recorder keeps the sink awake).

With --references ROUNDS, only the gaps, on PipeWire, against two references played in turn
with each program, round after round (the machine's noise changes within minutes, so only
figures of the same run, interleaved, compare): PipeWire's own player (pw-play --latency
256, a steady tone) and a plain SDL 2 program playing a tone through SDL's PipeWire driver
at 256 frames (build/bench/sdl2_tone), each for as long as the program's scales lasted.

    bench/desktop_audio.sh [--scales N] [--idle SECONDS] [--servers pipewire,pulseaudio] [PROGRAM ...]
    bench/desktop_audio.sh --references ROUNDS [--scales N] [PROGRAM ...]
"""

import os
import struct
import subprocess
import tempfile
import time

import numpy as np

import programs as P
from programs import H
import recording as R
import sound_server as S

SCALE_NOTES = 21
SCALE_SPACING = 0.300


def clock_ticks():
    return os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User + system processor time of a process so far (0 once it is gone)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / clock_ticks()
    except OSError:
        return 0.0


def server_pids(server):
    return [p.pid for p in server.procs]


SCALE = [(R.sounding_midi(d, o), SCALE_SPACING * 1000) for o in (3, 4, 5) for d in range(1, 8)]


def play_scales(program, tools, kind, scales):
    """Interval errors of the placed starts (s), scales not heard whole, gaps (frames),
    seconds of music of `scales` test scales, and the processor used meanwhile by the program
    and the server (% of a core)."""
    placed, missed, gaps, music = [], 0, [], 0.0
    with S.SoundServer(kind) as server, \
            P.session(program, tools, sound_server=server, record_at_start=True, trace=True) as s:
        s.find_window()
        pids = [s.proc.pid] + server_pids(server)
        used, began = sum(cpu_seconds(p) for p in pids), time.monotonic()
        for k in range(scales):
            frames_before = s.recording_frames()
            s.key("0")
            time.sleep(SCALE_NOTES * SCALE_SPACING + 1.5)
            stereo = R.load_stereo(s.recording, frames_before)  # this scale's part only
            x = stereo.mean(axis=1)
            found = R.follow_melody(x, SCALE)
            if found is None:
                print("  %s: a scale not found whole in the recording" % kind, flush=True)
                missed += 1
                continue
            found_gaps = [n for _, n in R.breaks(stereo[found[0]:found[-1]])]
            if found_gaps:
                print("  %s: scale %d: gaps of %s ms" % (kind, k + 1, ", ".join(
                    "%.1f" % (1000 * g / R.RATE) for g in found_gaps)), flush=True)
            gaps += found_gaps
            music += (found[-1] - found[0]) / R.RATE
        playing = 100 * (sum(cpu_seconds(p) for p in pids) - used) / (time.monotonic() - began)
        s.close_request()
        s.wait_exit(10)
        trace = s.audio_trace()
    calls = [st.call for st in trace.starts]
    frames = [st.frame for st in trace.starts]
    for k in range(0, len(calls) - 1):
        if k % SCALE_NOTES != SCALE_NOTES - 1:  # not across two scales
            placed.append(abs((frames[k + 1] - frames[k]) / trace.rate - (calls[k + 1] - calls[k])))
    return placed, missed, gaps, music, playing


def idle_use(program, kind, seconds):
    """(sink state after the rest, program's and server's processor use in % of a core)."""
    with S.SoundServer(kind) as server, P.session(program, sound_server=server) as s:
        s.find_window()
        s.key("1")  # the program is used once, then left alone
        time.sleep(10)
        state = server.sink_state()
        pids = server_pids(server)
        before = (cpu_seconds(s.proc.pid), sum(cpu_seconds(p) for p in pids), time.monotonic())
        time.sleep(seconds)
        after = (cpu_seconds(s.proc.pid), sum(cpu_seconds(p) for p in pids), time.monotonic())
        wall = after[2] - before[2]
        return state, 100 * (after[0] - before[0]) / wall, 100 * (after[1] - before[1]) / wall


def tone_file(path, seconds, rate=48000):
    """A WAV file of a steady 440 Hz tone (16-bit stereo), as pw-play plays it."""
    t = np.arange(int(seconds * rate)) / rate
    tone = (8192 * np.sin(2 * np.pi * 440 * t)).astype("<i2")
    data = np.repeat(tone, 2).tobytes()
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 1, 2, rate, rate * 4, 4, 16) + b"data" + struct.pack("<I", len(data))
    with open(path, "wb") as f:
        f.write(header + data)


def reference_gaps(command, seconds):
    """(gaps, seconds of sound) of a reference player's steady tone on a PipeWire server of
    its own, its sink's monitor recorded."""
    with S.SoundServer("pipewire") as server, tempfile.TemporaryDirectory() as folder:
        recording = os.path.join(folder, "recording.raw")
        server.start_recording(recording)
        time.sleep(0.5)
        tone = os.path.join(folder, "tone.wav")
        tone_file(tone, seconds)
        subprocess.run([part.replace("{tone}", tone) for part in command], env=server.env(), timeout=seconds + 30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        server.stop_recording()
        stereo = R.load_stereo(recording)
    sounding = np.flatnonzero(np.any(stereo != 0, axis=1))
    if len(sounding) < 2:
        return [], 0.0
    heard = stereo[sounding[0]:sounding[-1] + 1]
    return [n for _, n in R.breaks(heard)], len(heard) / R.RATE


def compare_with_references(progs, labels, tools, rounds, scales):
    """Gaps per 10 min of each program's scales and of the two references, played in turn,
    round after round, on PipeWire."""
    tone_program = os.path.join(os.path.dirname(os.path.dirname(tools)), "bench", "sdl2_tone")
    with_tone = os.access(tone_program, os.X_OK)
    if not with_tone:
        print("%s is not built (SDL 2's headers: libsdl2-dev): the SDL 2 tone is left out" % tone_program)
    players = labels + ["pw-play --latency 256"] + (["SDL 2 tone, 256 frames"] if with_tone else [])
    totals = {p: [0, 0.0] for p in players}
    for r in range(rounds):
        figures = []
        for program, label in zip(progs, labels):
            _, _, gaps, music, _ = play_scales(program, tools, "pipewire", scales)
            figures.append((label, gaps, music))
        seconds = max(music for _, _, music in figures) or scales * SCALE_NOTES * SCALE_SPACING
        figures.append(("pw-play --latency 256", *reference_gaps(["pw-play", "--latency", "256", "{tone}"], seconds)))
        if with_tone:
            figures.append(("SDL 2 tone, 256 frames", *reference_gaps(
                ["env", "SDL_AUDIODRIVER=pipewire", tone_program, "256", "%.1f" % seconds], seconds)))
        for label, gaps, music in figures:
            totals[label][0] += len(gaps)
            totals[label][1] += music
        print("round %d: %s" % (r + 1, "; ".join("%s %d gaps in %.0f s" % (label, len(gaps), music)
                                                   for label, gaps, music in figures)), flush=True)
    P.print_table("On PipeWire: gaps per 10 min of sound, %d rounds, each player in turn" % rounds, players,
                  [("gaps per 10 min", ["%.1f (%d in %.0f s)" % (600 * n / t if t else float("nan"), n, t)
                                        for n, t in (totals[p] for p in players)])])


def percentile(values, q):
    return float(np.percentile(values, q)) if values else float("nan")


def main():
    parser = P.parser(__doc__.split("\n\n")[0], runs=1)
    parser.add_argument("--scales", type=int, default=10, help="test scales per program and server (default 10)")
    parser.add_argument("--idle", type=float, default=20, help="seconds of idle measured (default 20)")
    parser.add_argument("--servers", default="pipewire,pulseaudio")
    parser.add_argument("--references", type=int, metavar="ROUNDS",
                        help="only the gaps, against PipeWire's player and a plain SDL 2 program, in turn")
    args = parser.parse_args()
    progs = P.programs(args)
    labels = [P.describe(p) for p in progs]
    tools = P.tools_dir(args, ["wm_close"])
    if args.references:
        compare_with_references(progs, labels, tools, args.references, args.scales)
        return
    for kind in args.servers.split(","):
        if not S.available(kind):
            raise SystemExit("%s is not installed (bash scripts/setup.sh installs it)" % kind)
        rows = {name: [] for name in ("placed interval error p50", "placed interval error p95",
                                      "placed interval error max", "scales not heard whole",
                                      "gaps per 10 min of music", "longest gap",
                                      "processor while playing, together", "sink after 10 s idle",
                                      "idle processor, program", "idle processor, server",
                                      "idle processor, together")}
        for program in progs:
            placed, missed, gaps, music, playing = [], 0, [], 0.0, []
            for _ in range(args.runs):
                p, n, g, m, c = play_scales(program, tools, kind, args.scales)
                placed += p
                missed += n
                gaps += g
                music += m
                playing.append(c)
            rows["placed interval error p50"].append("%.2f ms (n=%d)" % (1000 * percentile(placed, 50), len(placed)))
            rows["placed interval error p95"].append("%.2f ms" % (1000 * percentile(placed, 95)))
            rows["placed interval error max"].append("%.2f ms" % (1000 * max(placed, default=float("nan"))))
            rows["scales not heard whole"].append("%d of %d" % (missed, args.scales * args.runs))
            rows["gaps per 10 min of music"].append("%.1f (%d in %.0f s)" % (len(gaps) * 600 / music if music else
                                                                             float("nan"), len(gaps), music))
            rows["longest gap"].append("%.1f ms" % (1000 * max(gaps, default=0) / R.RATE))
            rows["processor while playing, together"].append("%.1f %%" % (sum(playing) / len(playing)))
            state, own, server = idle_use(program, kind, args.idle)
            rows["sink after 10 s idle"].append(state or "-")
            rows["idle processor, program"].append("%.2f %%" % own)
            rows["idle processor, server"].append("%.2f %%" % server)
            rows["idle processor, together"].append("%.2f %%" % (own + server))
            print("%s on %s: done" % (program, kind), flush=True)
        P.print_table("On %s: %d test scales per program, idle over %.0f s" % (kind, args.scales * args.runs,
                                                                              args.idle),
                      labels, list(rows.items()))


if __name__ == "__main__":
    main()
