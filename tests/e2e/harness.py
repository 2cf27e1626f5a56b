"""Private X and sound servers for driving the real console from outside.

Every server a test starts is its own: Xvfb on a display number it picks itself, openbox as
the window manager (so a close request is a real WM_DELETE_WINDOW; or metacity), and a sound server with a
null sink whose monitor is recorded: a PulseAudio daemon, or PipeWire (its own session bus,
pipewire, wireplumber and pipewire-pulse).  Everything is stopped by the PID we started.

    Servers()                                   # X and PulseAudio
    Servers(server="pipewire")                  # X and PipeWire
    Servers(server="pipewire", sdl_driver="pipewire")   # the program plays through SDL's
                                                # native PipeWire driver, not its PulseAudio one
    Servers(server="pipewire", session_manager=False)   # PipeWire without wireplumber
    Servers(server="pipewire", portal=False)    # a session bus that cannot start the desktop
                                                # portal, even where it is installed
    Servers(session_bus=True)                   # X and PulseAudio, and a session bus
    Servers(sound=False)                        # no sound server at all
    Servers(window_manager="metacity")          # another window manager than openbox

With a sound server come one stall probe per CPU and a trail of the CPUs that the program's
sound thread runs on (stalls.py): `stalls()` tells where the machine, not the program, stood still.

The program runs with a HOME of its own (`program_home`, empty at start) and no XDG_CONFIG_HOME,
XDG_CACHE_HOME or XDG_STATE_HOME, so a test can see whether it stored anything. It runs with
the test's rights (root in CI, so it may set real-time scheduling itself), or as a desktop user
without them (`launch(realtime_right=False)`), and with a real-time budget as rtkit sets one
(`launch(realtime_budget=(soft, hard))`).
"""

import argparse
import ctypes
import os
import resource
import secrets
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stalls import AudioThreadTrail, StallWatch  # noqa: E402

OPTIONAL = os.environ.get("QUORVEL_E2E_OPTIONAL") == "1"
KEEP = os.environ.get("QUORVEL_E2E_KEEP") == "1"  # keep logs, screenshots and recordings
BINARY = os.environ.get("QUORVEL_BINARY", "")
RES_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "res")
RATE = 48000  # the null sink's rate; the recording's clock counts frames of it
CHANNELS = 3  # left, right, and the witness
WITNESS = 2
# The witness's channel. PipeWire mixes nothing into an aux channel and upmixes the program's
# stereo into the centre, side, rear and LFE ones, so there it takes a channel it leaves alone.
WITNESS_POSITION = {"pulseaudio": "aux0", "pipewire": "top-center"}
# The witness's queue: short, so that a stall of the server's threads that carry the streams
# shows in it as it does in the program's. On PipeWire the graph runs at the shortest cycle any
# stream asks for, rounded down to a power of two: at 40 ms the witness asks pipewire-pulse for
# 480 frames, a 256-frame pace. Where the server sets no shortest cycle of its own, that would
# make the graph run faster than the program asks on SDL's own driver (1024 frames), so there
# the witness asks for 100 ms (1440 frames); that program does not play through pipewire-pulse,
# and a stall of the whole graph shows in the witness whatever it queues.
WITNESS_LATENCY_MS = {"pulseaudio": 10, "pipewire": 40}
WITNESS_LATENCY_MS_FREE_GRAPH = 100
# A probe's wake-ups this far apart (seconds; so its CPU was gone for 10 ms at least) are a
# stall of the machine: the console keeps about 19 ms queued at the server, and must ride out
# anything shorter.
MACHINE_STALL = 0.015

# How each window manager a test may ask for starts: without a session manager, and metacity
# without its compositor.
WINDOW_MANAGERS = {"openbox": ["openbox", "--sm-disable"],
                   "metacity": ["metacity", "--sm-disable", "--compositor=none"]}

WAYLAND_TOOLS = ("weston",)
X_TOOLS = ("Xvfb", "openbox", "xdotool", "wmctrl", "xwininfo", "xwd", "xmodmap")
SOUND_TOOLS = ("pulseaudio", "parecord", "pacat")
PIPEWIRE_TOOLS = ("dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse", "pw-metadata", "pactl", "parecord",
                  "pacat")
SERVERS = ("pulseaudio", "pipewire")


def sound_tools(server="pulseaudio"):
    """The tools a sound server of this kind needs."""
    return PIPEWIRE_TOOLS if server == "pipewire" else SOUND_TOOLS


def require(tools=(), modules=()):
    """Skip when a tool is missing and the run says the e2e tests are optional; else fail."""
    missing = [t for t in tools if shutil.which(t) is None]
    for m in modules:
        try:
            __import__(m)
        except ImportError:
            missing.append("python module " + m)
    if not BINARY or not os.access(BINARY, os.X_OK):
        raise AssertionError("no program binary given (--binary): %r" % BINARY)
    if missing:
        message = "missing: " + ", ".join(missing)
        if OPTIONAL:
            raise unittest.SkipTest(message)
        raise AssertionError(message)


