"""The desktop runs the console's actions over the session bus, as for any GNOME program.

The test's own session bus beside PulseAudio; the actions are listed and described with
`gdbus call`, run with `gapplication action`, and their `Changed` signal watched with
`gdbus monitor`: GLib's tools, as a desktop shortcut or a Stream Deck program would use them.
What each action does is heard at the null sink, as for its click.
"""

import ast
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from test_osc import ADDRESSES, flags  # noqa: E402
from test_sound import RIGHT, SoundTest  # noqa: E402

try:
    import audio  # noqa: E402
except ImportError:  # reported by harness.require in setUpClass
    audio = None

APP_ID = "org.quorvel.Quorvel"
PATH = "/org/quorvel/Quorvel"


class DesktopActionsTest(SoundTest):
    session_bus = True

    @classmethod
    def setUpClass(cls):
        harness.require(("gdbus", "gapplication", "dbus-daemon"))
        super().setUpClass()

    def setUp(self):
        super().setUp()
        # The console owns its name once it has started.
        self.assertIsNotNone(harness.wait_until(lambda: self.call("List", check=False), 10, 0.1),
                             "the console does not answer on the session bus")

    def call(self, method, *args, check=True):
        """org.gtk.Actions.<method> on the console, its answer as Python values (None: an error)."""
        out = self.servers.run(["gdbus", "call", "--session", "-d", APP_ID, "-o", PATH, "-m",
                                "org.gtk.Actions." + method] + list(args), check=False)
        if out.returncode != 0:
            if check:
                self.fail("%s: %s" % (method, out.stderr.strip()))
            return None
        # gdbus prints GVariant text; the parts these answers use read as Python literals.
        text = out.stdout.strip().replace("true", "True").replace("false", "False")
        text = text.replace("signature ''", "''").replace("@av []", "[]")
        return ast.literal_eval(text)[0]

    def enabled(self):
        """{action: enabled}, from Describe of each action in turn."""
        return {name: self.call("Describe", name)[0] for name in ADDRESSES}

    def action(self, name, mark=None):
        if mark:
            self.mark(mark)
        self.servers.run(["gapplication", "action", APP_ID, name])

    def assertEnabled(self, powered, box_open=False, step="", screen=True):
        want = dict(zip(ADDRESSES, flags(powered, box_open)))
        seen = harness.wait_until(lambda: (lambda e: e if e == want else None)(self.enabled()), 3, 0.1)
        self.assertEqual(seen or self.enabled(), want, step)
        if screen and not box_open:
            self.check_states(powered, step)

    def test_each_action_does_what_its_button_does(self):
        path, sound = self.make_sound()
        self.assertEqual(sorted(self.call("List")), sorted(ADDRESSES))
        self.assertEqual(set(self.call("DescribeAll")), set(ADDRESSES))
        monitor = self.servers.spawn("monitor", ["gdbus", "monitor", "--session", "-d", APP_ID])
        self.addCleanup(harness.stop_process, monitor)
        time.sleep(0.5)

        self.mark("start")
        self.assertEnabled(False, step="at start")
        for name in ("pull-pp", "power-off", "play-wav-file", "play-preload-1"):  # disabled: nothing
            self.action(name)
        self.assertNoNewWindow("a disabled action opened something")
        self.assertEnabled(False, step="after disabled actions")

        self.action("plug-pp", "plug")
        self.assertEnabled(True, step="after plug-pp")
        self.wait_after("plug", 1.5)
        self.action("pull-pp", "pull")
        self.assertEnabled(False, step="after pull-pp")
        self.wait_after("pull", 0.6)
        self.action("power-up", "up")
        self.assertEnabled(True, step="after power-up")

        # Play wav file opens the prompt; while it is open no action runs.
        def while_open():
            self.assertEnabled(True, box_open=True, step="while the prompt is open")
            self.action("power-off")
        self.prompt("play-wav-file", path, "file", press=lambda: self.action("play-wav-file"),
                    while_open=while_open)
        self.wait_after("file", 1.2)
        self.assertEnabled(True, step="after the prompt")
        self.action("power-off", "off")
        self.assertEnabled(False, step="after power-off")
        self.wait_after("off", 0.6)
        self.mark("end")
        self.action("exit")
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.fail("the exit action did not end the program")
        rec = self.servers.recorder.samples()

        # The robot's sounds, and the noise from power-up running unbroken through the prompt
        # (its Power Off was not carried out) until power-off.
        self.assertRobotRound(rec)
        start = self.assertPlays(rec, RIGHT, sound, "file", "the file of play-wav-file", length=0.5)
        self.assertFollows(rec, RIGHT, sound, start, self.at("off"), "the file of play-wav-file")

        # Changed told each change of the enabled states: Power Up greyed itself at plug-pp
        # and at power-up, and came back at pull-pp and at power-off.
        harness.stop_process(monitor)
        with open(os.path.join(self.servers.dir, "monitor.log")) as f:
            changes = [line for line in f if "org.gtk.Actions.Changed" in line]
        power_up = [("'power-up': false" in c) for c in changes if "'power-up'" in c]
        self.assertEqual(power_up[:4], [True, False, True, False], "Changed: %s" % "".join(changes))

    def test_a_second_console_runs_without_the_name(self):
        second = self.servers.spawn("second", [harness.BINARY], env=self.servers.program_env(),
                                    cwd=self.servers.program_home)
        self.addCleanup(harness.stop_process, second)
        log = os.path.join(self.servers.dir, "second.log")

        def said():
            with open(log) as f:
                return [line for line in f if "session bus" in line]
        lines = harness.wait_until(said, 10, 0.1)
        self.assertEqual(len(lines or []), 1, "what the second console said: %r" % lines)
        self.assertIn(APP_ID, lines[0])
        # The first still owns the name and runs the actions. (The second's window lies over
        # the first's: the screen is looked at once it has gone.)
        self.action("power-up")
        self.assertEnabled(True, step="the first console, after the second started", screen=False)
        harness.stop_process(second)
        self.check_states(True, "the first console, after the second ended")
        self.finish()

    def test_the_console_outlives_its_session_bus(self):
        self.action("power-up")
        self.assertEnabled(True, step="before the bus went away")
        # The bus goes, as when a session's bus ends or crashes; then a new one comes.
        harness.stop_process(self.servers.bus_proc)
        socket_path = os.path.join(self.servers.runtime, "bus")
        if os.path.exists(socket_path):
            os.remove(socket_path)
        self.addCleanup(self.servers._start_bus, with_sound=False)
        time.sleep(1.0)
        self.assertIsNone(self.proc.poll(), "the console ended with its session bus")
        self.press("Power Off", "off")
        self.check_states(False, "a click after the bus went away")
        self.finish()

    def make_sound(self):
        folder = os.path.join(self.servers.dir, "files")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "bus sound.wav")
        audio.write_wav(path, audio.burst(41, 1.0, 22050), 22050)
        y, _ = audio.read_wav(path)
        return path, audio.resample(y, 22050, harness.RATE)


if __name__ == "__main__":
    harness.main()
