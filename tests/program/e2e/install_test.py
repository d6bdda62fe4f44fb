#!/usr/bin/python3
"""The program installed like a desktop program, tried as a user would.

    install_test.py --program BUILD/tonarelle --wm-close BUILD/tests/program/wm_close --source-dir SRC
                    --build-dir BUILD --cmake CMAKE [--work-dir DIR] [--shots DIR]

`cmake --install` of the build tree into a fresh prefix puts the program, its whole rsrc/, a
desktop entry, AppStream metadata, a manual page and the icon in the hicolor theme where a
desktop looks for them; the entry and the metadata validate, and the manual page renders.
The installed program, started from an empty folder, uses the prefix's own copy of rsrc/
(it knows no path to the source tree): it shows its pictures, its window is of class
"tonarelle" and carries our icon, and channel 1 is heard in SDL's disk driver recording.
Without its icon file, it names the file once and plays on.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, HERE)
import e2e_test as E  # noqa: E402
import harness as H  # noqa: E402
import recording as R  # noqa: E402
from harness import check  # noqa: E402

APP_ID = "org.tonarelle.Tonarelle"
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256]
WINDOW_ICON = "rsrc/img/Icone.png"
RESOURCES = os.path.join("share", "tonarelle")


def run(command, **kw):
    return subprocess.run(command, capture_output=True, text=True, timeout=60, **kw)


def install(args, prefix):
    result = run([args.cmake, "--install", args.build_dir, "--prefix", prefix])
    check(result.returncode == 0, "cmake --install failed (%d):\n%s%s" % (result.returncode, result.stdout,
                                                                         result.stderr))


def files_under(root):
    return sorted(os.path.relpath(os.path.join(folder, name), root)
                  for folder, _, names in os.walk(root) for name in names)


def check_installed_files(args, prefix):
    """Every file where the desktop looks for it; rsrc/ whole, byte for byte."""
    expected = ["bin/tonarelle", "share/applications/tonarelle.desktop",
                "share/metainfo/%s.metainfo.xml" % APP_ID, "share/man/man1/tonarelle.1"]
    expected += ["share/icons/hicolor/%dx%d/apps/tonarelle.png" % (n, n) for n in ICON_SIZES]
    missing = [f for f in expected if not os.path.isfile(os.path.join(prefix, f))]
    check(not missing, "not installed: %s" % missing)
    check(os.access(os.path.join(prefix, "bin/tonarelle"), os.X_OK), "bin/tonarelle is not executable")
    source = os.path.join(args.source_dir, "rsrc")
    installed = os.path.join(prefix, RESOURCES, "rsrc")
    check(files_under(installed) == files_under(source), "the installed rsrc/ differs from the source tree's: "
          "%s" % sorted(set(files_under(installed)) ^ set(files_under(source))))
    for name in files_under(source):
        with open(os.path.join(source, name), "rb") as a, open(os.path.join(installed, name), "rb") as b:
            check(a.read() == b.read(), "the installed %s differs from the source tree's" % name)
    for n in ICON_SIZES:
        size = H.read_png(os.path.join(prefix, "share/icons/hicolor/%dx%d/apps/tonarelle.png" % (n, n))).shape
        check(size[:2] == (n, n) and size[2] == 4, "the %d-pixel icon is %s, not %dx%d with alpha" % (n, size, n, n))


def desktop_entry(path):
    with open(path) as f:
        lines = f.read().splitlines()
    check(lines and lines[0] == "[Desktop Entry]", "%s does not start with [Desktop Entry]" % path)
    return dict(line.split("=", 1) for line in lines[1:] if "=" in line and not line.startswith("#"))


def check_validators(prefix):
    """The desktop entry and the metadata as Debian's validators judge them, and what ties
    them to the program: its command, its window's class, its icon."""
    for tool in ("desktop-file-validate", "appstreamcli"):
        check(shutil.which(tool), "%s is not installed (bash scripts/setup.sh --tests installs it)" % tool)
    entry_path = os.path.join(prefix, "share/applications/tonarelle.desktop")
    result = run(["desktop-file-validate", entry_path])
    check(result.returncode == 0 and not (result.stdout + result.stderr).strip(),
          "desktop-file-validate:\n%s%s" % (result.stdout, result.stderr))
    entry = desktop_entry(entry_path)
    for key, value in [("Type", "Application"), ("Exec", "tonarelle"), ("Icon", "tonarelle"),
                       ("StartupWMClass", "tonarelle"), ("Terminal", "false")]:
        check(entry.get(key) == value, "the desktop entry's %s is %r, not %r" % (key, entry.get(key), value))
    check("Music" in entry.get("Categories", "").split(";"), "the entry's categories: %r" % entry.get("Categories"))

    metainfo = os.path.join(prefix, "share/metainfo/%s.metainfo.xml" % APP_ID)
    # The program has no web page: AppStream 1.0 (Debian 13) warns of a missing homepage,
    # which a made-up address would only hide. Every other warning or error fails.
    result = run(["appstreamcli", "validate", "--no-net", metainfo])
    issues = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")]
    only_homepage = all("url-homepage-missing" in line for line in issues)
    check(result.returncode == 0 or (issues and only_homepage),
          "appstreamcli validate --no-net (%d):\n%s%s" % (result.returncode, result.stdout, result.stderr))
    with open(metainfo) as f:
        text = f.read()
    check('<launchable type="desktop-id">tonarelle.desktop</launchable>' in text,
          "the metadata names no launchable tonarelle.desktop")
    check("<id>%s</id>" % APP_ID in text, "the metadata's id is not %s" % APP_ID)