PR_CAPBSET_DROP = 24
CAP_SYS_NICE = 23


def _drop_realtime_right(libc):
    """In a child before it runs the program: what follows may not set real-time scheduling
    itself (the exec drops CAP_SYS_NICE, and RLIMIT_RTPRIO is 0), as a desktop user. The C
    library comes loaded from the parent: a child of a threaded process must not load it."""
    if libc.prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0) != 0 and os.geteuid() == 0:
        raise OSError(ctypes.get_errno(), "cannot drop CAP_SYS_NICE")
    resource.setrlimit(resource.RLIMIT_RTPRIO, (0, 0))


def wait_until(predicate, timeout, interval=0.05):
    """Polls until predicate() is truthy; returns its last value (falsy on timeout)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def stop_process(proc, grace=3.0):
    """Ends one process we started, by its PID: SIGTERM, then SIGKILL after the grace time."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(5)


def _feed_witness(pipe):
    """Writes the witness tone (997 whole cycles a second, so it loops seamlessly) until the
    stream goes away; the pipe's back-pressure paces it."""
    import math
    second = struct.pack("<%df" % RATE, *(0.25 * math.sin(2 * math.pi * 997 * i / RATE) for i in range(RATE)))
    try:
        while True:
            pipe.write(second)
    except (BrokenPipeError, OSError, ValueError):
        pass


