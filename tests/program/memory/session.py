#!/usr/bin/python3
"""One scripted session of every key, run on the real program, for memory checkers.

    session.py --program P --wm-close W --source-dir SRC [--valgrind SUPP] [--log-dir DIR]

The program runs in a private Xvfb with SDL's disk audio driver (the end-to-end harness).
The session chooses channels 1 (with the keypad's 1), 2, 4 and 5 in turn, plays each with
space and waits for its melody to end, plays the piano scale with 0, opens the information panel with a and
closes it with another key, then sends a window manager's close request.

Without --valgrind the program is run as it is: built with AddressSanitizer and
UndefinedBehaviorSanitizer, any report ends it with a non-zero status or leaves the
report on its standard error stream. With --valgrind SUPP it runs under valgrind's
memcheck with that suppression file: any error, or a leak definitely lost, fails.

Keys are pressed and held until the program has visibly taken them, then released: a
key pressed and released within one drain of the event queue counts for nothing, and a
program slowed down by a checker would lose quick presses.
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import harness as H  # noqa: E402
from e2e_test import Pictures, NO_CHANNEL, PAUSED, PLAYING, STATE_NAMES  # noqa: E402

check = H.check

# The checker's own exit status when it found errors (valgrind's --error-exitcode).
VALGRIND_ERROR_STATUS = 42
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                     "SUMMARY: UndefinedBehaviorSanitizer")


class ValgrindSession(H.Session):
    """The harness's session with the program started under valgrind's memcheck."""

    def __init__(self, program, source_dir, suppressions, log_path, **kw):
        super().__init__(program, source_dir, **kw)
        self.command_prefix = [
            "valgrind", "--tool=memcheck", "--leak-check=full",
            "--show-leak-kinds=definite,possible", "--errors-for-leak-kinds=definite",
            "--error-exitcode=%d" % VALGRIND_ERROR_STATUS, "--num-callers=40", "--child-silent-after-fork=yes",
            "--suppressions=" + os.path.abspath(suppressions), "--gen-suppressions=all",
            "--log-file=" + log_path]

    def _start_program(self):
        self.t_start = time.monotonic()
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(self.command_prefix + [self.program], cwd=self.source_dir,
                                           env=self.env(), stdin=subprocess.DEVNULL, stdout=out,
                                           stderr=err, start_new_session=True)


class Driver:
    def __init__(self, session, pictures, slow):
        self.s = session
        self.pictures = pictures
        self.scale = 4.0 if slow else 1.0

    def log(self, what):
        print("[%6.1f s] %s" % (time.monotonic() - self.s.t_start, what), flush=True)

    def state(self):
        """(button state shown, difference to it); a difference above 12 means that
        something else covers the button (a panel)."""
        got, diff, _ = self.pictures.button_state(self.s.screenshot())
        return got, diff

    def wait_state(self, accept, timeout, what):
        seen = []

        def test():
            got, diff = self.state()
            seen.append((STATE_NAMES[got], round(diff, 1)))
            return accept(got, diff)
        try:
            H.wait_for(test, timeout * self.scale, interval=0.2, what=what)
        except H.E2EFailure as e:
            raise H.E2EFailure("%s; last seen: %s" % (e, seen[-3:]))

    def wait_button(self, state, timeout):
        self.wait_state(lambda got, diff: got == state and diff < 12, timeout,
                        "the %s button" % STATE_NAMES[state])

    def panel_shown(self):
        """The information panel's white background (under a light shadow) covers the
        dark top left of the window."""
        shot = self.s.screenshot()
        return float(shot[10:40, 10:490].mean()) > 180

    def start(self):
        # The window may be made anew when it takes the background's size: until it has
        # that size, the window is looked for again.
        deadline = time.monotonic() + 60 * self.scale
        while True:
            self.s.find_window(timeout=30 * self.scale)
            try:
                self.s.wait_geometry(self.pictures.size(), timeout=5)
                break
            except H.E2EFailure:
                if time.monotonic() > deadline:
                    raise
        self.wait_button(NO_CHANNEL, 60)
        self.log("window up")

    def play_channel(self, channel, key=None):
        """Chooses the channel with its key (the top row's digit unless `key` names
        another) and plays it; returns when its melody has ended."""
        key = key or str(channel)
        self.s.key_down(key)
        self.s.key_down("space")
        # The play picture is drawn before the melody starts (channel 2 then draws its
        # panel over it); the pause picture comes back when the melody has ended.
        self.wait_state(lambda got, diff: got == PLAYING or diff >= 12, 30,
                        "channel %d's melody to start" % channel)
        self.s.key_up(key)
        self.s.key_up("space")
        self.wait_button(PAUSED, 120)
        self.log("channel %d played" % channel)

    def scale_and_panel(self):
        """0 plays the piano scale; a, held meanwhile, opens the panel once the scale has
        ended; b closes it."""
        self.s.key_down("0")
        time.sleep(0.5 * self.scale)
        self.s.key_down("a")
        H.wait_for(self.panel_shown, 60 * self.scale, interval=0.3, what="the information panel")
        self.log("scale played, panel shown")
        self.s.key_up("0")
        self.s.key_up("a")
        self.s.key_down("b")
        self.wait_button(PAUSED, 30)
        self.s.key_up("b")
        self.log("panel closed")

    def close(self, timeout):
        self.s.close_request()
        status = self.s.wait_exit(timeout)
        self.log("ended with status %s" % status)
        return status


def run(args):
    pictures = Pictures(args.source_dir)
    log_dir = args.log_dir or os.path.join(os.getcwd(), "memory-session")
    os.makedirs(log_dir, exist_ok=True)
    valgrind_log = os.path.join(log_dir, "valgrind.log")
    if args.valgrind:
        session = ValgrindSession(args.program, args.source_dir, args.valgrind, valgrind_log,
                                  wm_close=args.wm_close)
    else:
        session = H.Session(args.program, args.source_dir, wm_close=args.wm_close)

    with session as s:
        d = Driver(s, pictures, slow=bool(args.valgrind))
        d.start()
        d.play_channel(1, key="KP_1")  # the keypad's digits, as the top row's
        for channel in (2, 4, 5):
            d.play_channel(channel)
        d.scale_and_panel()
        status = d.close(600 if args.valgrind else 60)
        out, err = s.stdout(), s.stderr()

    with open(os.path.join(log_dir, "stderr.txt"), "w") as f:
        f.write(err)
    check("===Tonarelle===" in out, "channel 1's banner is missing from the output")

    if args.valgrind:
        with open(valgrind_log) as f:
            report = f.read()
        summary = re.findall(r"(ERROR SUMMARY: .*|definitely lost: .*|indirectly lost: .*|"
                             r"possibly lost: .*|still reachable: .*|suppressed: .*)", report)
        for line in summary:
            print("valgrind:", line)
        check(status != VALGRIND_ERROR_STATUS,
              "valgrind found errors or definite leaks (log in %s):\n%s" % (valgrind_log, report[-6000:]))
        check(status == 0, "status %s; stderr:\n%s" % (status, err[-3000:]))
        check(re.search(r"ERROR SUMMARY: 0 errors", report), "valgrind's summary is not clean:\n" + report[-6000:])
    else:
        reports = [r for r in SANITIZER_REPORTS if r in err]
        check(not reports and status == 0,
              "status %s, sanitizer reports %s; stderr:\n%s" % (status, reports, err[-6000:]))
        print("sanitizers: no report, status 0")


def main():
    parser = argparse.ArgumentParser()
    H.add_program_arguments(parser)
    parser.add_argument("--valgrind", metavar="SUPP", help="run under memcheck with this suppression file")
    parser.add_argument("--log-dir", help="where the checker's logs are kept (default ./memory-session)")
    parser.add_argument("--timeout", type=int, default=1500, help="seconds before the session gives up")
    args = parser.parse_args()

    def give_up(*_):
        raise H.E2EFailure("the session took longer than %d s" % args.timeout)
    signal.signal(signal.SIGALRM, give_up)
    signal.alarm(args.timeout)
    start = time.monotonic()
    try:
        run(args)
    except H.E2EFailure as e:
        print("FAIL: %s" % e)
        return 1
    print("PASS (%.1f s)" % (time.monotonic() - start))
    return 0


if __name__ == "__main__":
    sys.exit(main())
