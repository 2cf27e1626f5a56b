"""The console window as seen from outside: where its buttons are and whether they are greyed."""

import time

import harness

TITLE = "Quorvel"
TEMPLATE_SIZE = (262, 125)  # dialog units

# caption: (x, y, width, height) in dialog units, as the console's template lays them out.
LAYOUT = {
    "Exit": (135, 104, 120, 14),
    "Play wav file": (7, 104, 120, 14),
    "Power Up": (7, 7, 50, 14),
    "Pull PP": (139, 7, 50, 14),
    "Plug PP": (205, 7, 50, 14),
    "Power Off": (73, 7, 50, 14),
    "PreLoad 1": (7, 40, 50, 14),
    "PreLoad 2": (7, 58, 50, 14),
    "Preload 3": (7, 76, 50, 14),
    "Play PreLoad 1": (73, 40, 62, 14),
    "Play PreLoad 2": (73, 58, 62, 14),
    "Play PreLoad 3": (73, 76, 62, 14),
}

ALWAYS_ENABLED = ("Exit", "PreLoad 1", "PreLoad 2", "Preload 3")
ENABLED_WHEN_POWERED = ("Power Off", "Pull PP", "Play wav file", "Play PreLoad 1", "Play PreLoad 2",
                        "Play PreLoad 3")
ENABLED_WHEN_UNPOWERED = ("Power Up", "Plug PP")


def expected_states(powered):
    states = {caption: True for caption in ALWAYS_ENABLED}
    for caption in ENABLED_WHEN_POWERED:
        states[caption] = bool(powered)
    for caption in ENABLED_WHEN_UNPOWERED:
        states[caption] = not powered
    return states


# A caption drawn in the normal text colour is near black; a greyed one is much lighter.
ENABLED_TEXT_LUMA = 100


class Console:
    def __init__(self, servers, proc, timeout=20):
        self.servers = servers
        self.proc = proc
        self.wid = servers.find_window(TITLE, timeout, proc)
        if self.wid is None:
            raise AssertionError("no window %r appeared (program %s)" % (
                TITLE, "ended with %s" % proc.returncode if proc.poll() is not None else "still running"))
        # Let the window settle (mapped, placed by the WM, painted) before measuring it.
        time.sleep(0.5)
        self.x, self.y, self.width, self.height = servers.geometry(self.wid)
        self.base_x = self.width * 4.0 / TEMPLATE_SIZE[0]
        self.base_y = self.height * 8.0 / TEMPLATE_SIZE[1]

    def rect(self, caption):
        """The button's rectangle in root pixels: dialog units scaled by the font's base units."""
        x, y, w, h = LAYOUT[caption]
        left = self.x + round(x * self.base_x / 4)
        top = self.y + round(y * self.base_y / 8)
        return left, top, round(w * self.base_x / 4), round(h * self.base_y / 8)

    def centre(self, caption):
        left, top, w, h = self.rect(caption)
        return left + w // 2, top + h // 2

    def click(self, caption):
        self.servers.click(*self.centre(caption))

    def caption_darkness(self, image, caption):
        """The darkest luminance inside the button, away from its frame."""
        left, top, w, h = self.rect(caption)
        inset_x, inset_y = max(3, w // 10), max(3, h // 5)
        area = image[top + inset_y:top + h - inset_y, left + inset_x:left + w - inset_x].astype(float)
        luma = 0.299 * area[..., 0] + 0.587 * area[..., 1] + 0.114 * area[..., 2]
        return float(luma.min())

    def states(self, image=None):
        """{caption: enabled} as the screen shows it."""
        if image is None:
            image = self.servers.screenshot()
        return {caption: self.caption_darkness(image, caption) < ENABLED_TEXT_LUMA for caption in LAYOUT}

    def alive(self):
        return self.proc.poll() is None and self.wid in self.servers.windows()


def wait_states(console, powered, timeout=3.0):
    """The screen's button states once they match `powered` (or the last seen on timeout)."""
    want = expected_states(powered)
    seen = harness.wait_until(lambda: (lambda s: s if s == want else None)(console.states()), timeout, 0.1)
    return seen if seen else console.states()
