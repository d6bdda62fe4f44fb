#!/usr/bin/python3
"""Where channel 1's notes land in a real PipeWire server's sink, against the moments the
program called them.

Each round starts, for each program in turn (so that all see the same load), a private
PipeWire server with WirePlumber and its null sink (tests/program/sound_server.py), records
the sink's monitor with bench/pw_capture from before the program starts (every buffer dated
by the graph's clock: see pw_capture.c, checked by pw_capture_check.sh), and runs the program
with its audio trace (TONARELLE_AUDIO_TRACE: when each start was called) and the timing
SoundFont (TONARELLE_SOUNDFONT: make_click_sf2.py, every note a click on a faint level).
Key 1 chooses channel 1, then space plays it, --melodies times in all over --rounds rounds
(a melody ends when its 20 note lines are out; the next press comes half a second later).

In the recording every click's first frame is found and dated by its buffer, and matched to
the start it came from, melody by melody, in order (a start and a click pair up when the
click comes within 100 ms of the call plus the session's median latency). Printed per
program:

  call -> sound    when the note started at the sink (its click's date, less the click's
                   place in the note, make_click_sf2.NOTE_TO_CLICK) minus its start's call:
                   the start latency, from the engine's call to the sink (median, 5th-95th
                   percentile, min-max);
  spacing error    for each two neighbouring notes of a melody, (sound of the second - sound
                   of the first) - (call of the second - call of the first): how far the
                   spacing the sink played is from the spacing the program asked for
                   (absolute: median, p95, p99, max, and how many are off by more than 2 ms
                   and by more than 20 ms). Beside it, the same from the engine's own trace
                   (the frames it placed the starts at), as bench/desktop_audio.sh reads it;
  heard time       where the trace tells when the engine reckons each buffer heard (builds
                   with the native PipeWire output), when the note started at the sink minus
                   the moment the engine reckoned its start heard: how well the engine knows
                   the sink's clock (median, 1st-99th percentile, largest);
  notes            starts the trace marks replaced on their channel before they sounded (not
                   looked for; the notes either side are not neighbours), starts with no
                   click (missing), starts whose click fell where the capture has no frames
                   (lost to the capture: not the program's), clicks inside a melody that no
                   start claims (unmatched), and clicks in a buffer that a late callback of
                   the capture gave (its date may be a cycle off: such a click counts as
                   heard, but is not timed, nor the spacings beside it);
  capture          its late buffers, where frames are missing from it (cycles it missed)
                   and where dates overlap (none expected), and the cycles' lengths seen;
  sound breaks     runs of at least 64 exact-zero frames between a melody's first and last
                   click: the sound broke off there (the click's faint level never falls to
                   zero while a note rings, and each note rings until the next), counted per
                   10 minutes of music and the longest. A break that holds the sound back
                   also shows in the spacing error of the notes around it; one that stands
                   for sound lost shows only here.

Each session prints a line of its figures, and one for each spacing off by more than 2 ms
(ten at most): which notes, the sound breaks between their clicks and, where the trace
tells them, how far each click is from the engine's heard time. Figures only: nothing fails
on slowness; a session that fails (a key lost, a server that did not start) is said and
left out.

    bench/placement.sh [--melodies N] [--rounds R] [--capture-latency FRAMES] [--keep DIR]
                       [--force-quantum FRAMES] [--force-rate HZ]
                       [--tools DIR] [--capture-tool DIR] [PROGRAM ...]
"""

import bisect
import os
import shutil
import tempfile
import time

import numpy as np

import capture as C
import make_click_sf2
import programs as P
from programs import H
import recording as R
import sound_server as S

BANNER = "===Tonarelle===     version de Test"
NOTES = 20
# A click further than this from its call plus the session's median latency is not its own.
MATCH = 0.1
# How far off a late buffer of the capture may be dated: a cycle, and some.
CYCLE = 0.006
# Spacing errors beyond these are counted (the first is also listed).
OFF, FAR = 0.002, 0.020
# Shortest run of exact zeros counted as a break of the sound, as bench/desktop_audio.sh counts.
SHORTEST_BREAK = 64


