#!/usr/bin/python3
"""Peak memory of the program over a session of every key, for one or more builds side by
side (before and after a change), each with two ways of presenting its window.

Each session runs the program in a private Xvfb with SDL's disk audio driver (the end-to-end
harness) and drives it as the memory test does (tests/program/memory/session.py): channels 1, 2, 4
and 5 each played to the end, the piano scale, the information panel. Read from
/proc/<pid>/status: the resident set once the window is up and start-up is over (2 s), and
the peak resident set (VmHWM) just before the close request. /proc/<pid>/maps tells whether
Mesa's OpenGL (libGL, swrast, LLVM) was loaded.

The two presentations of the window (SDL 1.2 runs on SDL 2, which shows the screen surface
through a renderer):
  GL        SDL_RENDER_DRIVER=opengl: on Xvfb that is Mesa's software OpenGL;
  software  SDL_RENDER_DRIVER=software and SDL_FRAMEBUFFER_ACCELERATION=0: SDL 2's software
            renderer, shown through the window's X image; no OpenGL is loaded.
The variables are set in the program's environment (a user's settings, which the program
keeps).

A program may be followed by settings of its environment, comma-separated, e.g. the build
before a change with the SoundFont a fresh machine had then:
    bench/peak_memory.sh old/tonarelle,TONARELLE_SOUNDFONT=/usr/share/sounds/sf2/TimGM6mb.sf2 build/tonarelle

Prints each session, then a table: median over the runs (min-max, count). Figures only;
never fails on size.

    bench/peak_memory.sh [--runs N] [--tools DIR] [PROGRAM[,NAME=VALUE...] ...]
"""

import os
import sys
import time

import programs as P
from programs import H

sys.path.insert(0, os.path.join(P.SOURCE, "tests", "program", "memory"))
from session import Driver, Pictures  # noqa: E402

PRESENTATIONS = [
    ("GL", {"SDL_RENDER_DRIVER": "opengl", "SDL_FRAMEBUFFER_ACCELERATION": "1"}),
    ("software", {"SDL_RENDER_DRIVER": "software", "SDL_FRAMEBUFFER_ACCELERATION": "0"}),
]
MESA = ("libGL.so", "libGLX_mesa", "swrast_dri", "libLLVM")
SETTLE_S = 2.0
MIB = 1024.0


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise H.E2EFailure("no %s in /proc/%d/status" % (field, pid))


def mesa_loaded(pid):
    with open("/proc/%d/maps" % pid) as f:
        return any(name in line for line in f for name in MESA)


def measure(program, env, tools):
    """One session of every key: (resident MiB after start-up, peak MiB, Mesa loaded)."""
    session = H.Session(program, P.source_dir(program), wm_close=os.path.join(tools, "wm_close"),
                        extra_env=env)
    with session as s:
        driver = Driver(s, Pictures(P.source_dir(program)), slow=False)
        driver.log = lambda what: None
        driver.start()
        time.sleep(SETTLE_S)
        started = status_kib(s.proc.pid, "VmRSS") / MIB
        for channel in (1, 2, 4, 5):
            driver.play_channel(channel)
        driver.scale_and_panel()
        peak = status_kib(s.proc.pid, "VmHWM") / MIB
        gl = mesa_loaded(s.proc.pid)
        driver.close(60)
    return started, peak, gl


def main():
    parser = P.parser("Peak memory over a session of every key, GL and software presentation.", runs=1)
    args = parser.parse_args()
    specs = args.programs or [P.DEFAULT_PROGRAM]
    builds = []
    for spec in specs:
        path, *settings = spec.split(",")
        builds.append((os.path.abspath(path), dict(s.split("=", 1) for s in settings)))
    args.programs = [path for path, _ in builds]
    tools = P.tools_dir(args, ["wm_close"])

    columns = [(path, settings, name, dict(settings, **shown)) for path, settings in builds
               for name, shown in PRESENTATIONS]
    results = [[] for _ in columns]
    for run in range(args.runs):
        for k, (path, _, name, env) in enumerate(columns):
            label = "run %d, %s, %s" % (run + 1, "ABCDEFGH"[k], name)
            got = P.attempt(label, measure, path, env, tools)
            if got:
                results[k].append(got)
                print("%s: %.1f MiB after start-up, peak %.1f MiB, Mesa %s" % (
                    label, got[0], got[1], "loaded" if got[2] else "not loaded"), flush=True)

    labels = ["%s, %s presentation%s" % (P.describe(path), name,
                                         "".join(", %s=%s" % kv for kv in settings.items()))
              for path, settings, name, _ in columns]
    P.print_table("Memory over a session of every key (resident set, MiB)", labels, [
        ("after start-up", [P.summary([r[0] for r in rs], "MiB") for rs in results]),
        ("peak", [P.summary([r[1] for r in rs], "MiB") for rs in results]),
        ("Mesa's OpenGL", ["/".join(sorted({"loaded" if r[2] else "no" for r in rs})) or "-" for rs in results]),
    ])


if __name__ == "__main__":
    main()
