"""The console on Wayland: under a headless weston, with Qt's wayland platform and no X display,
it starts natively, its window carries the program's title and application id, draws its own
title bar (title and close box) and cannot be resized, and it opens its sound stream.  The compositor, not the program, places the window
(a Wayland client cannot place itself)."""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402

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


if __name__ == "__main__":
    harness.main()
