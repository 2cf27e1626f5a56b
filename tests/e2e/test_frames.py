"""The frames of the console and the About box as window managers see them: a modal dialog frame
with a system menu, no minimise or maximise, fixed size, the console in the task bar under the
program's window class; and an owner that keeps its look under a modal box while it takes no
input.  Under openbox, and under metacity, which honours every one of those hints."""

import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from console import Console, LAYOUT, expected_states  # noqa: E402
from test_startup import ProgramRun  # noqa: E402

# _MOTIF_WM_HINTS: flags, functions, decorations, input mode, status.
MWM_HINTS_FUNCTIONS, MWM_HINTS_DECORATIONS = 1, 2
MWM_FUNC_ALL, MWM_FUNC_MINIMIZE, MWM_FUNC_MAXIMIZE = 1, 8, 16
MWM_DECOR_ALL, MWM_DECOR_MINIMIZE, MWM_DECOR_MAXIMIZE = 1, 32, 64
# How far a window's frame may reach beyond its client area: sides and bottom, and top.
FRAME_REACH, TITLE_REACH = 30, 50


class FramesTest(ProgramRun):
    window_manager = "openbox"
    # openbox offers minimise to every window that has a task-bar entry, whatever its hints
    # say; metacity goes by the hints.
    offers_minimise_anyway = True

    def xprop(self, wid, *names):
        return self.servers.run(["xprop", "-id", str(wid)] + list(names), check=False).stdout

    def atoms(self, wid, name):
        line = self.xprop(wid, name)
        return set(a.strip() for a in line.partition("=")[2].split(",") if a.strip())

    def assertDialogFrame(self, wid, what):
        """What the window tells the window manager, and what the manager makes of it."""
        motif = [int(v, 16) for v in re.findall(r"0x[0-9a-f]+", self.xprop(wid, "_MOTIF_WM_HINTS"))]
        self.assertEqual(len(motif), 5, "%s: no Motif hints" % what)
        flags, functions, decorations = motif[:3]
        self.assertTrue(flags & MWM_HINTS_FUNCTIONS and not functions & MWM_FUNC_ALL, what)
        self.assertFalse(functions & (MWM_FUNC_MINIMIZE | MWM_FUNC_MAXIMIZE),
                         "%s: the Motif functions offer minimise or maximise (0x%x)" % (what, functions))
        self.assertTrue(flags & MWM_HINTS_DECORATIONS and not decorations & MWM_DECOR_ALL, what)
        self.assertFalse(decorations & (MWM_DECOR_MINIMIZE | MWM_DECOR_MAXIMIZE),
                         "%s: minimise or maximise buttons asked for (0x%x)" % (what, decorations))
        hints = self.xprop(wid, "WM_NORMAL_HINTS")
        low = re.search(r"minimum size: (\d+) by (\d+)", hints)
        high = re.search(r"maximum size: (\d+) by (\d+)", hints)
        self.assertTrue(low and high and low.groups() == high.groups(), "%s: resizable: %s" % (what, hints))
        # What the manager makes of those hints: the actions it offers.
        allowed = self.atoms(wid, "_NET_WM_ALLOWED_ACTIONS")
        self.assertIn("_NET_WM_ACTION_CLOSE", allowed, what)
        refused = ["_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT"]
        if not self.offers_minimise_anyway:
            refused.append("_NET_WM_ACTION_MINIMIZE")
        for action in refused:
            self.assertNotIn(action, allowed, "%s under %s" % (what, self.window_manager))

    def open_about_box(self, console):
        """Right-click on the console's background, then the About item of its system menu."""
        known = set(self.servers.windows())
        x, y = console.x + round(200 * console.base_x / 4), console.y + round(30 * console.base_y / 8)
        self.servers.run(["xdotool", "mousemove", str(x), str(y), "click", "3"])
        time.sleep(0.5)
        self.servers.key("a")
        found = self.servers.new_window(known, 10)
        self.assertIsNotNone(found, "the system menu opened no About box")
        self.assertEqual(found[1], "About Quorvel")
        return found[0]

    def test_console_and_about_box_frames(self):
        proc = self.launch()
        console = Console(self.servers, proc)
        self.assertIn('"quorvel", "org.quorvel.Quorvel"', self.xprop(console.wid, "WM_CLASS"))
        self.assertDialogFrame(console.wid, "the console")
        # The console has a task-bar entry.
        self.assertNotIn("_NET_WM_STATE_SKIP_TASKBAR", self.atoms(console.wid, "_NET_WM_STATE"))
        self.assertIn("_NET_WM_WINDOW_TYPE_NORMAL", self.atoms(console.wid, "_NET_WM_WINDOW_TYPE"))

        box = self.open_about_box(console)
        self.assertDialogFrame(box, "the About box")
        self.assertIn("0x%x" % console.wid, self.xprop(box, "WM_TRANSIENT_FOR"))
        self.servers.activate(box)
        self.servers.key("Escape")
        self.assertTrue(harness.wait_until(lambda: box not in self.servers.windows(), 5))
        console.click("Exit")
        self.assertEnds(proc, "Exit")

    def frame_area(self, other):
        """Where the other window's frame may reach: its client area with room for a title bar
        above and for borders and resize handles around it (metacity's reach further than
        openbox's)."""
        x, y, w, h = self.servers.geometry(other)
        return x - FRAME_REACH, y - TITLE_REACH, x + w + FRAME_REACH, y + h + FRAME_REACH

    def visible_part(self, console, image, other):
        """The console's client area with the other window's frame blanked."""
        x0, y0, x1, y1 = self.frame_area(other)
        part = image[console.y:console.y + console.height, console.x:console.x + console.width].copy()
        top, left = max(0, y0 - console.y), max(0, x0 - console.x)
        bottom, right = max(0, y1 - console.y), max(0, x1 - console.x)
        part[top:bottom, left:right] = 0
        return part

    def assertLooksTheSameAndTakesNoInput(self, console, other, what):
        before = self.before
        during = self.servers.screenshot()
        self.servers.save_png(during, "%s.png" % what.replace(" ", "-"))
        a, b = self.visible_part(console, before, other), self.visible_part(console, during, other)
        changed = (abs(a.astype(int) - b.astype(int)).max(axis=2) > 24).mean()
        self.assertLess(changed, 0.01, "%s: %.1f %% of the console's visible pixels changed" % (what, 100 * changed))
        # Above all, no enabled button is drawn greyed.
        shown = [c for c in LAYOUT if self.uncovered(console, c, other)]
        self.assertEqual({c: console.states(during)[c] for c in shown},
                         {c: console.states(before)[c] for c in shown}, "%s: the console's buttons changed" % what)
        # A click on an uncovered enabled button does nothing: no power, no end.
        visible = [c for c in ("Power Up", "Plug PP", "Exit") if self.uncovered(console, c, other)]
        self.assertTrue(visible, "%s covers the whole console" % what)
        for caption in visible:
            console.click(caption)
        time.sleep(0.5)
        self.assertTrue(console.alive(), "%s: a click on the console went through" % what)
        self.assertIn(other, self.servers.windows(), "%s: closed by a click on the console" % what)
        return visible

    def move_to_corner(self, wid):
        self.servers.run(["wmctrl", "-i", "-r", "0x%x" % wid, "-e", "0,0,0,-1,-1"])
        time.sleep(1.0)

    def uncovered(self, console, caption, other):
        x0, y0, x1, y1 = self.frame_area(other)
        left, top, bw, bh = console.rect(caption)
        return left + bw < x0 or left > x1 or top + bh < y0 or top > y1

    def test_owner_keeps_its_look_and_takes_no_input_under_a_modal_box(self):
        proc = self.launch()
        console = Console(self.servers, proc)
        self.before = self.servers.screenshot()
        self.assertEqual(console.states(self.before), expected_states(False))

        # Each box moved off the console, so that most of the console shows.
        box = self.open_about_box(console)
        self.move_to_corner(box)
        self.assertLooksTheSameAndTakesNoInput(console, box, "the About box")
        self.servers.activate(box)
        self.servers.key("Escape")
        self.assertTrue(harness.wait_until(lambda: box not in self.servers.windows(), 5))

        known = set(self.servers.windows())
        console.click("PreLoad 1")
        found = self.servers.new_window(known, 10)
        self.assertIsNotNone(found, "PreLoad 1 opened no prompt")
        prompt = found[0]
        self.move_to_corner(prompt)
        self.assertLooksTheSameAndTakesNoInput(console, prompt, "the file prompt")
        self.servers.activate(prompt)
        self.servers.key("Escape")
        self.assertTrue(harness.wait_until(lambda: prompt not in self.servers.windows(), 5))

        # None of those clicks changed the state, and the console works again.
        time.sleep(0.5)
        self.assertEqual(console.states(), expected_states(False))
        console.click("Power Up")
        self.assertTrue(harness.wait_until(lambda: console.states() == expected_states(True), 3),
                        "the console takes no clicks after the boxes closed")
        console.click("Exit")
        self.assertEnds(proc, "Exit")


class FramesUnderMetacityTest(FramesTest):
    window_manager = "metacity"
    offers_minimise_anyway = False


if __name__ == "__main__":
    harness.main()
