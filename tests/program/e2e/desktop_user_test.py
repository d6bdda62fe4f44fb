#!/usr/bin/python3
"""A person at her desktop runs the README's run command through sudo.

The test makes her: an account of her own, a runtime folder /run/user/UID (hers, mode 0700)
with her own PipeWire in it (WirePlumber and PipeWire's PulseAudio server beside it, as the
sound-server tests start them), her own X server that lets in only the holders of her
cookie, sudo without a password, and a copy of the checkout in her home (the files git
tracks, as they are in the work tree). She runs `sudo bash scripts/run.sh` there with her
session's environment; once the program is built and its window shows, channel 1 is chosen
and played: it must be heard in her sink, from a stream of a process of hers, and after the
window is closed every file of her checkout (build/ included) must still be hers. Then she
runs `bash scripts/run.sh` without sudo, a source file touched: it must rebuild, start and
play, and leave every file hers.

    desktop_user_test.py --program BUILD/tonarelle --wm-close BUILD/tests/program/wm_close --source-dir SRC

Making a user needs root: as root the test makes her itself; as a user for whom `sudo -n`
works it runs itself through sudo -n; otherwise it is skipped (status 77). Everything it
made is removed at the end (the account with its home, the runtime folder, the sudoers
file), her processes stopped.
"""

import argparse
import contextlib
import os
import pwd
import re
import shutil
import signal
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test as E  # noqa: E402
import harness as H  # noqa: E402
import recording as R  # noqa: E402
import sound_server as S  # noqa: E402
from harness import check  # noqa: E402

SKIPPED = 77
# From the run command's start to the program's window: the setup script's look at the
# packages, configuring and building the program with every core (about 20 s of processor
# time; 6 s on 15 cores), on a busy 2-core machine.
BUILD_TIMEOUT = 180
TEST_TIMEOUT = 280  # the whole test gives up after this, then cleans up (CTest's timeout: 300)
NEEDED = ("useradd", "userdel", "sudo", "visudo", "setpriv", "git", "Xvfb", "xdotool", "xwininfo")


def run_as_root_or_skip(argv):
    """The test as root: already, or run again through sudo -n. Gives a status to end with
    when it cannot be root (skipped) or was run again, else None."""
    if os.geteuid() == 0:
        return None
    if shutil.which("sudo") and subprocess.run(["sudo", "-n", "true"], capture_output=True).returncode == 0:
        return subprocess.run(["sudo", "-n", "--", sys.executable, os.path.abspath(__file__)] + argv).returncode
    print("SKIP desktop_user: making a user needs root, or sudo without a password (sudo -n true failed)")
    return SKIPPED


def write_xauthority(path, cookie):
    """An X authority file as xauth writes it, with one MIT-MAGIC-COOKIE-1 for any host and
    display (family FamilyWild, no address, no display number)."""
    def counted(data):
        return struct.pack(">H", len(data)) + data
    entry = struct.pack(">H", 0xFFFF) + counted(b"") + counted(b"") + counted(b"MIT-MAGIC-COOKIE-1") + counted(cookie)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(entry)


