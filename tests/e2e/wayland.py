"""The Wayland side of the servers: a weston in the servers' runtime dir, headless, or in a
window of the servers' X display (its x11 backend), which hands the keys pressed there on to
the Wayland client it focuses: a real keyboard path through the compositor."""

import os
import subprocess

from procs import wait_until

WAYLAND_TOOLS = ("weston",)


class WaylandDisplay:
    """A part of harness.Servers: it uses its dir, env, runtime and spawn."""

    def start_weston(self, on_x=False):
        """A weston compositor in our runtime dir (stopped with the rest); its WAYLAND_DISPLAY
        name. launch(wayland=True) starts the program on it. It renders with pixman and offers
        its debug protocols, so that wayland_screenshot can take a picture. on_x: in a window
        of our X display (weston_window() finds it), else headless."""
        name = "wayland-e2e"
        backend = "x11-backend.so" if on_x else "headless-backend.so"
        self.spawn("weston", ["weston", "--backend=" + backend, "--socket=" + name, "--idle-time=0",
                              "--no-config", "--width=1024", "--height=768", "--use-pixman", "--debug"])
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

    def weston_window(self, timeout=15):
        """The X window of a weston started with on_x (the window manager's id), or None."""
        def look():
            found = [w for w, title in self.windows().items() if title.startswith("Weston Compositor")]
            return found[0] if found else None
        return wait_until(look, timeout, 0.1)