def _clean_env():
    """The caller's environment without anything that could point a client at another server."""
    env = {}
    for key, value in os.environ.items():
        if key.startswith(("PULSE_", "PIPEWIRE_", "SDL_", "QT_", "ALSA_", "JACK_", "XDG_", "DBUS_")):
            continue
        if key in ("DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "AUDIODEV", "HOME", "LANG", "LANGUAGE"):
            continue
        if key.startswith("LC_"):
            continue
        env[key] = value
    env["LC_ALL"] = "C.UTF-8"
    return env


def _write_wild_xauth(path):
    """An authority file whose one cookie serves any display number (family FamilyWild)."""
    cookie = secrets.token_bytes(16)

    def field(data):
        return struct.pack(">H", len(data)) + data

    entry = struct.pack(">H", 0xFFFF) + field(b"") + field(b"") + field(b"MIT-MAGIC-COOKIE-1") + field(cookie)
    with open(path, "wb") as f:
        f.write(entry)
    os.chmod(path, 0o600)


class Servers:
    """A temp dir with its own X server, window manager and (optionally) sound server."""

    def __init__(self, sound=True, server="pulseaudio", sdl_driver=None, session_manager=True,
                 min_quantum=None, window_manager="openbox", portal=True, session_bus=False):
        if server not in SERVERS:
            raise ValueError("unknown sound server %r" % server)
        if window_manager not in WINDOW_MANAGERS:
            raise ValueError("unknown window manager %r" % window_manager)
        self.window_manager = window_manager
        self.server = server
        self.sdl_driver = sdl_driver  # SDL_AUDIODRIVER for the program; None lets SDL choose
        self.session_manager = session_manager
        # PipeWire's session bus: whether it may start the desktop portal (where installed).
        self.portal = portal
        # A session bus beside PulseAudio too (PipeWire always has one).
        self.session_bus = session_bus
        # PipeWire only: the shortest graph cycle the server grants, in frames (None: its default).
        self.min_quantum = min_quantum
        self.dir = tempfile.mkdtemp(prefix="quorvel-e2e-")
        self.procs = []
        self.sound_procs = []  # the sound server's own processes, in start order
        self.home = self._mkdir("home")  # the servers' and tools' home
        self.program_home = self._mkdir("program-home")  # the program's, untouched by the servers
        self.runtime = self._mkdir("run")
        self.env = _clean_env()
        self.env["HOME"] = self.home
        self.env["XDG_RUNTIME_DIR"] = self.runtime
        self.env["XDG_CONFIG_HOME"] = os.path.join(self.home, ".config")
        # No system bus, whatever the machine runs: neither the program nor a desktop portal
        # that our session bus starts reaches the machine's rtkit.
        self.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.dir, "no-system-bus")
        self.display = None
        self.bound = set()  # letters given keycodes of their own by bind_keys
        self.recorder = None
        self.stall_watch = self.audio_trail = None
        self.pulse_socket = None
        self.bus_proc = None  # the session bus we started, if any
        self.wayland_display = None  # set by start_weston
        try:
            if sound:  # what tells the machine's stalls from the program's, for the recordings
                self.stall_watch = StallWatch(self.dir, self.spawn)
                self.audio_trail = AudioThreadTrail()
            self._start_x()
            if sound:
                self.start_sound()
            else:
                self._deny_sound()
        except BaseException:
            self.stop()
            raise

    def _mkdir(self, name):
        path = os.path.join(self.dir, name)
        os.makedirs(path, mode=0o700)
        return path

    def log(self, name):
        return open(os.path.join(self.dir, name + ".log"), "ab")

    def spawn(self, name, argv, env=None, **kw):
        log = self.log(name)
        kw.setdefault("stdout", log)
        kw.setdefault("stderr", subprocess.STDOUT if kw["stdout"] is log else log)
        kw.setdefault("stdin", subprocess.DEVNULL)
        try:
            proc = subprocess.Popen(argv, env=self.env if env is None else env, **kw)
        finally:
            log.close()  # the child holds its own copy
        self.procs.append(proc)
        return proc

    # --- X -------------------------------------------------------------------------------
    def _start_x(self):
        auth = os.path.join(self.dir, "Xauthority")
        _write_wild_xauth(auth)
        r, w = os.pipe()
        try:
            self.spawn("xvfb", ["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24",
                                "-nolisten", "tcp", "-noreset", "-auth", auth], pass_fds=(w,))
            os.close(w)
            w = -1
            number = b""
            deadline = time.monotonic() + 15
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                chunk = os.read(r, 16)
                if not chunk:
                    break
                number += chunk
        finally:
            os.close(r)
            if w >= 0:
                os.close(w)
        if not number.strip().isdigit():
            raise AssertionError("Xvfb reported no display number: %r" % number)
        self.display = ":" + number.decode().strip()
        self.env["DISPLAY"] = self.display
        self.env["XAUTHORITY"] = auth
        # Settings kept in memory: metacity's, which would otherwise go through a dconf daemon.
        self.spawn(self.window_manager, WINDOW_MANAGERS[self.window_manager],
                   env=dict(self.env, GSETTINGS_BACKEND="memory"))
        # The manager is up when it has claimed the root window's supporting-WM property.
        if not wait_until(lambda: self.run(["wmctrl", "-m"], check=False).returncode == 0, 10):
            raise AssertionError("%s did not start" % self.window_manager)

    # --- Wayland -------------------------------------------------------------------------
    def start_weston(self):
        """A headless weston compositor in our runtime dir (stopped with the rest); its
        WAYLAND_DISPLAY name. launch(wayland=True) starts the program on it. It renders with
        pixman and offers its debug protocols, so that wayland_screenshot can take a picture."""
        name = "wayland-e2e"
        self.spawn("weston", ["weston", "--backend=headless-backend.so", "--socket=" + name, "--idle-time=0",
                              "--no-config", "--width=1280", "--height=1024", "--use-pixman", "--debug"])
        if not wait_until(lambda: os.path.exists(os.path.join(self.runtime, name)), 15, 0.05):
            raise AssertionError("weston did not start")
        self.wayland_display = name
        return name

    def wayland_screenshot(self, name):
        """Saves weston's screen as `name` (a PNG) in our dir; its path, or None."""
        env = dict(self.env, WAYLAND_DISPLAY=self.wayland_display)
        env.pop("DISPLAY", None)
        shots = os.path.join(self.dir, "wayland-shots")
        os.makedirs(shots, exist_ok=True)
        try:
            subprocess.run(["weston-screenshooter"], env=env, cwd=shots, capture_output=True, timeout=10)
        except subprocess.TimeoutExpired:
            return None
        taken = sorted(os.listdir(shots))
        if not taken:
            return None
        path = os.path.join(self.dir, name)
        os.rename(os.path.join(shots, taken[-1]), path)
        return path

    def run(self, argv, check=True, timeout=20):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, check=check,
                              timeout=timeout)

    # --- sound ---------------------------------------------------------------------------
    def _sound_spawn(self, name, argv, **kw):
        proc = self.spawn(name, argv, **kw)
        self.sound_procs.append(proc)
        return proc

    def _pulse_ready(self):
        if shutil.which("pactl"):
            return self.run(["pactl", "info"], check=False).returncode == 0
        return os.path.exists(self.pulse_socket)

    def _start_pulse(self):
        config = os.path.join(self.dir, "pulse.pa")
        # The socket lives in a 0700 directory, so anonymous access reaches only ourselves.
        with open(config, "w") as f:
            f.write("load-module module-native-protocol-unix auth-anonymous=1 socket=%s\n" % self.pulse_socket)
            # Front left and right for the program; the third channel for our own witness stream.
            f.write("load-module module-null-sink sink_name=rec format=float32le rate=%d channels=3 "
                    "channel_map=%s\n" % (RATE, self.channel_map()))
            f.write("set-default-sink rec\n")
            f.write("set-default-source rec.monitor\n")
        self.env["PULSE_STATE_PATH"] = os.path.join(self.home, "pulse-state")
        self._sound_spawn("pulseaudio", ["pulseaudio", "-n", "--daemonize=no", "--system=no",
                                         "--high-priority=yes", "--realtime=yes",
                                         "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no",
                                         "--log-target=stderr", "-F", config])
        if not wait_until(self._pulse_ready, 15, 0.1):
            raise AssertionError("pulseaudio did not start")

    def _start_bus(self, with_sound=True):
        """The session bus, in our runtime dir (its address in DBUS_SESSION_BUS_ADDRESS); one
        that goes with the sound server stops and starts again with it."""
        bus = os.path.join(self.runtime, "bus")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus
        config = ["--session"] if self.portal else ["--config-file=" + self._bus_config_without_portal(bus)]
        self.bus_proc = (self._sound_spawn if with_sound else self.spawn)("dbus", ["dbus-daemon"] + config + [
            "--nofork", "--nopidfile", "--address=unix:path=" + bus])
        if not wait_until(lambda: os.path.exists(bus), 10, 0.05):
            raise AssertionError("dbus-daemon did not start")

    def _start_pipewire(self):
        """A session bus, pipewire, wireplumber (unless left out) and pipewire-pulse, all in
        our runtime dir; then the null sink, made through the PulseAudio protocol."""
        if self.bus_proc is None or self.bus_proc.poll() is not None:
            self._start_bus()  # unless stop_sound(keep_bus=True) left it running
        self.env["PIPEWIRE_RUNTIME_DIR"] = self.runtime
        self._sound_spawn("pipewire", ["pipewire"])
        if not wait_until(lambda: os.path.exists(os.path.join(self.runtime, "pipewire-0")), 10, 0.05):
            raise AssertionError("pipewire did not start")
        if self.session_manager:
            self._sound_spawn("wireplumber", ["wireplumber"])
        self._sound_spawn("pipewire-pulse", ["pipewire-pulse"])
        if not wait_until(self._pulse_ready, 15, 0.1):
            raise AssertionError("pipewire-pulse did not start")
        if not self.session_manager:
            return  # nothing would link a stream to the sink: no recording either
        load = self.run(["pactl", "load-module", "module-null-sink", "sink_name=rec", "format=float32le",
                         "rate=%d" % RATE, "channels=3", "channel_map=" + self.channel_map()],
                        check=False)
        if load.returncode != 0:
            raise AssertionError("no null sink on pipewire: " + load.stderr)
        if self.min_quantum:
            # A server that refuses shorter cycles than this, as a user's configuration may.
            self.run(["pw-metadata", "-n", "settings", "0", "clock.min-quantum", str(self.min_quantum)])
        # The session manager makes new streams go to the default sink once it knows it.
        self.run(["pactl", "set-default-sink", "rec"])
        if not wait_until(lambda: "rec" in self.run(["pactl", "get-default-sink"], check=False).stdout, 10, 0.1):
            raise AssertionError("the null sink did not become the default")

    def _bus_config_without_portal(self, bus):
        """A session bus's configuration, at the socket `bus`, that starts every installed
        service but the desktop portal's."""
        services = os.path.join(self.dir, "bus-services")
        if not os.path.isdir(services):
            os.makedirs(services)
            system = "/usr/share/dbus-1/services"
            for name in sorted(os.listdir(system)) if os.path.isdir(system) else []:
                if not name.startswith(("org.freedesktop.portal.", "org.freedesktop.impl.portal.")):
                    os.symlink(os.path.join(system, name), os.path.join(services, name))
        path = os.path.join(self.dir, "bus.conf")
        with open(path, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    "<busconfig><type>session</type><keep_umask/><listen>unix:path=%s</listen>"
                    "<auth>EXTERNAL</auth><servicedir>%s</servicedir>"
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                    '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n' % (bus, services))
        return path

    def start_sound(self):
        """Starts the sound server, its witness and the recording (again after stop_sound:
        at the same address, with a new recording and its own clock)."""
        pulse_dir = os.path.join(self.runtime, "pulse")
        os.makedirs(pulse_dir, mode=0o700)
        self.pulse_socket = os.path.join(pulse_dir, "native")
        self.env["PULSE_RUNTIME_PATH"] = pulse_dir
        self.env["PULSE_SERVER"] = "unix:" + self.pulse_socket
        if self.server == "pipewire":
            self._start_pipewire()
            if not self.session_manager:
                return
        else:
            if self.session_bus and "DBUS_SESSION_BUS_ADDRESS" not in self.env:
                self._start_bus(with_sound=False)  # it outlives a restart of PulseAudio
            self._start_pulse()
        # The witness: a low-latency stream of a tone on its own channel that never holds one
        # value for two samples. It keeps the sink rendering (so the recording's clock runs),
        # and a gap in it shows a stall of the whole machine rather than of the program.
        self._start_witness()
        # PipeWire's monitor loses samples to a recorder at 10-20 ms; at 50 ms it is clean.
        self.recorder = Recorder(self, os.path.join(self.dir, "rec-%d.raw" % len(self.procs)),
                                 latency_ms=50 if self.server == "pipewire" else 20)
        if not wait_until(lambda: self.recorder.now() > 0.05, 10):
            raise AssertionError("the recording does not run")

    def _start_witness(self):
        self.witness = self._sound_spawn("witness", ["pacat", "--playback", "--raw", "--format=float32le",
                                                     "--rate=%d" % RATE, "--channels=1",
                                                     "--channel-map=" + WITNESS_POSITION[self.server],
                                                     "--latency-msec=%d" % self._witness_latency_ms(),
                                                     "--client-name=e2e-witness"], stdin=subprocess.PIPE)
        threading.Thread(target=_feed_witness, args=(self.witness.stdin,), daemon=True).start()

    def _witness_latency_ms(self):
        if self.server == "pipewire" and not self.min_quantum:
            return WITNESS_LATENCY_MS_FREE_GRAPH
        return WITNESS_LATENCY_MS[self.server]

    def stop_sound(self, keep_bus=False):
        """The sound server goes away, as when it crashes or is restarted. With keep_bus, the
        session bus that PipeWire's processes run on stays, as when only they are restarted."""
        if self.recorder is not None:
            self.recorder.stop()
        kept = self.bus_proc if keep_bus else None
        for proc in reversed(self.sound_procs):
            if proc is not kept:
                stop_process(proc)
        self.sound_procs = [kept] if kept is not None and kept in self.sound_procs else []
        shutil.rmtree(os.path.join(self.runtime, "pulse"), ignore_errors=True)
        for name in ("pipewire-0", "pipewire-0.lock") + (() if self.sound_procs else ("bus",)):
            if os.path.exists(os.path.join(self.runtime, name)):
                os.remove(os.path.join(self.runtime, name))

    # --- more sinks ----------------------------------------------------------------------
    def add_sink(self, name):
        """Another null sink like `rec` (the same channels), not the default; its module's index."""
        load = self.run(["pactl", "load-module", "module-null-sink", "sink_name=" + name, "format=float32le",
                         "rate=%d" % RATE, "channels=3", "channel_map=" + self.channel_map()], check=False)
        if load.returncode != 0:
            raise AssertionError("no null sink %s: %s" % (name, load.stderr))
        if not wait_until(lambda: name in self.sinks().values(), 10, 0.05):
            raise AssertionError("the null sink %s did not appear" % name)
        return load.stdout.strip()

    def remove_sink(self, module):
        """Unloads a sink that add_sink made, as when a device is unplugged."""
        self.run(["pactl", "unload-module", module])

    def sinks(self):
        """{index: name} of the server's sinks."""
        out = self.run(["pactl", "list", "short", "sinks"], check=False).stdout
        return {int(line.split("\t")[0]): line.split("\t")[1] for line in out.splitlines() if "\t" in line}

    def set_default_sink(self, name):
        """Makes the sink the default, as the desktop's sound settings do: on PipeWire through
        its session manager (wpctl), on PulseAudio through pactl."""
        if self.server == "pipewire":
            node = self._node_id(name)
            if node is None:
                raise AssertionError("no PipeWire node %s" % name)
            self.run(["wpctl", "set-default", str(node)])
        else:
            self.run(["pactl", "set-default-sink", name])
        if not wait_until(lambda: self.run(["pactl", "get-default-sink"], check=False).stdout.strip() == name,
                          10, 0.02):
            raise AssertionError("%s did not become the default sink" % name)

    def _node_id(self, name):
        """The PipeWire object id of the sink called name, as pipewire-pulse reports it."""
        current = None
        for line in self.run(["pactl", "list", "sinks"], check=False).stdout.splitlines():
            text = line.strip()
            if text.startswith("Name:"):
                current = text.split(":", 1)[1].strip()
            elif current == name and text.startswith("object.id = "):
                return int(text.partition(" = ")[2].strip('"'))
        return None

    def stream_sinks(self, exclude=("e2e-witness",)):
        """The names of the sinks that the server's playback streams play on (our witness's left
        out), one for each stream."""
        names = self.sinks()
        found, sink, app = [], None, None
        for line in self.run(["pactl", "list", "sink-inputs"], check=False).stdout.splitlines() + ["Sink Input #"]:
            text = line.strip()
            if line.startswith("Sink Input #"):
                if sink is not None and app not in exclude:
                    found.append(names.get(sink, str(sink)))
                sink, app = None, None
            elif text.startswith("Sink:"):
                sink = int(text.split(":", 1)[1])
            elif text.startswith("application.name = "):
                app = text.partition(" = ")[2].strip('"')
        return found

    def record(self, sink):
        """A recording of a sink's monitor that stays on it whatever the default sink is."""
        return Recorder(self, os.path.join(self.dir, "rec-%s-%d.raw" % (sink, len(self.procs))),
                        latency_ms=50 if self.server == "pipewire" else 20, source=sink + ".monitor",
                        pinned=True)

    def channel_map(self):
        """The null sink's channels: the program's front left and right, then the witness's."""
        return "front-left,front-right," + WITNESS_POSITION[self.server]

    def sink_inputs(self, exclude=("e2e-witness",)):
        """The server's playback streams as dicts of their properties (application.name, ...)
        plus "Corked"; our own witness left out."""
        out = self.run(["pactl", "list", "sink-inputs"], check=False).stdout
        streams, current, in_props = [], None, False
        for line in out.splitlines():
            if line.startswith("Sink Input #"):
                current, in_props = {}, False
                streams.append(current)
            elif current is not None:
                text = line.strip()
                if text == "Properties:":
                    in_props = True
                elif in_props and " = " in text:
                    key, _, value = text.partition(" = ")
                    current[key] = value.strip('"')
                elif text.startswith("Corked:"):
                    current["Corked"] = text.split(":", 1)[1].strip()
        return [st for st in streams if st.get("application.name") not in exclude]

    def _deny_sound(self):
        """No server address, an empty runtime dir and an ALSA configuration without devices."""
        alsa = os.path.join(self.dir, "asound.conf")
        open(alsa, "w").close()
        self.env["ALSA_CONFIG_PATH"] = alsa
        self.env["PULSE_RUNTIME_PATH"] = self._mkdir("no-pulse")
        self.env["PIPEWIRE_RUNTIME_DIR"] = self._mkdir("no-pipewire")

    # --- the program ---------------------------------------------------------------------
    def program_env(self, wayland=False):
        """The program's environment: our servers, its own empty HOME, no XDG base dirs.
        With wayland, Qt's wayland platform on start_weston's compositor, and no X display."""
        env = dict(self.env)
        env["HOME"] = self.program_home
        for key in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME",
                    "PULSE_STATE_PATH"):
            env.pop(key, None)
        env["QT_QPA_PLATFORM"] = "xcb"
        if wayland:
            env.pop("DISPLAY", None)
            env.pop("XAUTHORITY", None)
            env["QT_QPA_PLATFORM"] = "wayland"
            env["WAYLAND_DISPLAY"] = self.wayland_display
        if self.sdl_driver:
            env["SDL_AUDIODRIVER"] = self.sdl_driver
        return env

    def launch(self, binary=None, cwd=None, env=None, wayland=False, realtime_right=True,
               realtime_budget=None):
        """Starts the program (in its HOME unless cwd is given); env adds to program_env().
        Without realtime_right it may not set real-time scheduling itself (no CAP_SYS_NICE, no
        RLIMIT_RTPRIO), as a desktop user; realtime_budget=(soft, hard) sets its RLIMIT_RTTIME
        in microseconds, as SDL does for rtkit."""
        program_env = self.program_env(wayland)
        program_env.update(env or {})
        libc = ctypes.CDLL(None, use_errno=True)

        def rights():
            if not realtime_right:
                _drop_realtime_right(libc)
            if realtime_budget is not None:
                resource.setrlimit(resource.RLIMIT_RTTIME, realtime_budget)

        return self.spawn("program", [binary or BINARY], env=program_env, cwd=cwd or self.program_home,
                          preexec_fn=rights if not realtime_right or realtime_budget else None)

    def threads(self, proc):
        """{name: (policy, priority)} of the process's threads (the last of each name)."""
        found = {}
        for tid in os.listdir("/proc/%d/task" % proc.pid):
            try:
                with open("/proc/%d/task/%s/stat" % (proc.pid, tid)) as f:
                    stat = f.read()
            except OSError:
                continue
            fields = stat[stat.rindex(")") + 2:].split()
            found[stat[stat.index("(") + 1:stat.rindex(")")]] = (int(fields[38]), int(fields[37]))
        return found

    def realtime_budget(self, proc):
        """The process's RLIMIT_RTTIME as /proc tells it: (soft, hard), each a number of
        microseconds or "unlimited"."""
        with open("/proc/%d/limits" % proc.pid) as f:
            for line in f:
                if line.startswith("Max realtime timeout"):
                    soft, hard = line.split()[3:5]
                    return tuple(v if v == "unlimited" else int(v) for v in (soft, hard))
        return None

    def home_contents(self):
        """Every path under the program's HOME (empty while it stores nothing)."""
        found = []
        for top, dirs, files in os.walk(self.program_home):
            found += [os.path.relpath(os.path.join(top, n), self.program_home) for n in dirs + files]
        return sorted(found)

    # --- windows -------------------------------------------------------------------------
    def windows(self):
        """The managed top-level windows: {id: title}."""
        out = self.run(["wmctrl", "-l"], check=False).stdout
        result = {}
        for line in out.splitlines():
            parts = line.split(None, 3)
            if len(parts) >= 3:
                result[int(parts[0], 16)] = parts[3] if len(parts) == 4 else ""
        return result

    def find_window(self, title, timeout=15, proc=None):
        """Waits for a visible window titled exactly `title`; returns its id or None."""
        def look():
            if proc is not None and proc.poll() is not None:
                return "gone"
            ids = [w for w, t in self.windows().items() if t == title]
            return ids[0] if ids else None
        found = wait_until(look, timeout, 0.1)
        return None if found in (None, "gone") else found

    def new_window(self, known, timeout=10):
        """Waits for a managed window that is not in `known`; returns (id, title) or None."""
        def look():
            fresh = {w: t for w, t in self.windows().items() if w not in known}
            return next(iter(fresh.items())) if fresh else None
        return wait_until(look, timeout, 0.1)

    def geometry(self, wid):
        """(x, y, width, height) of a window's client area in root coordinates."""
        # xwininfo, since xdotool counts the frame's offset twice under a reparenting WM.
        out = self.run(["xwininfo", "-id", str(wid)]).stdout
        values = {}
        for line in out.splitlines():
            key, _, value = line.strip().partition(":")
            values[key] = value.strip()
        return (int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]),
                int(values["Width"]), int(values["Height"]))

    def activate(self, wid):
        # Keys go to the focused window only; a synthetic key chained to a window command
        # is ignored by the toolkit, so focus first and type in a separate call.
        self.run(["xdotool", "windowactivate", "--sync", str(wid)], check=False, timeout=10)
        wait_until(lambda: self.run(["xdotool", "getactivewindow"], check=False).stdout.strip() == str(wid), 3)

    def key(self, *keys):
        self.run(["xdotool", "key", "--clearmodifiers"] + list(keys))

    def type_text(self, text):
        self.bind_keys(text)
        self.run(["xdotool", "type", "--delay", "15", "--", text], timeout=60)

    def bind_keys(self, text):
        """Puts every letter of `text` beyond ASCII on a free keycode of its own beforehand.

        xdotool would remap a spare key for each such letter while typing, and the client
        sometimes reads the key before it has seen the new mapping, so the letter is lost.
        """
        wanted = sorted({ch for ch in text if ord(ch) > 126} - self.bound)
        if not wanted:
            return
        free = []
        for line in self.run(["xmodmap", "-pke"]).stdout.splitlines():
            code, _, syms = line.partition("=")
            if not syms.strip() and int(code.split()[1]) > 8:
                free.append(int(code.split()[1]))
        if len(free) < len(wanted):
            raise AssertionError("no free keycodes for %r" % wanted)
        commands = []
        for ch, code in zip(wanted, free):
            commands += ["-e", "keycode %d = U%04X" % (code, ord(ch))]
        self.run(["xmodmap"] + commands)
        self.bound.update(wanted)

    def click(self, x, y):
        # No --sync: a synced move to where the pointer already is waits for ages.
        self.run(["xdotool", "mousemove", str(x), str(y), "click", "1"])

    def close_request(self, wid):
        self.run(["wmctrl", "-i", "-c", "0x%x" % wid])

    def screenshot(self):
        """The root window as an (height, width, 3) uint8 array."""
        path = os.path.join(self.dir, "shot.xwd")
        self.run(["xwd", "-root", "-silent", "-out", path])
        return read_xwd(path)

    def save_png(self, image, name):
        path = os.path.join(self.dir, name)
        write_png(image, path)
        return path

    # --- teardown ------------------------------------------------------------------------
    def stalls(self):
        """[(first, last)] frames of the current recording over which the CPU that the
        program's sound thread was on stood still for longer than the console's queue would
        ride out (MACHINE_STALL); None if the probes cannot tell (no real-time priority)."""
        found = self.stall_watch.intervals() if self.stall_watch is not None else None
        if found is None or self.recorder is None:
            return None
        hit = [(a, b) for a, b, cpu in found if b - a >= MACHINE_STALL and self.audio_trail.was_on(cpu, a, b)]
        return self.recorder.frames_at(hit)

    def stop(self):
        if self.audio_trail is not None:
            self.audio_trail.stop()
        if self.recorder is not None:
            self.recorder.stop()
        for proc in reversed(self.procs):
            stop_process(proc)
        self.procs = []
        if KEEP:
            sys.stderr.write("kept %s\n" % self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


class Recorder:
    """parecord of the null sink's monitor into a raw float file.

    The clock is the number of frames that have arrived, not the wall time since parecord
    started: the sink may have rendered ahead before the first low-latency client joined.
    """

    def __init__(self, servers, path, latency_ms=20, source="rec.monitor", pinned=False):
        self.path = path
        self.file = open(path, "wb")
        # Pinned: it stays on its source when the default sink changes, which PipeWire's session
        # manager would otherwise make a monitor's recorder follow.
        self.proc = servers.spawn("parecord", ["parecord", "-d", source, "--raw",
                                               "--format=float32le", "--rate=%d" % RATE,
                                               "--channels=%d" % CHANNELS,
                                               "--channel-map=" + servers.channel_map(),
                                               "--latency-msec=%d" % latency_ms]
                                  + (["--property=node.dont-reconnect=true"] if pinned else []),
                                  stdout=self.file)
        # (time.monotonic(), frames recorded) now and then, to place on the recording what
        # was seen at a time of the machine's clock.
        self.clock = []
        self.done = threading.Event()
        self.clock_thread = threading.Thread(target=self._keep_clock, daemon=True)
        self.clock_thread.start()

    def _frames(self):
        return os.path.getsize(self.path) // (4 * CHANNELS)

    def _keep_clock(self):
        while not self.done.is_set():
            self.clock.append((time.monotonic(), self._frames()))
            self.done.wait(0.02)

    def frames_at(self, spans):
        """The frames recorded by the times of each span (start, end) of time.monotonic(), as
        marks taken then would read them; spans outside the recording's time are left out."""
        import numpy as np
        clock = list(self.clock)
        if len(clock) < 2:
            return []
        times, frames = zip(*clock)
        inside = [span for span in spans if span[1] >= times[0] and span[0] <= times[-1]]
        return [tuple(int(f) for f in np.interp(span, times, frames)) for span in inside]

    def now(self):
        """Seconds of sound recorded so far."""
        return self._frames() / RATE

    def samples(self):
        """Everything recorded so far as a (frames, CHANNELS) float32 array."""
        import numpy as np
        data = np.fromfile(self.path, dtype="<f4")
        return data[: len(data) // CHANNELS * CHANNELS].reshape(-1, CHANNELS)

    def stop(self):
        self.done.set()
        self.clock_thread.join(5)
        stop_process(self.proc)
        self.file.close()


def read_xwd(path):
    """Decodes a ZPixmap XWD dump of a TrueColor screen into RGB."""
    import numpy as np
    with open(path, "rb") as f:
        data = f.read()
    h = struct.unpack(">25I", data[:100])
    header_size, fmt, depth, width, height = h[0], h[2], h[3], h[4], h[5]
    byte_order, bpp, bytes_per_line = h[7], h[11], h[12]
    red_mask, green_mask, blue_mask, ncolors = h[14], h[15], h[16], h[19]
    # Pixels are packed in 3 or 4 bytes; lines may be padded beyond that.
    stride = bpp // 8
    if fmt != 2 or depth != 24 or stride not in (3, 4) or bytes_per_line < width * stride:
        raise AssertionError("unexpected screenshot format %d, depth %d, %d bpp" % (fmt, depth, bpp))
    start = header_size + ncolors * 12
    rows = np.frombuffer(data, dtype=np.uint8, count=height * bytes_per_line, offset=start)
    rows = rows.reshape(height, bytes_per_line)[:, :width * stride].reshape(height, width, stride)
    order = [3, 2, 1, 0][4 - stride:] if byte_order == 1 else list(range(stride))
    pixels = np.zeros((height, width), dtype=np.uint32)
    for significance, column in enumerate(order):
        pixels |= rows[:, :, column].astype(np.uint32) << (8 * significance)

    def channel(mask):
        shift = (mask & -mask).bit_length() - 1
        return ((pixels & mask) >> shift).astype(np.uint8)

    return np.dstack([channel(red_mask), channel(green_mask), channel(blue_mask)])


def write_png(image, path):
    """Writes an RGB uint8 array as a PNG (no filtering), for looking at a failed run."""
    height, width = image.shape[:2]
    rows = b"".join(b"\x00" + image[y].tobytes() for y in range(height))

    def chunk(kind, payload):
        return (struct.pack(">I", len(payload)) + kind + payload
                + struct.pack(">I", zlib.crc32(kind + payload) & 0xFFFFFFFF))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(rows, 6)))
        f.write(chunk(b"IEND", b""))


def main():
    """Runs the calling test module; --binary names the program under test."""
    global BINARY, RES_DIR
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=BINARY)
    parser.add_argument("--res", default=RES_DIR, help="folder of the embedded recordings")
    args, rest = parser.parse_known_args()
    # A timed-out run is ended with SIGTERM: unwind so every server is stopped.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    BINARY = os.path.abspath(args.binary) if args.binary else ""
    RES_DIR = args.res
    program = unittest.main(module="__main__", argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    # Everything skipped (tools missing, optional run): tell CTest it was skipped.
    if result.skipped and result.testsRun <= len(result.skipped):
        sys.exit(77)
    sys.exit(0)