def stop(proc):
    """Ends a process group started by the test: SIGTERM, then SIGKILL."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        if proc.poll() is not None:
            return
        try:
            os.killpg(proc.pid, sig)
            proc.wait(timeout=5)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass


class Desktop:
    """A desktop user made for the test, with what her desktop gives her; use as a context
    manager: everything is undone on exit, in the reverse order."""

    def __init__(self, source_dir):
        self.source_dir = os.path.abspath(source_dir)
        self.name = "tonarelle-desk-%d" % os.getpid()
        self.stack = contextlib.ExitStack()
        self.leftovers = []  # her processes still running at the end, which were then ended

    def __enter__(self):
        try:
            self._make_user()
            self._make_runtime_folder()
            self._allow_sudo()
            self._copy_checkout()
            self._start_x_server()
            self.server = self.stack.enter_context(S.SoundServer("pipewire", user=self.user, runtime=self.runtime))
        except BaseException:
            self.stack.close()
            raise
        return self

    def __exit__(self, *exc):
        self.stack.close()
        return False

    def env(self):
        """Her session's environment, as her desktop gives it to a terminal."""
        return {"HOME": self.user.pw_dir, "USER": self.name, "LOGNAME": self.name, "SHELL": self.user.pw_shell,
                "PATH": "/usr/local/bin:/usr/bin:/bin", "DISPLAY": self.display, "XAUTHORITY": self.xauthority,
                "XDG_RUNTIME_DIR": self.runtime}

    def _make_user(self):
        made = subprocess.run(["useradd", "--create-home", "--user-group", "--shell", "/bin/bash", self.name],
                              capture_output=True, text=True)
        check(made.returncode == 0, "useradd failed: %s" % made.stderr.strip())
        self.stack.callback(self._remove_user)
        self.user = pwd.getpwnam(self.name)
        self.stack.callback(self._end_leftover_processes)

    def _remove_user(self):
        removed = subprocess.run(["userdel", "--remove", self.name], capture_output=True, text=True)
        if removed.returncode != 0:
            print("userdel %s: %s" % (self.name, removed.stderr.strip()))
        # sudo's record of her, should it have made one
        shutil.rmtree(os.path.join("/run/sudo/ts", self.name), ignore_errors=True)

    def _end_leftover_processes(self):
        """Her processes that outlived what the test stopped (each started, through her, by
        the test): ended by their ids, and counted as a fault."""
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/status" % entry) as f:
                    uid = next(int(line.split()[1]) for line in f if line.startswith("Uid:"))
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            except (OSError, StopIteration, ValueError):
                continue
            if uid == self.user.pw_uid:
                self.leftovers.append("%s (%s)" % (entry, command))
                with contextlib.suppress(ProcessLookupError):
                    os.kill(int(entry), signal.SIGKILL)

    def _make_runtime_folder(self):
        """/run/user/UID, as logind makes it at her login: hers, mode 0700."""
        if not os.path.isdir("/run/user"):
            os.makedirs("/run/user", mode=0o755)
            self.stack.callback(self._remove_if_empty, "/run/user")
        self.runtime = "/run/user/%d" % self.user.pw_uid
        # One there now belonged to an account of this uid that is gone (useradd just gave
        # the uid out): it is not hers.
        shutil.rmtree(self.runtime, ignore_errors=True)
        os.mkdir(self.runtime, 0o700)
        os.chown(self.runtime, self.user.pw_uid, self.user.pw_gid)
        self.stack.callback(shutil.rmtree, self.runtime, True)

    @staticmethod
    def _remove_if_empty(folder):
        with contextlib.suppress(OSError):
            os.rmdir(folder)

    def _allow_sudo(self):
        """sudo without a password for her, in a file of its own in /etc/sudoers.d, checked
        by visudo before it is put in place (a name with a dot is not read by sudo)."""
        path = os.path.join("/etc/sudoers.d", self.name)
        draft = os.path.join("/etc/sudoers.d", ".%s.draft" % self.name)
        fd = os.open(draft, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o440)
        with os.fdopen(fd, "w") as f:
            f.write("%s ALL=(ALL:ALL) NOPASSWD: ALL\n" % self.name)
        checked = subprocess.run(["visudo", "-c", "-q", "-f", draft], capture_output=True, text=True)
        if checked.returncode != 0:
            os.remove(draft)
            raise H.E2EFailure("visudo refused the sudoers file: %s" % (checked.stdout + checked.stderr).strip())
        os.rename(draft, path)
        self.stack.callback(os.remove, path)

    def _copy_checkout(self):
        """The files git tracks, as they are in the work tree, in her home and hers."""
        listed = subprocess.run(["git", "-c", "safe.directory=" + self.source_dir, "-C", self.source_dir,
                                 "ls-files", "-z"], capture_output=True)
        check(listed.returncode == 0, "git cannot list the checkout's files: %s"
              % listed.stderr.decode(errors="replace").strip())
        self.checkout = os.path.join(self.user.pw_dir, "tonarelle")
        os.mkdir(self.checkout)
        for name in filter(None, listed.stdout.split(b"\0")):
            source = os.path.join(self.source_dir, os.fsdecode(name))
            if not os.path.lexists(source):
                continue  # deleted in the work tree
            target = os.path.join(self.checkout, os.fsdecode(name))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            if os.path.islink(source):
                os.symlink(os.readlink(source), target)
            else:
                shutil.copy2(source, target)
        for path, _, files in os.walk(self.checkout):
            for name in [path] + [os.path.join(path, f) for f in files]:
                os.lchown(name, self.user.pw_uid, self.user.pw_gid)

    def _start_x_server(self):
        """Her X server, run as her, that lets in only the holders of her cookie (the file
        in her runtime folder, as a display manager keeps it). The test's own X tools hold
        it too, as root may read it."""
        # The sockets' folder is the system's: were it missing, her server would make it hers.
        if not os.path.isdir("/tmp/.X11-unix"):
            os.mkdir("/tmp/.X11-unix")
            os.chmod("/tmp/.X11-unix", 0o1777)
        self.xauthority = os.path.join(self.runtime, "Xauthority")
        write_xauthority(self.xauthority, os.urandom(16))
        os.chown(self.xauthority, self.user.pw_uid, self.user.pw_gid)
        xvfb, self.display = H.start_xvfb(user=self.user, auth=self.xauthority)
        self.stack.callback(stop, xvfb)
        os.environ["XAUTHORITY"] = self.xauthority
        refused = subprocess.run(["xwininfo", "-root"], env=dict(os.environ, DISPLAY=self.display,
                                                                 XAUTHORITY="/dev/null"),
                                 capture_output=True, timeout=10)
        check(refused.returncode != 0, "her X server lets in a client without her cookie")

    def files_not_hers(self):
        """(how many files her checkout holds, those of them that are not hers)."""
        count, others = 0, []
        for path, _, files in os.walk(self.checkout):
            for name in [path] + [os.path.join(path, f) for f in files]:
                count += 1
                st = os.lstat(name)
                if st.st_uid != self.user.pw_uid:
                    others.append("%s (uid %d)" % (os.path.relpath(name, self.checkout), st.st_uid))
        return count, others


