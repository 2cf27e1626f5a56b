"""The console on Wayland: under a headless weston, with Qt's wayland platform and no X display,
it starts natively, its window carries the program's title and application id, draws its own
title bar (title and close box) and cannot be resized, and it opens its sound stream.  The compositor, not the program, places the window
(a Wayland client cannot place itself). And its buttons pressed by keyboard through the
compositor (weston in a window of an X display, which hands on the keys typed there), the sound
recorded; and Escape ending the console while Qt's Wayland event threads are slow to wake."""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
import test_sound  # noqa: E402
from test_sound import LEFT, RIGHT  # noqa: E402

APP_ID = "org.quorvel.Quorvel"


class WaylandConsoleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.require(harness.WAYLAND_TOOLS + harness.SOUND_TOOLS + ("pactl",))
        cls.servers = harness.Servers(sound=True)
        cls.servers.start_weston()

    @classmethod
    def tearDownClass(cls):
        cls.servers.stop()

    def test_console_runs_natively_with_its_title_and_sound(self):
        # The client side of the protocol, as the program speaks it, goes to its log.
        proc = self.servers.launch(wayland=True, env={"WAYLAND_DEBUG": "client"})
        self.addCleanup(harness.stop_process, proc)
        log_path = os.path.join(self.servers.dir, "program.log")

        def log():
            with open(log_path, encoding="utf-8", errors="replace") as f:
                return f.read()

        def ours():
            return [st for st in self.servers.sink_inputs() if st.get("application.process.binary") == "quorvel"]

        titled = harness.wait_until(lambda: proc.poll() is not None or 'set_title("Quorvel")' in log(), 20, 0.1)
        self.assertIsNone(proc.poll(), "the program ended on Wayland:\n" + log()[-2000:])
        self.assertTrue(titled, "no toplevel titled \"Quorvel\"")
        harness.wait_until(lambda: "set_window_geometry" in log(), 10, 0.1)  # with its first frame
        text = log()
        self.assertRegex(text, r"xdg_wm_base@\d+\.get_xdg_surface", "not a native Wayland window")
        self.assertRegex(text, r"xdg_toplevel@\d+\.set_title\(\"Quorvel\"\)")
        self.assertRegex(text, r"xdg_toplevel@\d+\.set_app_id\(\"%s\"\)" % re.escape(APP_ID))
        self.assertNotIn("DirectSound Error", text)
        # A fixed-size dialog: the same minimum and maximum size, and neither is zero.
        mins = re.findall(r"xdg_toplevel@\d+\.set_min_size\((\d+), (\d+)\)", text)
        maxs = re.findall(r"xdg_toplevel@\d+\.set_max_size\((\d+), (\d+)\)", text)
        self.assertTrue(mins and maxs, "no size limits for the toplevel")
        self.assertEqual(mins[-1], maxs[-1], "the console can be resized")
        self.assertNotEqual(mins[-1], ("0", "0"))
        # No frame that the toolkit draws around it (its decoration offers minimise and
        # maximise): the window's geometry is its fixed size, its own title bar included.
        geometry = re.findall(r"xdg_surface@\d+\.set_window_geometry\(0, 0, (\d+), (\d+)\)", text)
        self.assertTrue(geometry, "no window geometry")
        self.assertEqual(geometry[-1], mins[-1], "a frame drawn around the console")
        # Nothing on Wayland asks the compositor to minimise or maximise it.
        self.assertNotRegex(text, r"xdg_toplevel@\d+\.set_(maximized|minimized|fullscreen)")

        streams = harness.wait_until(ours, 10)
        self.servers.wayland_screenshot("wayland-console.png")  # to look at, with QUORVEL_E2E_KEEP=1
        self.assertEqual(len(streams or []), 1, "the program's sound stream: %r" % self.servers.sink_inputs())
        time.sleep(1.0)
        self.assertIsNone(proc.poll(), "the console closed by itself")
        self.assertEqual(self.servers.home_contents(), [], "the program stored files in its HOME")


