#!/usr/bin/python3
"""How the program answers the window system while channel 5's melody plays.

Each program runs in a private Xvfb with SDL's disk audio driver (as in the end-to-end
tests). Key 5 chooses channel 5, then space starts the melody (sent by key_sender, whose
moment is known to a fraction of a millisecond); times below count from that key.

  ping     a run sends _NET_WM_PING, as a window manager does to tell whether a client
           hangs (the tool wm_ping), 0.3 s after space and then every 0.5 s until the
           program writes the melody's last beat; each ping's reply time is measured by the
           tool, from just before it sends to the reply's arrival;
  close    another run sends a close request (WM_DELETE_WINDOW, the tool wm_close) 0.5 s
           after space (a run where the melody's banner was not out by then fails), and
           measures the time from the tool's return (the X server has delivered the message
           by then) to the process's end, polled every millisecond, and its exit status.

The programs take turns, run by run, so that all see the same load. Prints each run, then a
table per program: median (min-max, count). Figures only; nothing fails on slowness.

    bench/responsiveness.sh [--runs N] [--tools DIR] [PROGRAM ...]
"""

import os
import re
import time

import programs as P
from programs import H

FIRST_PING = 0.3
PING_EVERY = 0.5
CLOSE_AT = 0.5
# A program that cannot answer before the melody ends (about 8 s) still does then.
REPLY_TIMEOUT_MS = 30000
MELODY_TIMEOUT = 60
BEAT = re.compile(r"\tcursmelodie : (\d+)/(\d+)\n")
BANNER = "===Tonarelle===     version de Test\n"


def melody_over(s):
    """Whether the program has written channel 5's last beat (two passes of the melody)."""
    H.check(s.running(), "the program ended during the melody (status %s)" % s.proc.returncode)
    beats = BEAT.findall(s.stdout())
    return bool(beats) and len(beats) >= 2 * int(beats[0][1])


def start_melody(s, tools):
    """Window shown, channel 5 chosen, space pressed: gives the key's monotonic time."""
    s.find_window()
    time.sleep(1.0)  # start-up done: pictures loaded, first frames drawn
    s.key("5")
    time.sleep(0.5)
    keys = s.key_sender(os.path.join(tools, "key_sender"), "space")
    before, after = keys.send("press")
    time.sleep(0.08)
    keys.send("release")
    keys.close()
    return (before + after) / 2


def ping_run(program, tools):
    """Pings during the melody: gives [(seconds after space, reply ms or None)]."""
    with P.session(program, tools) as s:
        space = start_melody(s, tools)
        pending = []
        deadline = space + MELODY_TIMEOUT
        at = space + FIRST_PING
        while not melody_over(s):
            H.check(time.monotonic() < deadline, "the melody did not end within %d s; output so far: %r"
                    % (MELODY_TIMEOUT, s.stdout()[-200:]))
            now = time.monotonic()
            if now >= at:
                pending.append((now - space, s.start_ping(REPLY_TIMEOUT_MS)))
                while at <= now:  # a slot missed on a busy machine is skipped, not doubled
                    at += PING_EVERY
            time.sleep(0.002)
        return [(sent, ping.result()) for sent, ping in pending]


def close_run(program, tools):
    """A close request during the melody: gives (seconds after space it was sent, ms to the
    process's end, exit status, ms the tool took)."""
    with P.session(program, tools) as s:
        space = start_melody(s, tools)
        time.sleep(max(0.0, space + CLOSE_AT - time.monotonic()))
        H.check(not melody_over(s), "the melody was over before the close request")
        before = time.monotonic()
        s.close_request()
        sent = time.monotonic()
        deadline = sent + REPLY_TIMEOUT_MS / 1000.0
        while s.proc.poll() is None:
            H.check(time.monotonic() < deadline, "the program did not end within %d s" % (REPLY_TIMEOUT_MS / 1000))
            time.sleep(0.001)
        ended = time.monotonic()
        out = s.stdout()
        H.check(BANNER in out and s.clock.byte_time("stdout", out.index(BANNER)) < sent,
                "the melody had not started when the close request was sent")
        return sent - space, 1000 * (ended - sent), s.proc.returncode, 1000 * (sent - before)


def main():
    args = P.parser(__doc__.split("\n\n")[0], runs=3).parse_args()
    progs = P.programs(args)
    tools = P.tools_dir(args, ["wm_close", "wm_ping", "key_sender"])
    labels = [P.describe(p) for p in progs]
    figures = {program: {"pings": [], "first": [], "closes": [], "statuses": [], "tool": [], "failed": 0}
               for program in progs}
    for run in range(args.runs):
        for letter, program in zip("ABCDEFGH", progs):  # in turn, so that both see the same load
            f = figures[program]
            label = "%s run %d" % (letter, run + 1)
            replies = P.attempt(label + ", pings", ping_run, program, tools)
            if replies is None:
                f["failed"] += 1
            else:
                f["pings"] += [ms for _, ms in replies]
                f["first"].append(replies[0][1] if replies else None)
                print("%s: pings at %s s answered in %s ms" % (
                    label, " ".join("%.1f" % t for t, _ in replies),
                    " ".join("%.1f" % ms if ms is not None else "none" for _, ms in replies)), flush=True)
            closed = P.attempt(label + ", close", close_run, program, tools)
            if closed is None:
                f["failed"] += 1
            else:
                at, ms, status, took = closed
                f["closes"].append(ms)
                f["statuses"].append(status)
                f["tool"].append(took)
                print("%s: close request at %.2f s -> end after %.1f ms, status %s (wm_close took %.1f ms)"
                      % (label, at, ms, status, took), flush=True)
    results = []
    for program in progs:
        f = figures[program]
        unanswered = sum(ms is None for ms in f["pings"])
        results.append([P.summary(f["pings"]), P.summary(f["first"]), "%d of %d" % (unanswered, len(f["pings"])),
                        P.summary(f["closes"]), " ".join(str(st) for st in f["statuses"]), P.summary(f["tool"]),
                        "%d of %d" % (f["failed"], 2 * args.runs)])
    rows = ["ping reply, all pings", "ping reply, ping at %.1f s" % FIRST_PING,
            "pings unanswered in %d s" % (REPLY_TIMEOUT_MS // 1000),
            "close at %.1f s -> end" % CLOSE_AT, "exit status", "wm_close's own time", "runs failed"]
    P.print_table("During channel 5's melody, %d runs per program: median (min-max, count)" % args.runs,
                  labels, [(name, [r[k] for r in results]) for k, name in enumerate(rows)])


if __name__ == "__main__":
    main()
