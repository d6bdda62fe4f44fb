"""The programs a benchmark script compares (before and after a change, in the same run):
where each runs from and what it was built from, and where the X tools are.

A program reads rsrc/ relative to its working directory, so each runs from the source folder
its build was configured from (CMAKE_HOME_DIRECTORY in the build's CMakeCache.txt), or from
this checkout when that cannot be read. The X tools (wm_close, key_sender, wm_ping, x_cover)
are built with the end-to-end tests, in <build>/tests/program.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "program"))
import harness as H  # noqa: E402  (the scripts take the harness from here)

DEFAULT_PROGRAM = os.path.join(SOURCE, "build", "tonarelle")


def parser(description, runs):
    """Command line of a comparison: programs, then --runs and --tools."""
    p = argparse.ArgumentParser(description=description)
    p.add_argument("programs", nargs="*", metavar="PROGRAM",
                   help="path to a tonarelle build, e.g. the one before a change and the one after "
                        "(default: build/tonarelle)")
    p.add_argument("--runs", type=int, default=runs, help="runs per program (default %d)" % runs)
    p.add_argument("--tools", help="folder of the X tools (default: <build>/tests/program of the first "
                                   "program whose build has them)")
    return p


def programs(args):
    return [os.path.abspath(p) for p in args.programs] or [DEFAULT_PROGRAM]


def source_dir(program):
    """The source folder a program was built from."""
    cache = os.path.join(os.path.dirname(program), "CMakeCache.txt")
    try:
        with open(cache) as f:
            for line in f:
                if line.startswith("CMAKE_HOME_DIRECTORY:"):
                    folder = line.split("=", 1)[1].strip()
                    if os.path.isdir(os.path.join(folder, "rsrc")):
                        return folder
    except OSError:
        pass
    return SOURCE


def session(program, tools=None, sound_server=None, record_at_start=False, trace=False):
    """A harness Session of the program, run from its source folder; its close request and
    ping come from the X tools in tools; it plays into SDL's disk driver, or into
    sound_server (a sound_server.SoundServer)."""
    return H.Session(program, source_dir(program), wm_close=os.path.join(tools, "wm_close") if tools else None,
                     sound_server=sound_server, record_at_start=record_at_start, trace=trace,
                     file_clock=True)


OUTPUTS = ("disk", "pipewire", "pulseaudio")


def output_server(output):
    """A context giving the SoundServer an output plays into, or None for SDL's disk driver."""
    import contextlib
    import sound_server
    if output == "disk":
        return contextlib.nullcontext(None)
    if not sound_server.available(output):
        raise SystemExit("%s is not installed (bash scripts/setup.sh installs it)" % output)
    return sound_server.SoundServer(output)


def tools_dir(args, needed):
    """The folder holding the X tools named in needed (checked to be built)."""
    candidates = [args.tools] if args.tools else [os.path.join(os.path.dirname(p), "tests", "program")
                                                  for p in programs(args)]
    for folder in candidates:
        if all(os.access(os.path.join(folder, t), os.X_OK) for t in needed):
            return os.path.abspath(folder)
    raise SystemExit("the X tools %s are not built in %s (cmake --build <build> --target %s)"
                     % (", ".join(needed), " or ".join(candidates), " ".join(needed)))


def describe(program):
    """One line: the program, when it was built, and the state of its source folder now as
    far as git tells (the commit checked out, and whether there are uncommitted changes)."""
    src = source_dir(program)
    built = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(os.path.getmtime(program)))
    state = "built %s; source %s" % (built, src)

    def git(*cmd):
        return subprocess.run(["git", "-C", src] + list(cmd), capture_output=True, text=True, timeout=20)
    head = git("rev-parse", "--short", "HEAD")
    if head.returncode == 0:
        state += " now at commit %s" % head.stdout.strip()
        if git("diff", "--quiet", "HEAD", "--").returncode == 1:
            state += " plus uncommitted changes"
    return "%s (%s)" % (program, state)


def summary(values, unit="ms", scale=1.0):
    """'median (min-max, n)' of a list of figures, or '-' when there are none."""
    values = [v * scale for v in values if v is not None]
    if not values:
        return "-"
    return "%.1f %s (%.1f-%.1f, n=%d)" % (statistics.median(values), unit, min(values), max(values),
                                          len(values))


def print_table(title, labels, rows):
    """A table: one column per program (labelled A, B, ...; labels holds their descriptions),
    one row per (name, [cell text per program])."""
    print()
    print(title)
    for letter, label in zip("ABCDEFGH", labels):
        print("  %s = %s" % (letter, label))
    width = max(len(name) for name, _ in rows) + 2
    cells = max(len(c) for _, cs in rows for c in cs) + 2
    print("  " + " " * width + "".join(("%-*s" % (cells, letter)) for letter in "ABCDEFGH"[:len(labels)]))
    for name, cs in rows:
        print("  %-*s%s" % (width, name, "".join("%-*s" % (cells, c) for c in cs)))


def attempt(label, measure, *args):
    """Runs one measurement; when it fails (a key lost, a melody that did not come, the
    program ended), says so under label and gives None, so that the other runs still count.
    E2E_KEEP=1 keeps the failed session's files (see harness.py)."""
    try:
        return measure(*args)
    except H.E2EFailure as e:
        print("%s: failed: %s" % (label, e), flush=True)
        return None