def check_manual(prefix):
    """The manual page renders without a warning and documents the keys, the environment
    variables and the files."""
    page = os.path.join(prefix, "share/man/man1/tonarelle.1")
    if shutil.which("man"):
        command = ["man", "--warnings", "-l", page]
    elif shutil.which("groff"):
        command = ["groff", "-man", "-Tutf8", "-ww", page]
    else:
        print("manual page: neither man nor groff is installed: not rendered")
        return
    result = run(command, env=dict(os.environ, MANPAGER="cat", MANWIDTH="80", LC_ALL="C.UTF-8"))
    check(result.returncode == 0 and not result.stderr.strip(),
          "%s (%d):\n%s" % (" ".join(command), result.returncode, result.stderr))
    text = re.sub(r".\x08", "", result.stdout)  # groff's overstrikes for bold
    for word in ["KEYS", "space", "TONARELLE_SOUNDFONT", "TONARELLE_AUDIO_TRACE", "SDL_AUDIODRIVER",
                 "/usr/share/tonarelle/rsrc", "EXIT STATUS"]:
        check(word in text, "the rendered manual page does not mention %s" % word)


def window_property(s, name, form=None):
    command = ["xprop", "-id", s.window, "-notype"] + ([form] if form else []) + [name]
    result = s._x(command)
    check(result.returncode == 0, "xprop %s failed: %s" % (name, result.stderr))
    return result.stdout


def check_window_identity(s, icon_file):
    """WM_CLASS both "tonarelle"; _NET_WM_ICON our icon, pixel for pixel."""
    wm_class = window_property(s, "WM_CLASS")
    check(wm_class.strip() == 'WM_CLASS = "tonarelle", "tonarelle"', "the window's class: %r" % wm_class)
    icon = window_property(s, "_NET_WM_ICON", "32c")
    check("=" in icon, "the window has no icon (_NET_WM_ICON): %r" % icon.strip())
    values = [int(v) for v in icon.split("=", 1)[1].replace(",", " ").split()]
    want = H.read_png(icon_file)
    h, w = want.shape[:2]
    check(values[:2] == [w, h] and len(values) >= 2 + w * h,
          "the window's icon is %s, not our %dx%d" % (values[:2], w, h))
    argb = np.array(values[2:2 + w * h], dtype=np.uint32).reshape(h, w)
    got = np.stack([(argb >> 16) & 255, (argb >> 8) & 255, argb & 255, argb >> 24], axis=-1).astype(np.int16)
    opaque = want[..., 3] > 128
    diff = np.abs(got[opaque][:, :3] - want[opaque][:, :3].astype(np.int16)).mean()
    check(diff < 3 and np.array_equal(got[..., 3] > 128, opaque),
          "the window's icon is not ours (colour difference %.1f, alpha masks %s)"
          % (diff, "equal" if np.array_equal(got[..., 3] > 128, opaque) else "differ"))