class RunCommand(H.Session):
    """A command she starts in her checkout, with her session's environment, on her X
    server: the run command, whose last step is the program. Its window is driven as any
    session's (keys, screenshots, a close request); its output holds the setup's and the
    build's before the program's."""

    def __init__(self, desktop, command, args):
        super().__init__(os.path.join(desktop.checkout, "build", "tonarelle"), desktop.checkout,
                         wm_close=args.wm_close, sound_server=desktop.server)
        self.desktop = desktop
        self.command = command

    def _start_xvfb(self):
        self.display = self.desktop.display  # hers, which outlives the command

    def _start_program(self):
        self.t_start = time.monotonic()
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(self.command, cwd=self.desktop.checkout, env=self.desktop.env(),
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err, start_new_session=True,
                                         **H.as_user(self.desktop.user))

    def program_output(self):
        """The program's standard output: from its banner on."""
        out = self.stdout()
        at = out.rfind(E.BANNER)
        return out[at:] if at >= 0 else ""


def start_program(ctx, s, what):
    """Waits for the window once the command has built the program; prints how long it took."""
    try:
        s.find_window(BUILD_TIMEOUT)
    except H.E2EFailure as e:
        raise H.E2EFailure("%s: %s\nstdout:\n%s\nstderr:\n%s" % (what, e, s.stdout()[-3000:], s.stderr()[-3000:]))
    print("%s: the window showed %.0f s after the command started" % (what, time.monotonic() - s.t_start))
    ctx.start(s)


def clients(server):
    """The server's clients, each a dict of its properties."""
    out = server.pactl("list", "clients").stdout
    return [dict(re.findall(r'^\s*([\w.-]+) = "(.*)"$', block, re.M)) for block in out.split("Client #")[1:]]


def check_stream_is_hers(desktop):
    """The program's one stream in her server comes from a client of hers: the uid that
    PipeWire read from the client's socket (pipewire.sec.uid) is hers, and so is the owner
    of the client's process."""
    # A stream that rested since the start is opened again at the melody's first note.
    streams = H.wait_for(lambda: desktop.server.streams() or None, 5, interval=0.1, what="a stream in her server")
    check([st.get("application.name") for st in streams] == ["Tonarelle"],
          "not one stream named Tonarelle in her server: %s" % streams)
    client = [c for c in clients(desktop.server) if c.get("object.id") == streams[0].get("client.id")]
    check(len(client) == 1, "the stream's client %s is not among the server's" % streams[0].get("client.id"))
    uid, pid = client[0].get("pipewire.sec.uid"), client[0].get("pipewire.sec.pid", "")
    check(uid == str(desktop.user.pw_uid), "the stream's client is uid %s's, not hers (%d)" % (uid, desktop.user.pw_uid))
    try:
        owner = os.stat("/proc/%s" % pid).st_uid if pid.isdigit() else None
    except OSError:
        owner = None
    check(owner == desktop.user.pw_uid, "the stream's process %r is not a running process of hers" % pid)
    with open("/proc/%s/comm" % pid) as f:
        name = f.read().strip()
    check(name == "tonarelle", "the stream's process is %s, not the program" % name)


def check_all_hers(desktop, after):
    count, others = desktop.files_not_hers()
    check(not others, "after %s, %d of her checkout's %d files are not hers: %s"
          % (after, len(others), count, ", ".join(others[:10])))
    check(os.path.isfile(os.path.join(desktop.checkout, "build", "tonarelle")), "after %s, no build/tonarelle" % after)
    print("after %s: all %d files of her checkout are hers" % (after, count))