def play(program, tools, capture_tool, soundfont, melodies, latency, graph, keep):
    """One session: the program plays channel 1 `melodies` times on a fresh server while the
    sink's monitor is captured; `graph` changes the graph's settings (see Graph). Gives
    (Capture, AudioTrace, the moment before each press)."""
    with S.SoundServer("pipewire") as server, tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "capture.raw")
        if graph.rate:
            server.set_setting("clock.force-rate", graph.rate)
        with C.Recorder(capture_tool, server.env(), S.SINK, path, latency, graph.rate) as recorder:
            # The sink runs steadily before the program starts: half a second recorded.
            H.wait_for(lambda: recorder.frames() > 24000, 10, what="the sink's monitor")
            with H.Session(program, P.source_dir(program), wm_close=os.path.join(tools, "wm_close"),
                           sound_server=server, trace=True, extra_env={"TONARELLE_SOUNDFONT": soundfont}) as s:
                s.find_window()
                time.sleep(0.5)
                s.key("1")
                time.sleep(0.5)
                presses = []
                for _ in range(melodies):
                    before = len(s.stdout())
                    presses.append(time.monotonic())
                    s.press("space", lambda: BANNER in s.stdout()[before:], 10, "the melody's start")
                    if graph.quantum:
                        graph.change_quantum(server, presses[-1])
                    H.wait_for(lambda: H.check(s.running(), "the program ended") or
                               s.stdout()[before:].count("duree") >= NOTES, 60, what="the melody's 20 notes")
                    time.sleep(0.5)  # the last note (250 ms at most) and the melody's end
                s.close_request()
                s.wait_exit(10)
                trace = s.audio_trace()
                trace.heard = heard_times(s.trace_path)
                if keep:
                    shutil.copy(s.trace_path, keep)
            cap = recorder.stop()
            if keep:
                for name in ("capture.raw", "capture.raw.times"):
                    shutil.copy(os.path.join(folder, name), keep)
                with open(os.path.join(keep, "presses.txt"), "w") as out:
                    out.write("".join("%.6f\n" % t for t in presses))
    return cap, trace, presses


class Graph:
    """What a session changes in the graph's settings (pw-metadata's "settings"): a rate
    forced before the program starts (so the capture takes it too), and a quantum forced
    during each melody, QUANTUM_FROM seconds after the press, and given back QUANTUM_UNTIL
    seconds after it (a melody lasts about 3 s)."""

    QUANTUM_FROM, QUANTUM_UNTIL = 1.0, 2.0

    def __init__(self, quantum=0, rate=0):
        self.quantum, self.rate = quantum, rate

    def change_quantum(self, server, pressed):
        time.sleep(max(0.0, pressed + self.QUANTUM_FROM - time.monotonic()))
        server.set_setting("clock.force-quantum", self.quantum)
        time.sleep(max(0.0, pressed + self.QUANTUM_UNTIL - time.monotonic()))
        server.set_setting("clock.force-quantum", 0)

    def describe(self):
        changes = (["quantum forced to %d from %.1f s to %.1f s into each melody" % (
            self.quantum, self.QUANTUM_FROM, self.QUANTUM_UNTIL)] if self.quantum else []) + (
            ["rate forced to %d Hz before the start" % self.rate] if self.rate else [])
        return "; ".join(changes)


def heard_times(path):
    """[(first frame, frames, when the engine reckons that first frame heard)] of each buffer
    of an audio trace that tells it (a fifth field: builds from 78b1559 on), else []."""
    with open(path) as f:
        return [(int(v[2]), int(v[3]), float(v[4])) for v in (line.split() for line in f)
                if v[0] == "buffer" and len(v) == 5]


def heard_at(heard, firsts, frame, rate):
    """When the engine reckons a frame heard, or None outside the buffers it traced."""
    k = bisect.bisect_right(firsts, frame) - 1
    if k < 0 or frame >= heard[k][0] + heard[k][1]:
        return None
    return heard[k][2] + (frame - heard[k][0]) / rate


def align(calls, onsets, latency):
    """Pairs (index in calls, index in onsets), both in order, that minimise the sum of
    |onset - call - latency| over the pairs plus MATCH for each left unpaired; a pair further
    apart than MATCH is never made."""
    n, m = len(calls), len(onsets)
    cost = np.full((n + 1, m + 1), np.inf)
    step = np.zeros((n + 1, m + 1), dtype=np.int8)  # 1 pair, 2 call alone, 3 onset alone
    cost[0, :] = MATCH * np.arange(m + 1)
    cost[:, 0] = MATCH * np.arange(n + 1)
    step[1:, 0], step[0, 1:] = 2, 3
    for i in range(1, n + 1):
        for j in range(1, m + 1):
            off = abs(onsets[j - 1] - calls[i - 1] - latency)
            options = (cost[i - 1, j - 1] + off if off <= MATCH else np.inf, cost[i - 1, j] + MATCH,
                       cost[i, j - 1] + MATCH)
            k = int(np.argmin(options))
            cost[i, j], step[i, j] = options[k], k + 1
    pairs, i, j = [], n, m
    while i > 0 or j > 0:
        if step[i, j] == 1:
            pairs.append((i - 1, j - 1))
            i, j = i - 1, j - 1
        elif step[i, j] == 2:
            i -= 1
        else:
            j -= 1
    return pairs[::-1]