def session(ctx, program, work, **kw):
    return H.Session(program, work, wm_close=ctx.args.wm_close, work_dir=ctx.args.work_dir, **kw)


def resources_line(work, prefix):
    return "Resources: the working directory %s holds no rsrc/: using %s\n" % (
        os.path.realpath(work), os.path.realpath(os.path.join(prefix, RESOURCES, "rsrc")))


def check_installed_program(ctx, prefix, work):
    """From an empty folder: the prefix's rsrc/, the pictures shown, the window known to the
    desktop by its class and icon, channel 1 heard."""
    program = os.path.join(prefix, "bin", "tonarelle")
    with session(ctx, program, work, trace=True) as s:
        ctx.start(s)
        E.check_main_screen(ctx, ctx.shot(s, "installed"), E.NO_CHANNEL)
        check_window_identity(s, os.path.join(prefix, RESOURCES, WINDOW_ICON))
        ctx.play_channel(s, "1")
        ctx.wait_button(s, E.PAUSED, E.MELODY_TIMEOUT)
        x = E.load_recording(s)
        notes = E.parse_channel1(ctx.close_and_read(s))
        err = s.stderr()
        trace = s.audio_trace()
    said = resources_line(work, prefix)
    check(err.count("Resources:") == 1 and said in err and "Impossible" not in err,
          "stderr does not name the prefix's rsrc/ in one line (%r), or some file could not be read:\n%s"
          % (said, err))
    E.check_melody(x, [(R.sounding_midi(d, o), t) for d, o, t in notes], "channel 1, installed", trace)


def check_without_icon(ctx, prefix, work):
    """The icon file gone from the installed copy: named once, and the program shows its
    pictures, plays and closes as usual."""
    icon = os.path.join(prefix, RESOURCES, WINDOW_ICON)
    os.remove(icon)
    program = os.path.join(prefix, "bin", "tonarelle")
    with session(ctx, program, work) as s:
        ctx.start(s)
        E.check_main_screen(ctx, ctx.shot(s, "without-icon"), E.NO_CHANNEL)
        ctx.play_channel(s, "1")
        ctx.wait_button(s, E.PAUSED, E.MELODY_TIMEOUT)
        E.parse_channel1(ctx.close_and_read(s))
        err = s.stderr()
    message = "\nImpossible de charger '%s' " % os.path.join(os.path.realpath(os.path.join(prefix, RESOURCES)),
                                                          WINDOW_ICON)
    check(err.count("Impossible") == 1 and err.count(message) == 1,
          "the missing icon is not named once as %r:\n%s" % (message, err))


def main():
    parser = argparse.ArgumentParser()
    H.add_program_arguments(parser)
    parser.add_argument("--build-dir", required=True, help="the build tree to install")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--shots", help="keep the screenshots in this folder")
    parser.add_argument("--work-dir", help="folder for the sessions' files (a temporary one by default)")
    parser.add_argument("--timeout", type=int, default=110, help="seconds before the test gives up")
    args = parser.parse_args()
    args.test = "install"

    def give_up(*_):
        raise H.E2EFailure("the test took longer than %d s" % args.timeout)
    signal.signal(signal.SIGALRM, give_up)
    signal.alarm(args.timeout)
    start = time.monotonic()
    if args.work_dir:
        os.makedirs(args.work_dir, exist_ok=True)
    prefix = tempfile.mkdtemp(prefix="prefix-", dir=args.work_dir)
    work = tempfile.mkdtemp(prefix="empty-", dir=args.work_dir)
    try:
        install(args, prefix)
        for what, step in [("installed files", lambda: check_installed_files(args, prefix)),
                           ("desktop entry and metadata", lambda: check_validators(prefix)),
                           ("manual page", lambda: check_manual(prefix)),
                           ("installed program", lambda: check_installed_program(E.Context(args), prefix, work)),
                           ("without its icon", lambda: check_without_icon(E.Context(args), prefix, work))]:
            step()
            print("ok: %s" % what)
    except H.E2EFailure as e:
        print("FAIL install: %s" % e)
        return 1
    finally:
        shutil.rmtree(prefix, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)
    print("PASS install (%.1f s)" % (time.monotonic() - start))
    return 0


if __name__ == "__main__":
    sys.exit(main())
