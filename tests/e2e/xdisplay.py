"""The X side of the servers: a private Xvfb and window manager, and the windows on it as
xdotool, wmctrl and xwininfo see them (screenshots, typing); clicks and keys through XTest."""

import ctypes
import os
import secrets
import time
import struct
import zlib

from procs import wait_until

# How each window manager a test may ask for starts: without a session manager, and metacity
# without its compositor.
WINDOW_MANAGERS = {"openbox": ["openbox", "--sm-disable"],
                   "metacity": ["metacity", "--sm-disable", "--compositor=none"]}

X_TOOLS = ("Xvfb", "openbox", "xdotool", "wmctrl", "xwininfo", "xwd", "xmodmap")


def _write_wild_xauth(path):
    """An authority file whose one cookie serves any display number (family FamilyWild)."""
    cookie = secrets.token_bytes(16)

    def field(data):
        return struct.pack(">H", len(data)) + data

    entry = struct.pack(">H", 0xFFFF) + field(b"") + field(b"") + field(b"MIT-MAGIC-COOKIE-1") + field(cookie)
    with open(path, "wb") as f:
        f.write(entry)
    os.chmod(path, 0o600)


def open_display(x11, display, auth, what=""):
    """A connection of Xlib (x11, XOpenDisplay's types set) to the display, with its authority
    file; `what` it is for goes into the error."""
    # Xlib reads the authority file's name from the environment as it connects.
    before = os.environ.get("XAUTHORITY")
    os.environ["XAUTHORITY"] = auth
    try:
        conn = x11.XOpenDisplay(display.encode())
    finally:
        if before is None:
            del os.environ["XAUTHORITY"]
        else:
            os.environ["XAUTHORITY"] = before
    if not conn:
        raise AssertionError("cannot open the X display %s %s" % (display, what))
    return conn


class XTest:
    """Clicks and keys sent through the XTest extension on a connection of our own, held open:
    each reaches the X server within a fraction of a millisecond of the call, where a tool
    started for each (xdotool) takes 10 ms to start on an idle machine and up to 100 ms on a
    busy one, all of it counted in a sound's start after its mark."""

    def __init__(self, display, auth):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        for f in (self.x11.XFlush, self.x11.XCloseDisplay):
            f.argtypes = [ctypes.c_void_p]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.conn = open_display(self.x11, display, auth, "for XTest")

    def click(self, x, y, hold=0.0):
        """Moves the pointer to (x, y) and clicks the first button there: a button clicks on
        its release, which follows the press at once (as xdotool's click does) or after `hold`
        seconds. Returns time.monotonic_ns() of just before the release was sent."""
        self.xtst.XTestFakeMotionEvent(self.conn, -1, int(x), int(y), 0)
        self.xtst.XTestFakeButtonEvent(self.conn, 1, 1, 0)
        if hold:
            self.x11.XSync(self.conn, 0)
            time.sleep(hold)
        sent = time.monotonic_ns()
        self.xtst.XTestFakeButtonEvent(self.conn, 1, 0, 0)
        self.x11.XFlush(self.conn)
        return sent

    def key(self, name):
        """Presses and releases the key of the keysym `name` ("Return", "space", "a")."""
        keysym = self.x11.XStringToKeysym(name.encode())
        code = self.x11.XKeysymToKeycode(self.conn, keysym) if keysym else 0
        if not code:
            raise AssertionError("no key for %r on the X display" % name)
        self.xtst.XTestFakeKeyEvent(self.conn, code, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.conn, code, 0, 0)
        self.x11.XFlush(self.conn)

    def close(self):
        if self.conn:
            self.x11.XCloseDisplay(self.conn)
            self.conn = None


class XDisplay:
    """Xvfb on a display number it picks itself and a window manager on it (openbox, so that
    a close request is a real WM_DELETE_WINDOW, or metacity). A part of harness.Servers: it
    uses its dir, env, spawn and run."""

    # --- the server -------------------------------------------------------------------------------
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
        self.xtest = XTest(self.display, auth)

    def _stop_x_input(self):
        """Closes the XTest connection, before the X server goes."""
        if getattr(self, "xtest", None) is not None:
            self.xtest.close()
            self.xtest = None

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
        for name in keys:
            self.xtest.key(name)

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
        self.xtest.click(x, y)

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