def judge(cap, trace, presses):
    """The figures of one session (see the module's description), as lists and counts."""
    f = {"latency": [], "spacing": [], "placed": [], "heard": [], "missing": 0, "lost": 0, "unmatched": 0,
         "unsure": 0, "replaced": 0, "notes": 0, "melodies": 0, "odd_melodies": 0, "sound_breaks": [], "music": 0.0,
         "outliers": []}
    firsts = [first for first, _, _ in trace.heard]
    onset_frames = cap.clicks()
    # When each clicking note started at the sink (the click comes a little into it).
    onsets = np.array([cap.time_of(k) for k in onset_frames]) - make_click_sf2.NOTE_TO_CLICK / make_click_sf2.RATE
    breaks = cap.breaks()
    f["holes"] = [step for _, step in breaks if step > 0]
    f["overlaps"] = [step for _, step in breaks if step < 0]
    f["late"] = cap.sure.count(False) - 1  # the first buffer has none before it
    f["quanta"] = cap.quanta()
    # Where the capture has no frames: before each buffer dated after the one before ended
    # (a late buffer's date may be a cycle off).
    holes = [(cap.time_of(frame) - step, cap.time_of(frame)) for frame, step in breaks if step > 0]

    calls = [st.call for st in trace.starts]
    after = [onsets[np.searchsorted(onsets, c)] - c for c in calls if np.searchsorted(onsets, c) < len(onsets)]
    latency = float(np.median(after)) if after else 0.0
    edges = presses[1:] + [float("inf")]
    for melody, (begin, end) in enumerate(zip(presses, edges), 1):
        called = [st for st in trace.starts if begin <= st.call < end]
        if not called:
            continue
        f["melodies"] += 1
        f["notes"] += len(called)
        f["odd_melodies"] += len(called) != NOTES
        # A start replaced on its channel before its first buffer was never to sound (channel
        # -1 in the trace); the notes around it are not neighbours.
        order = [k for k, st in enumerate(called) if st.channel >= 0]
        starts = [called[k] for k in order]
        f["replaced"] += len(called) - len(starts)
        mine = [k for k, t in enumerate(onsets) if starts[0].call + latency - MATCH <= t <= starts[-1].call + latency + MATCH]
        pairs = align([st.call for st in starts], [onsets[k] for k in mine], latency)
        heard = {i: mine[j] for i, j in pairs}
        f["unmatched"] += len(mine) - len(pairs)
        dated = {i: k for i, k in heard.items() if cap.sure_at(onset_frames[k])}
        f["unsure"] += len(heard) - len(dated)
        for i, st in enumerate(starts):
            if i in dated:
                f["latency"].append(onsets[dated[i]] - st.call)
                engine = heard_at(trace.heard, firsts, st.frame, trace.rate) if trace.heard else None
                if engine is not None:
                    f["heard"].append(onsets[dated[i]] - engine)
            elif i not in heard:
                lost = any(a - CYCLE <= st.call + latency <= b + CYCLE for a, b in holes)
                f["lost" if lost else "missing"] += 1
        for i in range(len(starts) - 1):
            if order[i + 1] != order[i] + 1:
                continue
            f["placed"].append((starts[i + 1].frame - starts[i].frame) / trace.rate - (starts[i + 1].call - starts[i].call))
            if i in dated and i + 1 in dated:
                error = onsets[dated[i + 1]] - onsets[dated[i]] - (starts[i + 1].call - starts[i].call)
                f["spacing"].append(error)
                if abs(error) > OFF:
                    a, b = onset_frames[dated[i]], onset_frames[dated[i + 1]]
                    gaps = [n / cap.rate for _, n in R.breaks(cap.stereo[a:b], SHORTEST_BREAK)]
                    line = "melody %d, notes %d-%d: off by %+.2f ms; sound breaks between them: %s" % (
                        melody, order[i] + 1, order[i + 1] + 1, 1000 * error,
                        ", ".join("%.1f ms" % (1000 * g) for g in gaps) or "none")
                    engine = [heard_at(trace.heard, firsts, st.frame, trace.rate) if trace.heard else None
                              for st in (starts[i], starts[i + 1])]
                    if None not in engine:
                        line += "; sink - engine's heard time %+.2f, %+.2f ms" % tuple(
                            1000 * (onsets[dated[k]] - e) for k, e in zip((i, i + 1), engine))
                    f["outliers"].append(line)
        if heard:
            first, last = onset_frames[min(heard.values())], onset_frames[max(heard.values())]
            f["sound_breaks"] += [n / cap.rate for _, n in R.breaks(cap.stereo[first:last], SHORTEST_BREAK)]
            f["music"] += (last - first) / cap.rate
    return f