def through_sudo(ctx, desktop):
    """`sudo bash scripts/run.sh`: channel 1 heard in her sink, from a stream of hers."""
    with RunCommand(desktop, ["sudo", "bash", "scripts/run.sh"], ctx.args) as s:
        start_program(ctx, s, "sudo bash scripts/run.sh")
        s.record_server()
        H.wait_for(lambda: s.recording_frames() > R.RATE // 2, 10, what="her sink's monitor")
        ctx.wait_button(s, E.PAUSED, E.KEY_EFFECT_TIMEOUT, holding="1")
        frames_before = s.recording_frames()
        ctx.wait_button(s, E.PLAYING, E.KEY_EFFECT_TIMEOUT, holding="space")
        check_stream_is_hers(desktop)
        H.wait_for(lambda: s.program_output().count("duree") >= 20, E.MELODY_TIMEOUT, what="channel 1's 20 notes")
        time.sleep(2.0)  # the last note and the piano's release
        ctx.close_and_read(s)
        notes = E.parse_channel1(s.program_output())
        check("no audio output" not in s.stderr(), "the program had no output: %r" % s.stderr())
        x = R.load(s.recording)
        check(R.first_sound(x, frames_before) is not None, "nothing reached her sink after the key")
        # Its notes at their pitch, in order, about as far apart as their durations: how
        # exactly they are placed is the timing tests' (their audio trace is not written
        # through sudo, which keeps none of the test's variables).
        melody = [(R.sounding_midi(degree, octave), ms) for degree, octave, ms in notes]
        found = R.follow_melody(x, melody, frames_before)
        if found is None:
            found = R.follow_melody(R.without_breaks(x, frames_before), melody, frames_before)
        check(found is not None, "her sink does not hold channel 1's 20 notes at their pitch and in order")
        print("her sink: channel 1's 20 notes heard at their pitch, in order, from a stream of hers")
    check_all_hers(desktop, "sudo bash scripts/run.sh")


def as_herself(ctx, desktop):
    """`bash scripts/run.sh` after it, a source file touched: rebuilt and started as her."""
    touched = os.path.join(desktop.checkout, "main.cpp")
    later = time.time() + 1
    os.utime(touched, (later, later))
    with RunCommand(desktop, ["bash", "scripts/run.sh"], ctx.args) as s:
        start_program(ctx, s, "bash scripts/run.sh")
        check("main.cpp.o" in s.stdout(), "the touched main.cpp was not compiled again:\n%s" % s.stdout()[-2000:])
        ctx.wait_button(s, E.PAUSED, E.KEY_EFFECT_TIMEOUT, holding="1")
        ctx.wait_button(s, E.PLAYING, E.KEY_EFFECT_TIMEOUT, holding="space")
        check_stream_is_hers(desktop)
        ctx.close_and_read(s)
        check("no audio output" not in s.stderr(), "the program had no output: %r" % s.stderr())
    check_all_hers(desktop, "bash scripts/run.sh")


def main():
    parser = argparse.ArgumentParser()
    H.add_program_arguments(parser)
    args = parser.parse_args()
    status = run_as_root_or_skip(sys.argv[1:])
    if status is not None:
        return status
    args.shots, args.work_dir = None, None  # what e2e_test's Context reads

    def give_up(signum, _):
        raise H.E2EFailure("stopped by signal %d" % signum if signum != signal.SIGALRM
                           else "the test took longer than %d s" % TEST_TIMEOUT)
    signal.signal(signal.SIGALRM, give_up)
    signal.signal(signal.SIGTERM, give_up)
    signal.alarm(TEST_TIMEOUT)
    start = time.monotonic()
    desktop = None
    try:
        missing = [tool for tool in NEEDED if not shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")]
        check(not missing, "not installed: %s (bash scripts/setup.sh --tests installs them)" % ", ".join(missing))
        check(S.available("pipewire"), "PipeWire is not installed (bash scripts/setup.sh --tests installs it)")
        ctx = E.Context(args)
        with Desktop(args.source_dir) as desktop:
            through_sudo(ctx, desktop)
            as_herself(ctx, desktop)
        check(not desktop.leftovers, "her processes outlived the test: %s" % ", ".join(desktop.leftovers))
    except (H.E2EFailure, S.SoundServerError) as e:
        print("FAIL desktop_user: %s" % e)
        return 1
    finally:
        signal.alarm(0)
    print("PASS desktop_user (%.1f s)" % (time.monotonic() - start))
    return 0


if __name__ == "__main__":
    sys.exit(main())
