#!/usr/bin/python3
"""Processor use of the program, idle and while a melody plays, in percent of one core.

Each program runs in a private Xvfb (as in the end-to-end tests), with SDL's disk audio
driver. Processor time is user + system time from /proc/<pid>/stat (all the process's
threads, ended ones included), read at the start and end of a span (every 10 ms during a
melody, whose end is known only afterwards); a figure is the processor time used over a span
divided by the span's wall-clock time. The X server's share is printed too.

  idle       once the window shows its first frame and a second has passed, over --idle
             seconds without input;
  channel 1  from the space key (after key 1) to the end of the melody's last note: when the
             program wrote that note's line, plus the duration it printed;
  channel 5  from the space key (after key 5) to one beat (251 ms) after the program wrote
             the melody's last beat.

The melodies include making their pianos (the first one loads the samples). Each run is a
fresh program: idle, then channel 1, then channel 5; the programs take turns, so that all
see the same load. Prints each run, then a table per program: median (min-max, count).
Figures only; never fails on slowness.

    bench/idle_cpu.sh [--runs N] [--idle SECONDS] [--tools DIR] [PROGRAM ...]
"""

import os
import re
import time

import programs as P
from programs import H

TICKS = os.sysconf("SC_CLK_TCK")
SAMPLE_EVERY = 0.01
MELODY_TIMEOUT = 60
CHANNEL1_NOTE = re.compile(r"\n(?:Do|Re|Mi|Fa|Sol|La|Si)\d duree\(millisecondes\):(\d+)")
CHANNEL1_NOTES = 20
CHANNEL5_BEAT = re.compile(r"\tcursmelodie : (\d+)/(\d+)\n")
CHANNEL5_BEAT_S = 0.251


def cpu_seconds(pid):
    """utime + stime of a process, in seconds (fields 14 and 15 of /proc/<pid>/stat)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


class Sampler:
    """Processor time of some processes, sampled with the monotonic time."""

    def __init__(self, pids):
        self.pids = pids
        self.samples = []

    def sample(self):
        self.samples.append((time.monotonic(), {name: cpu_seconds(pid) for name, pid in self.pids.items()}))

    def share(self, start, end):
        """{name: processor time / wall time} between the last sample at or before start and
        the first at or after end."""
        t0, c0 = [(t, c) for t, c in self.samples if t <= start][-1]
        t1, c1 = next((t, c) for t, c in self.samples if t >= end)
        return {name: (c1[name] - c0[name]) / (t1 - t0) for name in self.pids}


def channel1_end(out, space_out):
    """When channel 1's melody ends, as far as the output tells: None until its last note's
    line is out; then (offset of that line, its duration in seconds)."""
    notes = list(CHANNEL1_NOTE.finditer(out, space_out))
    if len(notes) < CHANNEL1_NOTES:
        return None
    last = notes[CHANNEL1_NOTES - 1]
    return last.start(), int(last.group(1)) / 1000.0


def channel5_end(out, space_out):
    beats = list(CHANNEL5_BEAT.finditer(out, space_out))
    if not beats or len(beats) < 2 * int(beats[0].group(2)):
        return None
    return beats[-1].start(), CHANNEL5_BEAT_S


def melody(s, sampler, key_tool, channel, end_of):
    """Plays a channel's melody and samples all along; gives the span (space, end)."""
    s.key(channel)
    time.sleep(0.5)
    keys = s.key_sender(key_tool, "space")
    space_out = len(s.stdout())
    sampler.sample()
    before, after = keys.send("press")
    time.sleep(0.08)
    keys.send("release")
    keys.close()
    space = (before + after) / 2
    end = None
    while end is None or time.monotonic() < end + 2 * SAMPLE_EVERY:
        H.check(s.running(), "the program ended during the melody")
        H.check(time.monotonic() < space + MELODY_TIMEOUT, "channel %s's melody did not end" % channel)
        if end is None:
            found = end_of(s.stdout(), space_out)
            if found and s.clock.logs["stdout"] and s.clock.logs["stdout"][-1][1] > found[0]:
                # Once the watching process has seen the line (it polls every 2 ms).
                offset, last_note = found
                end = s.clock.byte_time("stdout", offset) + last_note
        time.sleep(SAMPLE_EVERY)
        sampler.sample()
    time.sleep(1.5)  # the last notes die away before the next measurement
    return space, end


def run(program, idle, key_tool):
    """One fresh program: {what: {process: share of a core}}."""
    with P.session(program) as s:
        s.find_window()
        time.sleep(1.0)  # start-up done: pictures loaded, first frames drawn
        sampler = Sampler({"program": s.proc.pid, "X server": s.xvfb.pid})
        sampler.sample()
        start = time.monotonic()
        time.sleep(idle)
        sampler.sample()
        shares = {"idle": sampler.share(start, start + idle)}
        shares["channel 1"] = sampler.share(*melody(s, sampler, key_tool, "1", channel1_end))
        shares["channel 5"] = sampler.share(*melody(s, sampler, key_tool, "5", channel5_end))
        H.check(s.running(), "the program ended during the measurement")
    return shares


def main():
    parser = P.parser(__doc__.split("\n\n")[0], runs=3)
    parser.add_argument("--idle", type=float, default=10.0, help="seconds of idle measurement (default 10)")
    args = parser.parse_args()
    progs = P.programs(args)
    key_tool = os.path.join(P.tools_dir(args, ["key_sender"]), "key_sender")
    labels = [P.describe(p) for p in progs]
    spans = ("idle", "channel 1", "channel 5")
    processes = ("program", "X server")
    runs = {program: [] for program in progs}
    for k in range(args.runs):
        for letter, program in zip("ABCDEFGH", progs):  # in turn, so that both see the same load
            label = "%s run %d" % (letter, k + 1)
            shares = P.attempt(label, run, program, args.idle, key_tool)
            if shares is None:
                continue
            runs[program].append(shares)
            print("%s: %s" % (label, ", ".join(
                "%s %.2f %% (X %.2f %%)" % (what, 100 * shares[what]["program"], 100 * shares[what]["X server"])
                for what in spans)), flush=True)
    columns = [[P.summary([r[what][proc] for r in runs[program]], "%", 100.0)
                for what in spans for proc in processes] for program in progs]
    rows = ["%s, %s" % (what, proc) for what in spans for proc in processes]
    rows.append("runs failed")
    for program, column in zip(progs, columns):
        column.append("%d of %d" % (args.runs - len(runs[program]), args.runs))
    P.print_table("Processor use in percent of one core, %d runs per program (idle %.0f s): median (min-max, count)"
                  % (args.runs, args.idle), labels, [(name, [c[k] for c in columns]) for k, name in enumerate(rows)])


if __name__ == "__main__":
    main()
