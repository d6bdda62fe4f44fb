#!/usr/bin/python3
"""Processor use of the idle program, in percent of one core.

The program runs in a private Xvfb (as in the end-to-end tests), with SDL's disk audio
driver; once its window shows the first frame and a second has passed, its user and system
times are read from /proc/<pid>/stat, again after the measuring period, and the difference
is divided by the wall-clock time. The X server's share is printed too. Prints figures only;
never fails on slowness.

    bench/idle_cpu.sh [path/to/tonarelle] [seconds]
"""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import harness as H  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """utime + stime of a process, in seconds (fields 14 and 15 of /proc/<pid>/stat)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def main():
    program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(SOURCE, "build", "tonarelle")
    period = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    with H.Session(program, SOURCE) as s:
        s.find_window()
        time.sleep(1.0)  # start-up done: pictures loaded, first frames drawn
        pids = {"program": s.proc.pid, "X server": s.xvfb.pid}
        start = {name: cpu_seconds(pid) for name, pid in pids.items()}
        t0 = time.monotonic()
        time.sleep(period)
        elapsed = time.monotonic() - t0
        used = {name: cpu_seconds(pid) - start[name] for name, pid in pids.items()}
        H.check(s.running(), "the program ended during the measurement")
    print("idle for %.1f s (no input, window shown):" % elapsed)
    for name in pids:
        print("  %-9s %6.2f %% of one core (%.3f s of processor time)"
              % (name, 100.0 * used[name] / elapsed, used[name]))


if __name__ == "__main__":
    main()
