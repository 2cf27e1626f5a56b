"""The console starts, shows its window at the template's size, and every way of closing it
ends the process; without any sound server it says so once and ends."""

import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from console import Console, LAYOUT, expected_states  # noqa: E402

EXIT_DEADLINE = 5.0  # seconds from the close action to the end of the process


class ProgramRun(unittest.TestCase):
    """Starts the program on this class's servers and makes sure no run outlives its test."""

    sound = True
    sound_server = "pulseaudio"
    session_manager = True  # PipeWire's wireplumber
    window_manager = "openbox"

    @classmethod
    def setUpClass(cls):
        harness.require(harness.X_TOOLS + (cls.window_manager,) +
                        (harness.sound_tools(cls.sound_server) if cls.sound else ()), modules=("numpy",))
        cls.servers = harness.Servers(sound=cls.sound, server=cls.sound_server,
                                      session_manager=cls.session_manager, window_manager=cls.window_manager)

    @classmethod
    def tearDownClass(cls):
        cls.servers.stop()

    def launch(self):
        proc = self.servers.launch()
        self.addCleanup(harness.stop_process, proc)
        return proc

    def assertEnds(self, proc, what):
        try:
            proc.wait(EXIT_DEADLINE)
        except subprocess.TimeoutExpired:
            self.fail("%s: the process is still running after %.0f s" % (what, EXIT_DEADLINE))
        self.assertEqual(self.servers.windows(), {}, "%s: windows left behind" % what)

    def assertDeviceFailureShownOnceThenEnds(self, what):
        """One "DirectSound Error" box within a bounded time (never a hang); OK ends the program."""
        proc = self.launch()
        box = self.servers.find_window("DirectSound Error", 20, proc)
        self.assertIsNotNone(box, "%s: no \"DirectSound Error\" box within 20 s (program %s, windows %r)" % (
            what, "ended" if proc.poll() is not None else "still running: the device open hangs",
            self.servers.windows()))
        time.sleep(0.5)
        self.servers.save_png(self.servers.screenshot(), "error-box.png")
        others = {w: t for w, t in self.servers.windows().items() if w != box}
        self.assertNotIn("DirectSound Error", others.values(), "more than one error box")
        self.assertTrue(set(others.values()) <= {"Quorvel"}, "unexpected windows: %r" % others)
        self.assertIsNone(proc.poll(), "the program ended before the box was answered")

        self.servers.activate(box)
        self.servers.key("Return")
        deadline = time.monotonic() + EXIT_DEADLINE
        while proc.poll() is None and time.monotonic() < deadline:
            windows = self.servers.windows()  # one look: the box may close between two
            titles = list(windows.values())
            self.assertLessEqual(titles.count("DirectSound Error"), 1)
            if box not in windows:
                self.assertNotIn("DirectSound Error", titles, "a second error box")
            time.sleep(0.1)
        self.assertEnds(proc, "OK in the error box")


class ConsoleStartsTest(ProgramRun):
    def test_window_has_the_template_size_in_dialog_units_and_stays_open(self):
        proc = self.launch()
        console = Console(self.servers, proc)
        # Base units of an 8-point dialog font: a few pixels wide, about twice as high.
        self.assertTrue(5.0 <= console.base_x <= 12.0, "base width %.2f px" % console.base_x)
        self.assertTrue(10.0 <= console.base_y <= 24.0, "base height %.2f px" % console.base_y)
        self.assertTrue(1.5 <= console.base_y / console.base_x <= 2.8,
                        "base units %.2f x %.2f" % (console.base_x, console.base_y))
        # Centred on the 1280 x 1024 screen (the frame adds a little above).
        self.assertLessEqual(abs(console.x + console.width / 2 - 640), 8)
        self.assertLessEqual(abs(console.y + console.height / 2 - 512), 30)

        image = self.servers.screenshot()
        self.servers.save_png(image, "console.png")
        self.assertEqual(console.states(image), expected_states(powered=False))
        # Every caption is drawn inside its own button's rectangle, and the gap between the
        # first two buttons of the top row holds no text.
        for caption in LAYOUT:
            self.assertLess(console.caption_darkness(image, caption), 200, caption)
        left, top, width, height = console.rect("Power Up")
        gap = image[top + 3:top + height - 3, left + width + 2:console.rect("Power Off")[0] - 2]
        self.assertGreater(gap.min(), 180, "text between Power Up and Power Off")

        # A fixed-size dialog: a resize request through the window manager changes nothing.
        self.servers.run(["wmctrl", "-i", "-r", "0x%x" % console.wid, "-e", "0,-1,-1,800,600"])
        time.sleep(2.0)
        self.assertEqual(self.servers.geometry(console.wid)[2:], (console.width, console.height))
        self.assertTrue(console.alive(), "the console closed by itself")
        self.assertEqual(self.servers.windows(), {console.wid: "Quorvel"})

    def test_every_way_of_closing_ends_the_process(self):
        def exit_click(console):
            console.click("Exit")

        def key(name):
            def press(console):
                self.servers.activate(console.wid)
                self.servers.key(name)
            return press

        def close_request(console):
            self.servers.close_request(console.wid)

        def sigterm(console):
            console.proc.send_signal(signal.SIGTERM)

        ways = [("Exit", exit_click), ("Escape", key("Escape")), ("close request", close_request),
                ("SIGTERM", sigterm),
                # The focus starts on Exit, so Space presses it.
                ("Space on the focused button", key("space"))]
        for name, close in ways:
            with self.subTest(way=name):
                proc = self.launch()
                console = Console(self.servers, proc)
                close(console)
                self.assertEnds(proc, name)


class NoSoundServerTest(ProgramRun):
    sound = False

    def test_device_failure_is_shown_once_and_the_program_ends(self):
        if shutil.which("pactl"):
            probe = self.servers.run(["pactl", "info"], check=False)
            self.assertNotEqual(probe.returncode, 0, "a sound server is reachable: " + probe.stdout)
        self.assertDeviceFailureShownOnceThenEnds("no sound server")


if __name__ == "__main__":
    harness.main()