def merge(into, f):
    for name, value in f.items():
        if name == "quanta":
            for d, n in value.items():
                into[name][d] = into[name].get(d, 0) + n
        else:
            into[name] = into.get(name, 0 if not isinstance(value, list) else []) + value


def spread(values):
    if not values:
        return "-"
    v = 1000 * np.array(values)
    return "%.2f ms (p5-p95 %.2f-%.2f, min-max %.2f-%.2f, n=%d)" % (
        np.median(v), np.percentile(v, 5), np.percentile(v, 95), v.min(), v.max(), len(v))


def errors(values):
    if not values:
        return "-"
    v = 1000 * np.abs(np.array(values))
    return "median %.3f, p95 %.3f, p99 %.3f, max %.2f ms (n=%d)" % (
        np.median(v), np.percentile(v, 95), np.percentile(v, 99), v.max(), len(v))


def signed(values):
    if not values:
        return "-"
    v = 1000 * np.array(values)
    return "median %+.3f, p1-p99 %+.3f..%+.3f ms, max |x| %.2f ms (n=%d)" % (
        np.median(v), np.percentile(v, 1), np.percentile(v, 99), np.abs(v).max(), len(v))


def beyond(values):
    v = np.abs(np.array(values))
    return "%d over %g ms, %d over %g ms" % (int((v > OFF).sum()), 1000 * OFF, int((v > FAR).sum()), 1000 * FAR)


def session_line(label, f):
    v = 1000 * np.abs(np.array(f["spacing"])) if f["spacing"] else np.array([np.nan])
    return ("%s: %d melodies, %d notes: call -> sound %.2f ms; spacing error p99 %.3f ms, max %.2f ms, %s; "
            "missing %d, lost to the capture %d, unmatched %d, in late capture buffers %d; sound breaks %d" % (
                label, f["melodies"], f["notes"], 1000 * np.median(f["latency"]) if f["latency"] else np.nan,
                np.percentile(v, 99), v.max(), beyond(f["spacing"]), f["missing"], f["lost"], f["unmatched"],
                f["unsure"], len(f["sound_breaks"])))


