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
    Servers(norewinds=True)                     # PulseAudio whose null sink refuses rewinds
    Servers(idle_sink=True)                     # the sound server alone, its sink idle, until
                                                # join_clients() starts the witness and recording

The parts, each in its own module: procs (starting and stopping processes), xdisplay (Xvfb,
the window manager, windows, clicks and keys), wayland (weston), soundserver (PulseAudio or
PipeWire, the null sink, its recording and witness, the machine's stalls) and program (how the
program is started); this module puts them together, and runs a test module (main), giving a
void run (analysis.Void) at most two more tries.

With a sound server come one stall probe per CPU and trails of the CPUs that the program's
sound thread, the server's graph threads and the threads on a click's way run on (stalls.py):
`machine_stalls()` tells where the machine, not the program, stood still; and a probe of the
server's main loop (loop_probe.c, QUORVEL_E2E_LOOP_PROBE): `loop_answers()` tells where it was
slow to answer.

The program runs with a HOME of its own (`program_home`, empty at start) and no XDG_CONFIG_HOME,
XDG_CACHE_HOME or XDG_STATE_HOME, so a test can see whether it stored anything. It runs with
the test's rights (root in CI, so it may set real-time scheduling itself), or as a desktop user
without them (`launch(realtime_right=False)`), and with a real-time budget as rtkit sets one
(`launch(realtime_budget=(soft, hard))`).
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program import ProgramLauncher  # noqa: E402
from procs import backtraces, clean_env, stop_process, thread_states, wait_until  # noqa: E402,F401
import figures  # noqa: E402
from soundserver import (CHANNELS, PIPEWIRE_TOOLS, RATE, SERVERS, SOUND_TOOLS,  # noqa: E402,F401
                         WITNESS, Recorder, SoundServer, sound_tools)
from stalls import (MACHINE_STALL, TRAILS, StallWatch, ThreadTrail, program_dialog_threads,  # noqa: E402,F401
                    program_sound_threads, realtime_threads, threads_of)
from wayland import WAYLAND_TOOLS, WaylandDisplay  # noqa: E402,F401
from xdisplay import WINDOW_MANAGERS, X_TOOLS, XDisplay, read_xwd, write_png  # noqa: E402,F401

OPTIONAL = os.environ.get("QUORVEL_E2E_OPTIONAL") == "1"
# Set, every run keeps its logs, screenshots and recordings (one that failed keeps them anyway).
KEEP = os.environ.get("QUORVEL_E2E_KEEP") == "1"
BINARY = os.environ.get("QUORVEL_BINARY", "")
RES_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "res")
# The figures the program was built with (figures.Figures), read by main().
FIGURES = None
# How often a run that the machine made void is tried again, at most.
VOID_RETRIES = 2
# A skip for this reason is one that CI must not take: the command that runs the tests fails
# on the line main() prints for it.
MISSING = "missing: "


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
        skip_missing(", ".join(missing))


def skip_missing(what):
    """A tool or server this test needs is not there: a skip where the e2e tests are optional
    (QUORVEL_E2E_OPTIONAL=1), else a failure."""
    if OPTIONAL:
        raise unittest.SkipTest(MISSING + what)
    raise AssertionError(MISSING + what)


class Servers(XDisplay, WaylandDisplay, SoundServer, ProgramLauncher):
    """A temp dir with its own X server, window manager and (optionally) sound server."""

    def __init__(self, sound=True, server="pulseaudio", sdl_driver=None, session_manager=True,
                 min_quantum=None, window_manager="openbox", portal=True, session_bus=False,
                 norewinds=False, idle_sink=False):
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
        # PulseAudio only: a null sink that refuses to rewind what it has rendered.
        self.norewinds = norewinds
        # No client of ours on the sound server until join_clients(): the program meets an idle
        # sink, as on a desktop where it is the first to play.
        self.idle_sink = idle_sink
        self.dir = tempfile.mkdtemp(prefix="quorvel-e2e-")
        # Whether stop() leaves the folder: always with QUORVEL_E2E_KEEP=1, and after a
        # failure, whose recording, marks and probes are what tells its cause.
        self.keep = KEEP
        self.procs = []
        self.sound_procs = []  # the sound server's own processes, in start order
        self.home = self._mkdir("home")  # the servers' and tools' home
        self.program_home = self._mkdir("program-home")  # the program's, untouched by the servers
        self.runtime = self._mkdir("run")
        self.env = clean_env()
        self.env["HOME"] = self.home
        self.env["XDG_RUNTIME_DIR"] = self.runtime
        self.env["XDG_CONFIG_HOME"] = os.path.join(self.home, ".config")
        # No system bus, whatever the machine runs: neither the program nor a desktop portal
        # that our session bus starts reaches the machine's rtkit.
        self.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.dir, "no-system-bus")
        self.display = None
        self.bound = set()  # letters given keycodes of their own by bind_keys
        self.recorder = None
        self.stall_watch = None
        self.trails = {}  # name: ThreadTrail, one for each of stalls.TRAILS
        self.pulse_socket = None
        self.bus_proc = None  # the session bus we started, if any
        self.wayland_display = None  # set by start_weston
        try:
            if sound:  # what tells the machine's stalls from the program's, for the recordings
                self.stall_watch = StallWatch(self.dir, self.spawn)
                finds = {"program": program_sound_threads, "graph": lambda: realtime_threads(self.graph_pids()),
                         "click": self._click_threads}
                for trail in TRAILS:  # each follows its threads at once: the program's first
                    self.trails[trail.name] = ThreadTrail(trail, finds[trail.name])
            self._start_x()
            if sound:
                self.start_sound(clients=not idle_sink)
            else:
                self._deny_sound()
        except BaseException:
            self.keep = True  # a set-up that failed: its logs (server-held-up.txt) tell why
            self.stop()
            raise

    @property
    def figures(self):
        """The figures the program was built with (figures.Figures): those main() read, else
        the ones beside BINARY (or where QUORVEL_E2E_FIGURES says), read when first needed."""
        global FIGURES
        if FIGURES is None:
            FIGURES = figures.load(binary=BINARY)
        return FIGURES

    def _mkdir(self, name):
        path = os.path.join(self.dir, name)
        os.makedirs(path, mode=0o700)
        return path

    def _click_threads(self):
        """The threads a click or a key passes on its way to the program: this test's own, which
        sends it, the display server's, and the program's dialog thread (of the processes whose
        sound threads the audio trail has found: no second look through every process)."""
        own = "/proc/%d/task/%d/stat" % (os.getpid(), threading.main_thread().native_id)
        shown = threads_of([p.pid for p in self.procs if p.args[0] in ("Xvfb", "weston")])
        return [own] + shown + program_dialog_threads(list(self.trails["program"].seen) if "program" in self.trails else [])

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

    def run(self, argv, check=True, timeout=20):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, check=check,
                              timeout=timeout)

    def stop(self):
        for name, trail in self.trails.items():
            trail.stop(os.path.join(self.dir, "trail-%s.txt" % name))
        if self.recorder is not None:
            self.recorder.stop()
        self._stop_x_input()
        for proc in reversed(self.procs):
            stop_process(proc)
        self.procs = []
        if self.keep:
            sys.stderr.write("kept %s\n" % self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)



