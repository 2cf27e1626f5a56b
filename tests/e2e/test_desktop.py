"""The console on the desktop: a screen reader reads and presses it over AT-SPI, and a file
dragged from another program onto PreLoad 1 loads the slot.

The program runs on a session bus with an accessibility bus of the test's own (desktop.py), as a
desktop session with a screen reader runs it; what its presses do is heard at the null sink.
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
import desktop  # noqa: E402
from console import LAYOUT, expected_states  # noqa: E402
from test_sound import RIGHT, SoundTest, audio  # noqa: E402

DRAG_SOURCE = os.environ.get("QUORVEL_E2E_DRAG_SOURCE", "")
RATE = harness.RATE
ANIMATED_CLICK = 0.1  # QAbstractButton::animateClick's default


class DesktopTest(SoundTest):
    @classmethod
    def setUpClass(cls):
        harness.require(desktop.TOOLS, modules=("pyatspi",))
        if not os.access(DRAG_SOURCE, os.X_OK):
            raise AssertionError("no drag source program (QUORVEL_E2E_DRAG_SOURCE): %r" % DRAG_SOURCE)
        super().setUpClass()
        # The same servers with a session bus, which the accessibility bus lives on.
        cls.servers.stop()
        cls.servers = harness.Servers(session_bus=True)
        try:
            cls.bus = desktop.AccessibilityBus(cls.servers)
        except BaseException:
            cls.servers.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.bus.stop()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        root = os.path.join(self.servers.dir, "files", "Klänge")
        os.makedirs(root)
        self.wav = os.path.join(root, "dropped tone.wav")
        x = audio.burst(31, 1.5, 44100)
        audio.write_wav(self.wav, x, 44100, 16)
        y, _ = audio.read_wav(self.wav)
        self.wav_ref = audio.resample(y, 44100, RATE)

    def assertButtons(self, reader, buttons, powered, step):
        want = expected_states(powered)

        def seen():
            return {label: (reader.sensitive(node), "Press" in reader.actions(node)) for label, node in buttons.items()}
        reader.until(lambda: seen() == {label: (on, on) for label, on in want.items()}, 3)
        self.assertEqual(seen(), {label: (on, on) for label, on in want.items()},
                         "%s: (sensitive, has Press) per button" % step)

    def drop_on(self, caption):
        """Drags the test's WAV file from the drag source onto the console's button; returns how
        the drag source saw the drop end."""
        proc = self.servers.spawn("drag-source", [DRAG_SOURCE, self.wav], stdout=subprocess.PIPE,
                                  env=dict(self.servers.env, QT_QPA_PLATFORM="xcb"))
        self.addCleanup(harness.stop_process, proc)
        source = self.servers.find_window("drag source", 10, proc)
        self.assertIsNotNone(source, "the drag source showed no window")
        # Beside the console, not over it.
        self.servers.run(["xdotool", "windowmove", str(source), "700", "100"])
        harness.wait_until(lambda: self.servers.geometry(source)[0] >= 700, 3)
        time.sleep(0.3)
        desktop.drag(self.servers, source, self.console.centre(caption))
        try:
            out, _ = proc.communicate(timeout=5)
        except subprocess.TimeoutExpired:
            self.fail("the drag did not end")
        return out.decode().strip()

    def test_a_screen_reader_and_a_dragged_file(self):
        reader = desktop.ScreenReader(self.bus)
        app = reader.application("Quorvel")
        self.assertIsNotNone(app, "no application Quorvel on the accessibility bus; there are %r"
                             % [a.name for a in reader.applications()])
        windows = [w for w in app if w is not None and w.name == "Quorvel"]
        self.assertEqual(len(windows), 1, "the console's window")
        buttons = reader.buttons(windows[0])
        self.assertEqual(sorted(buttons), sorted(LAYOUT), "the buttons by their labels")
        self.assertButtons(reader, buttons, False, "at start")
        self.assertEqual(buttons["PreLoad 1"].description, "Asks for a WAV file and loads it into slot 1")

        # Power Up pressed by the screen reader: the robot's noise starts, the buttons follow.
        reader.press(buttons["Power Up"], before=lambda: self.mark("up"))
        # Qt presses a button for a screen reader by an animated click: the button shows
        # pressed for 100 ms, then clicks. The sound's start is judged from that click.
        self.marks["up"] += ANIMATED_CLICK
        self.assertButtons(reader, buttons, True, "after Power Up through AT-SPI")
        self.check_states(True, "after Power Up through AT-SPI")

        # The file prompt, opened by a press: its title is as it was, and while it is open a
        # press does nothing.
        def while_open():
            self.assertEqual(sorted(self.servers.windows().values()), ["Open", "Quorvel"], "the windows' titles")
            reader.press(buttons["Power Off"])
            time.sleep(0.5)
        self.prompt("PreLoad 2", None, "cancel 2", press=lambda: reader.press(buttons["PreLoad 2"]),
                    while_open=while_open)
        self.check_states(True, "after Power Off pressed under the prompt")

        # A WAV file dropped on PreLoad 1 from another program loads slot 1, copied, not moved.
        self.assertEqual(self.drop_on("PreLoad 1"), "copy", "how the drag source saw the drop")
        self.assertTrue(os.path.exists(self.wav), "the dropped file was moved away")
        for caption in ("PreLoad 1", "Play PreLoad 1"):
            node = buttons[caption]
            self.assertTrue(reader.until(lambda: "dropped tone.wav" in node.description),
                            "%s's description names no file: %r" % (caption, node.description))
            self.assertNotIn("Klänge", node.description, "the folder is shown too")

        # The tooltip, as the window shows it where the pointer rests on the button.
        x, y = self.console.centre("Play PreLoad 1")
        self.servers.run(["xdotool", "mousemove", str(x), str(y)])
        tips = reader.until(lambda: [t.name for t in reader.descendants(app, "tool tip") if t.name], 5)
        self.assertEqual(tips, ["dropped tone.wav"], "the tooltip over Play PreLoad 1")

        self.press("Play PreLoad 1", "play 1")
        self.wait_after("play 1", 1.8)
        rec = self.finish()
        noise = self.assertNoiseStarts(rec, "up", "noise after Power Up through AT-SPI")
        # Power Off pressed under the prompt stopped nothing.
        self.assertNoiseRuns(rec, noise, self.at("play 1", 1.5), "the noise up to the end")
        self.assertPlays(rec, RIGHT, self.wav_ref, "play 1", "the dropped file")


if __name__ == "__main__":
    harness.main()
