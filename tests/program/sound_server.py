"""A real sound server of the session's own, as a desktop runs it, with a null sink whose
monitor is recorded.

"pipewire" is Debian 12's desktop: PipeWire with WirePlumber and its PulseAudio server;
"pulseaudio" is the PulseAudio daemon of other desktops. Each runs as the current user
(root in CI), or as a user the test made, with a runtime folder and a D-Bus session bus of
its own, so that sessions never hear each other. The server can be killed and started again, as happens when a
desktop's sound server restarts.

What was found while measuring: a recorder of the monitor is a user of the sink, which then
never suspends while it runs; and a suspended sink's monitor records nothing, so a
recording's position is not wall time across a rest. The recording's file grows as the
monitor delivers, so harness.FileClock tells when each frame was played."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

SINK = "tonarelle_test"
RATE = 44100


# Seconds each step of a server's start may take: on a busy machine PipeWire's PulseAudio
# server once took more than 10.
START_TIMEOUT = 30


class SoundServerError(RuntimeError):
    pass


def available(kind):
    """Whether the programs of a kind of server are installed."""
    needed = {"pipewire": ("pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon", "pw-record", "pw-metadata"),
              "pulseaudio": ("pulseaudio", "parec")}[kind]
    return all(shutil.which(p) for p in needed + ("pactl",))


class SoundServer:
    """Use as a context manager: started on entry, stopped (and its folder removed) on exit."""

    def __init__(self, kind="pipewire", parent=None, user=None, runtime=None):
        """user: a pwd entry, as whom the server and its clients here (pactl, the recorder)
        run, as a desktop user's own server does (needs root); runtime: the runtime folder
        the server makes its sockets in (that user's /run/user/UID, say), else one inside
        the server's own folder."""
        if kind not in ("pipewire", "pulseaudio"):
            raise ValueError(kind)
        self.kind = kind
        self.user = user
        self.root = tempfile.mkdtemp(prefix="sound-%s-" % kind, dir=parent)
        os.chmod(self.root, 0o700)
        if user:
            os.chown(self.root, user.pw_uid, user.pw_gid)
        self.runtime = runtime or os.path.join(self.root, "run")
        if not runtime:
            os.makedirs(self.runtime, mode=0o700)
            if user:
                os.chown(self.runtime, user.pw_uid, user.pw_gid)
        self.bus = None
        self.procs = []
        self.recorder = None

    # -- life cycle ---------------------------------------------------------------------

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def env(self):
        """The environment a client of this server gets (SDL's drivers and pactl alike)."""
        env = dict(os.environ)
        for name in ("PULSE_SERVER", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "SDL_AUDIODRIVER",
                     "SDL_DISKAUDIOFILE"):
            env.pop(name, None)
        env["XDG_RUNTIME_DIR"] = self.runtime
        env["XDG_CONFIG_HOME"] = os.path.join(self.root, "config")
        env["HOME"] = self.root  # PulseAudio keeps its cookie and state there
        if self.bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus
        return env

    def _as_user(self):
        """subprocess's arguments that run a command as the server's user."""
        if not self.user:
            return {}
        from harness import as_user
        return as_user(self.user)

    def _spawn(self, args, name):
        log = open(os.path.join(self.root, name + ".log"), "ab")
        proc = subprocess.Popen(args, env=self.env(), stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                start_new_session=True, **self._as_user())
        log.close()
        self.procs.append(proc)
        return proc

    def start(self):
        """Starts the server (and, for PipeWire, its session bus first) and waits until
        its null sink is the default one."""
        if self.kind == "pipewire":
            self._write_pipewire_sink()
            if not self.bus:
                address = "unix:path=" + os.path.join(self.root, "bus")
                bus = self._spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                   "--address=" + address], "dbus")
                self._wait(lambda: os.path.exists(os.path.join(self.root, "bus")), "the session bus")
                self.bus = address
                self.bus_proc = bus
                self.procs.remove(bus)
            server = self._spawn(["pipewire"], "pipewire")
            self._wait(lambda: os.path.exists(os.path.join(self.runtime, "pipewire-0")), "PipeWire")
            self._real_time_as_a_desktop_gives(server)
            self._spawn(["wireplumber"], "wireplumber")
            # PipeWire's PulseAudio server makes its folder and socket itself and gives up
            # ("File exists") on one left by an earlier server of this folder, or made by
            # pactl asking before it was up: none is left, and pactl asks once it is there.
            pulse = os.path.join(self.runtime, "pulse")
            shutil.rmtree(pulse, ignore_errors=True)
            self._spawn(["pipewire-pulse"], "pipewire-pulse")
            self._wait(lambda: os.path.exists(os.path.join(pulse, "native")), "PipeWire's PulseAudio socket")
            self._wait(lambda: self.pactl("info", check=False).returncode == 0, "PipeWire's PulseAudio server")
        else:
            # Its own default configuration, as a desktop starts it (suspend-on-idle
            # included), without its D-Bus modules.
            self._spawn(["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                         "--log-target=stderr"], "pulseaudio")
            self._wait(lambda: self.pactl("info", check=False).returncode == 0, "PulseAudio")
            self.pactl("load-module", "module-null-sink", "sink_name=" + SINK)
        self._wait(lambda: self.sink_state() is not None, "the null sink")
        if self.kind == "pulseaudio":
            self.pactl("set-default-sink", SINK)
        self._wait(lambda: self.pactl("get-default-sink", check=False).stdout.strip() == SINK,
                   "the null sink as the default one")

    def _real_time_as_a_desktop_gives(self, proc):
        """A desktop user's PipeWire clients (her server, her recorder) run their threads at
        real-time priority, which her session grants them (RTKit, or the rtprio limit of
        Debian's pipewire package), as root's here take it themselves. A user the test made
        cannot (her limit is 0, and root cannot raise it without CAP_SYS_RESOURCE): root gives
        it, as RTKit would, at module-rt's own priority; threads started later inherit it.
        Without it her recording missed notes once beside the whole test command and a load on
        every core."""
        if not self.user:
            return
        subprocess.run(["chrt", "--fifo", "--all-tasks", "--pid", "88", str(proc.pid)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)

    def _write_pipewire_sink(self):
        """PipeWire's null sink, in its configuration: there from the server's start and the
        session manager's choice, as a sound card is (a sink added afterwards makes the
        session manager move the streams already linked, which cuts their first notes)."""
        folder = os.path.join(self.root, "config", "pipewire", "pipewire.conf.d")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "tonarelle-null-sink.conf"), "w") as f:
            f.write("""context.objects = [
  { factory = adapter
    args = {
      factory.name = support.null-audio-sink
      node.name = "%s"
      node.description = "%s"
      media.class = Audio/Sink
      audio.position = [ FL FR ]
      priority.session = 2000
      priority.driver = 2000
      monitor.channel-volumes = true
    }
  }
]
""" % (SINK, SINK))
        if self.user:  # the server's configuration is its user's, as in a home
            for path, _, files in os.walk(os.path.join(self.root, "config")):
                for name in [path] + [os.path.join(path, f) for f in files]:
                    os.chown(name, self.user.pw_uid, self.user.pw_gid)

    def kill(self):
        """Kills the server at once (SIGKILL), as a crash does; the bus stays."""
        for proc in self.procs:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(timeout=5)
        self.procs = []
        for name in ("pipewire-0", "pipewire-0.lock", "pulse"):
            path = os.path.join(self.runtime, name)
            if os.path.isdir(path):
                shutil.rmtree(path, ignore_errors=True)
            elif os.path.exists(path):
                os.remove(path)

    def restart(self):
        self.kill()
        self.start()

    def pause(self):
        """Stops every process of the server (SIGSTOP), as a frozen or swapped-out server:
        its sockets stay, and nothing answers on them."""
        for proc in self.procs:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGSTOP)

    def resume(self):
        """Lets a paused server go on (SIGCONT)."""
        for proc in self.procs:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGCONT)

    def close(self):
        self.stop_recording()
        self.kill()
        bus = getattr(self, "bus_proc", None)
        if bus and bus.poll() is None:
            os.killpg(bus.pid, signal.SIGKILL)
            bus.wait(timeout=5)
        if os.environ.get("E2E_KEEP"):
            print("kept the sound server's files in", self.root)
        else:
            shutil.rmtree(self.root, ignore_errors=True)

    def _wait(self, predicate, what, timeout=START_TIMEOUT):
        """Waits until predicate() holds; if it does not within timeout seconds, fails with
        the end of each of the server's logs."""
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                logs = []
                for name in sorted(os.listdir(self.root)):
                    if name.endswith(".log"):
                        with open(os.path.join(self.root, name), errors="replace") as f:
                            logs.append("%s:\n%s" % (name, "".join(f.readlines()[-10:])))
                raise SoundServerError("%s did not start within %d s\n%s" % (what, timeout, "\n".join(logs)))
            time.sleep(0.05)

    # -- looking at it --------------------------------------------------------------------

    def pactl(self, *args, check=True):
        result = subprocess.run(["pactl"] + list(args), env=self.env(), capture_output=True, text=True,
                                timeout=10, **self._as_user())
        if check and result.returncode != 0:
            raise SoundServerError("pactl %s failed: %s" % (" ".join(args), result.stderr.strip()))
        return result

    def set_setting(self, key, value):
        """Sets one of PipeWire's settings for the whole graph, as `pw-metadata -n settings`
        does (clock.force-quantum, clock.force-rate; 0 gives the graph back its own choice)."""
        if self.kind != "pipewire":
            raise ValueError("only PipeWire has settings metadata")
        result = subprocess.run(["pw-metadata", "-n", "settings", "0", key, str(value)], env=self.env(),
                                capture_output=True, text=True, timeout=10)
        if result.returncode != 0:
            raise SoundServerError("pw-metadata could not set %s: %s" % (key, result.stderr.strip()))

    def sink_state(self):
        """RUNNING, IDLE or SUSPENDED; None while the sink is not there."""
        result = self.pactl("list", "sinks", "short", check=False)
        for line in result.stdout.splitlines():
            fields = line.split("\t")
            if len(fields) >= 5 and fields[1] == SINK:
                return fields[-1].strip()
        return None

    def streams(self):
        """The playing streams, each a dict of its properties and its "index" (a stream
        opened again gets another)."""
        out = self.pactl("list", "sink-inputs", check=False).stdout
        streams = []
        for block in out.split("Sink Input #")[1:]:
            stream = dict(re.findall(r'^\s*([\w.-]+) = "(.*)"$', block, re.M))
            stream["index"] = block.split("\n", 1)[0].strip()
            streams.append(stream)
        return streams

    # -- recording ---------------------------------------------------------------------------

    def start_recording(self, path):
        """Records the sink's monitor into path: raw 16-bit stereo at RATE, written as the
        monitor delivers it, every 5 ms or so. PipeWire's is recorded by its own client
        (through its PulseAudio server, a recording comes a few milliseconds later)."""
        self.stop_recording()
        if self.kind == "pipewire":
            command = ["pw-record", "--target", SINK, "-P", "{ stream.capture.sink = true }", "--rate",
                       str(RATE), "--channels", "2", "--format", "s16", "--latency", "256", "-"]
        else:
            command = ["parec", "--device=%s.monitor" % SINK, "--raw", "--format=s16le", "--rate=%d" % RATE,
                       "--channels=2", "--latency-msec=5"]
        out = open(path, "wb")
        self.recorder = subprocess.Popen(command, env=self.env(), stdout=out, stderr=subprocess.DEVNULL,
                                         start_new_session=True, **self._as_user())
        self._real_time_as_a_desktop_gives(self.recorder)
        out.close()

    def stop_recording(self):
        if self.recorder and self.recorder.poll() is None:
            self.recorder.terminate()
            try:
                self.recorder.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.recorder.kill()
                self.recorder.wait(timeout=5)
        self.recorder = None