def main():
    parser = P.parser(__doc__.split("\n\n")[0], runs=5)
    parser.add_argument("--melodies", type=int, default=100,
                        help="melodies per program in all, shared out over the rounds (default 100)")
    parser.add_argument("--rounds", type=int, help="rounds (default --runs, 5)")
    parser.add_argument("--capture-latency", type=int, default=256,
                        help="the capture's cycle in frames, as pw-record --latency 256 held it before; 0 leaves the "
                             "graph's quantum to the program (default 256)")
    parser.add_argument("--capture-tool", help="folder holding pw_capture (default: <build>/bench of the first "
                                               "program whose build has it)")
    parser.add_argument("--force-quantum", type=int, default=0, metavar="FRAMES",
                        help="force the graph's quantum to FRAMES during each melody, and give it back before its "
                             "end (pw-metadata's clock.force-quantum)")
    parser.add_argument("--force-rate", type=int, default=0, metavar="HZ",
                        help="force the graph's rate to HZ before the program starts (clock.force-rate); the "
                             "capture takes it too")
    parser.add_argument("--keep", help="keep each session's capture and trace in this folder")
    args = parser.parse_args()
    graph = Graph(args.force_quantum, args.force_rate)
    rounds = args.rounds or args.runs
    progs = P.programs(args)
    labels = [P.describe(p) for p in progs]
    tools = P.tools_dir(args, ["wm_close"])
    capture_tool = C.tool([os.path.dirname(p) for p in progs], "pw_capture", args.capture_tool)
    if not S.available("pipewire"):
        raise SystemExit("PipeWire is not installed (bash scripts/setup.sh installs it)")
    per_round = [args.melodies // rounds + (r < args.melodies % rounds) for r in range(rounds)]

    totals = {p: {"quanta": {}, "failed": 0} for p in progs}
    with tempfile.TemporaryDirectory() as folder:
        soundfont = os.path.join(folder, "click.sf2")
        with open(soundfont, "wb") as out:
            out.write(make_click_sf2.click_sf2())
        for r, melodies in enumerate(per_round):
            if not melodies:
                continue
            for letter, program in zip("ABCDEFGH", progs):
                label = "%s round %d" % (letter, r + 1)
                keep = None
                if args.keep:
                    keep = os.path.join(os.path.abspath(args.keep), "%s-round%d" % (letter, r + 1))
                    os.makedirs(keep, exist_ok=True)
                played = P.attempt(label, measure, program, tools, capture_tool, soundfont, melodies,
                                   args.capture_latency, graph, keep)
                if played is None:
                    totals[program]["failed"] += 1
                    continue
                print(session_line(label, played), flush=True)
                for line in played.pop("outliers")[:10]:
                    print("  %s" % line, flush=True)
                merge(totals[program], played)

    t = [totals[p] for p in progs]
    rows = [
        ("melodies, notes", ["%d, %d%s" % (f.get("melodies", 0), f.get("notes", 0),
                                           " (%d melodies not of 20)" % f["odd_melodies"] if f.get("odd_melodies") else "")
                             for f in t]),
        ("call -> sound", [spread(f.get("latency", [])) for f in t]),
        ("spacing error at the sink", [errors(f.get("spacing", [])) for f in t]),
        ("  off by", [beyond(f.get("spacing", [])) for f in t]),
        ("spacing error as placed (trace)", [errors(f.get("placed", [])) for f in t]),
        ("  off by", [beyond(f.get("placed", [])) for f in t]),
        ("sink - engine's heard time", [signed(f.get("heard", [])) for f in t]),
        ("notes replaced before sounding (trace)", ["%d" % f.get("replaced", 0) for f in t]),
        ("notes missing / lost to the capture", ["%d / %d" % (f.get("missing", 0), f.get("lost", 0)) for f in t]),
        ("clicks unmatched", ["%d" % f.get("unmatched", 0) for f in t]),
        ("clicks in late capture buffers (not timed)", ["%d" % f.get("unsure", 0) for f in t]),
        ("capture: late buffers", ["%d" % f.get("late", 0) for f in t]),
        ("capture: frames missing", ["%d times, %.1f ms in all" % (len(f.get("holes", [])), 1000 * sum(f.get("holes", [])))
                                     for f in t]),
        ("capture: dates overlapping", ["%d" % len(f.get("overlaps", [])) for f in t]),
        ("capture: cycles (frames: buffers)", [", ".join("%d: %d" % kv for kv in sorted(f["quanta"].items())) or "-"
                                               for f in t]),
        ("sound breaks per 10 min of music", ["%.1f (%d in %.0f s), longest %.1f ms" % (
            600 * len(f.get("sound_breaks", [])) / f["music"] if f.get("music") else float("nan"),
            len(f.get("sound_breaks", [])), f.get("music", 0), 1000 * max(f.get("sound_breaks", []), default=0))
            for f in t]),
        ("sessions failed", ["%d of %d" % (f["failed"], sum(1 for m in per_round if m)) for f in t]),
    ]
    P.print_table("Channel 1 at a PipeWire sink: %d melodies per program over %d rounds, capture cycle %s%s" % (
        args.melodies, rounds, "%d frames" % args.capture_latency if args.capture_latency else "left to the graph",
        "; " + graph.describe() if graph.describe() else ""), labels, rows)


def measure(program, tools, capture_tool, soundfont, melodies, latency, graph, keep):
    """One session's figures; a server or capture that fails counts as a failed session."""
    try:
        return judge(*play(program, tools, capture_tool, soundfont, melodies, latency, graph, keep))
    except (S.SoundServerError, C.CaptureError) as e:
        raise H.E2EFailure(str(e))


if __name__ == "__main__":
    main()