class _Result(unittest.TextTestResult):
    """Tells a void run (analysis.Void) from a failure: a test with a fault or an error besides
    is a failure, whatever else it raised."""

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.voids = {}  # test id: why

    def addError(self, test, err):
        if err[0].__name__ == "Void":
            self.voids.setdefault(_test_name(test), str(err[1]))
        else:
            _keep_folder(test)
            super().addError(test, err)

    def addFailure(self, test, err):
        _keep_folder(test)
        super().addFailure(test, err)

    def void_only(self):
        broken = {_test_name(t) for t, _ in self.errors + self.failures}
        return {t: why for t, why in self.voids.items() if t not in broken}


def _keep_folder(test):
    """Has the servers of a test that failed keep their folder when they stop."""
    servers = getattr(test, "servers", None)
    if isinstance(servers, Servers):
        servers.keep = True


def _test_name(test):
    """A test's id, "module.Class.test"; for a class whose set-up failed (unittest names it
    "setUpClass (module.Class)"), the class's, so that it can be run again."""
    name = test.id()
    if name.endswith(")") and " (" in name:
        name = name[name.index(" (") + 2:-1]
    return name


def main():
    """Runs the calling test module; --binary names the program under test. A test that was
    void is run again, at most VOID_RETRIES times, and the log says so; one still void after
    that fails, since it proved nothing."""
    global BINARY, FIGURES, RES_DIR
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=BINARY)
    parser.add_argument("--res", default=RES_DIR, help="folder of the embedded recordings")
    parser.add_argument("--figures", help="the build's generated/product_figures.json (by default %s, else "
                        "beside --binary)" % figures.ENV)
    parser.add_argument("--list", action="store_true", help="name the module's test classes and end")
    args, rest = parser.parse_known_args()
    # A timed-out run is ended with SIGTERM: unwind so every server is stopped.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    BINARY = os.path.abspath(args.binary) if args.binary else ""
    RES_DIR = args.res
    loader = unittest.TestLoader()
    main_module = sys.modules["__main__"]
    if not args.list:
        try:
            FIGURES = figures.load(args.figures, BINARY)
        except (figures.Missing, OSError, ValueError) as e:
            sys.exit("%s: %s" % (os.path.basename(sys.argv[0]), e))
    if args.list:
        names = set()
        for suite in loader.loadTestsFromModule(main_module):
            names.update(type(test).__name__ for test in suite)
        print("\n".join(sorted(names)))
        sys.exit(0)
    names = rest or None
    suite = loader.loadTestsFromNames(names, main_module) if names else loader.loadTestsFromModule(main_module)
    runner = unittest.TextTestRunner(verbosity=2, resultclass=_Result)
    result = runner.run(suite)
    ok, skipped, ran = result.wasSuccessful() and not result.voids, list(result.skipped), result.testsRun
    voids = result.void_only() if not result.errors and not result.failures else {}
    for attempt in range(1, VOID_RETRIES + 1):
        if not voids:
            break
        for test, why in sorted(voids.items()):
            sys.stderr.write("VOID: %s (%s); trying it again (try %d of %d)\n" % (test, why, attempt + 1,
                                                                                  VOID_RETRIES + 1))
        again = runner.run(loader.loadTestsFromNames([t.split(".", 1)[1] for t in sorted(voids)], main_module))
        if again.errors or again.failures:
            ok = False
            voids = {}
            break
        voids = again.void_only()
        ok = not voids
    for test, why in sorted(voids.items()):
        sys.stderr.write("VOID: %s still after %d tries (%s): the machine was too disturbed to tell\n"
                         % (test, VOID_RETRIES + 1, why))
        ok = False
    for test, why in skipped:
        if why.startswith(MISSING):
            print("skipped for a missing tool or server: %s: %s" % (test.id(), why))
    if not ok:
        sys.exit(1)
    # Everything skipped (tools missing, optional run): tell CTest it was skipped.
    if skipped and ran <= len(skipped):
        sys.exit(77)
    sys.exit(0)