class WaylandKeys(test_sound.SoundTest):
    """The console under weston in a window of an X display: the keys go from the X server to
    weston's window, and from weston to the console it focuses, as a keyboard's would."""

    @classmethod
    def setUpClass(cls):
        harness.require(harness.WAYLAND_TOOLS)
        super().setUpClass()
        try:
            cls.servers.start_weston(on_x=True)
            cls.weston = cls.servers.weston_window()
            if cls.weston is None:
                raise AssertionError("no window of weston on the X display")
        except BaseException:
            cls.servers.stop()
            raise

    # What the console runs with: nothing more, but for the test that slows Qt's event threads.
    program_env = {}

    def setUp(self):
        self.marks = {}
        self.proc = self.servers.launch(wayland=True, env=self.program_env)
        self.addCleanup(harness.stop_process, self.proc)
        streams = harness.wait_until(lambda: self.proc.poll() is not None or self.servers.sink_inputs(), 20, 0.1)
        self.assertIsNone(self.proc.poll(), "the program ended on Wayland")
        self.assertTrue(streams, "the console opened no sound stream")
        time.sleep(1.0)  # mapped and focused by weston
        self.servers.activate(self.weston)

    def key(self, name, mark=None):
        if mark:
            self.mark(mark)
        self.servers.key(name)

    def assertEnds(self):
        try:
            self.proc.wait(5)
        except Exception:
            # Whether the key did not come (the main thread waits for events in poll, the
            # stream still plays) or the console hangs on its way out.
            stacks = harness.backtraces(self.proc.pid, os.path.join(self.servers.dir, "hang-stacks.txt"))
            self.fail("Escape did not end the console; its stream %s at the server; %s; its threads:\n%s"
                      % ("is still" if self.servers.sink_inputs() else "is no longer", stacks,
                         "\n".join(harness.thread_states(self.proc.pid))))


class WaylandKeyboardTest(WaylandKeys):
    """Tab moves from the first button (Exit) to the first that may be pressed, Power Up; Space
    presses it; Escape ends the console."""

    def test_power_up_by_keyboard_and_escape(self):
        self.mark("start")
        self.key("Tab")
        time.sleep(0.3)
        self.key("space", "up")
        self.wait_after("up", 2.5)
        self.key("Escape", "exit")
        self.assertEnds()
        self.wait_after("exit", 0.5)
        self.mark("end")
        rec = self.servers.recorder.samples()
        j = self.judge(rec)
        for channel in (LEFT, RIGHT):
            j.silent(channel, j.at("start"), j.at("up"), "before Space on Power Up")
        noise = j.plays(LEFT, self.refs["robotnoise"], "up", "the noise after Space on Power Up", length=1.0,
                        alone=True)
        j.follows(LEFT, self.refs["robotnoise"], noise, j.at("exit"), "the noise up to Escape", loop=True)
        for channel in (LEFT, RIGHT):
            j.stopped(channel, "exit", j.at("end"), "after Escape ended the console")
        self.assertEqual(self.servers.home_contents(), [], "the program stored files in its HOME")


class WaylandLateEventThreadTest(WaylandKeys):
    """Escape ends the console when Qt's Wayland event threads wake 50 ms late from each wait
    (late_wake_shim.c), as on a machine that lets them wait for a CPU. Qt's own teardown of its
    Wayland connection then hangs for good (in every run tried), so the console must not wait
    for it."""

    @classmethod
    def setUpClass(cls):
        shim = os.environ.get("QUORVEL_E2E_LATE_WAKE_SHIM", "")
        if not os.path.exists(shim):
            raise AssertionError("no late wake shim (QUORVEL_E2E_LATE_WAKE_SHIM): %r" % shim)
        cls.program_env = {"LD_PRELOAD": shim}
        super().setUpClass()

    def test_escape_after_power_up_ends_the_console(self):
        # Only the end is judged: the shim holds up each key on its way in as well.
        self.key("Tab")
        time.sleep(0.3)
        self.key("space")
        time.sleep(1.0)
        self.key("Escape")
        self.assertEnds()
        self.assertTrue(harness.wait_until(lambda: not self.servers.sink_inputs(), 2, 0.05),
                        "the console's stream outlived it")


if __name__ == "__main__":
    harness.main()
