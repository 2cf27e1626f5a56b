#!/usr/bin/python3
"""Makes docs/console.png, the README's picture of the console, from the real window.

It starts a private Xvfb and a window manager (metacity, or openbox with --wm), starts the
console on them (its sound through SDL's dummy driver, so no sound server is needed or
touched), grabs the console's window with its frame from the screen through xwd, writes it as a
PNG and stops the three by their PIDs, leaving nothing behind. It needs Xvfb, metacity or
openbox, xdotool, xprop, xwininfo and xwd (Debian: xvfb, metacity or openbox, xdotool,
x11-utils, x11-apps) and python3-numpy: the screen dump is read and the PNG written by the
end-to-end tests' own X helpers (tests/e2e/xdisplay.py).

    tools/screenshot.py --binary build/app/quorvel [--out docs/console.png] [--wm openbox]
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# Metacity goes by the console's hints (no minimise, no maximise) as a desktop's manager does.
WINDOW_MANAGERS = {"metacity": ["metacity", "--sm-disable", "--compositor=none"], "openbox": ["openbox", "--sm-disable"]}
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from xdisplay import read_xwd, write_png  # noqa: E402


def start_xvfb(env):
    """Xvfb on a display number it picks itself; returns the process and the display."""
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "800x600x24",
                             "-nolisten", "tcp", "-noreset"],
                            pass_fds=(w,), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    deadline = time.monotonic() + 15
    try:
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(r, 16)
            if not chunk:
                break
            number += chunk
    finally:
        os.close(r)
    if not number.strip().isdigit():
        xvfb.kill()
        xvfb.wait()
        sys.exit("screenshot: Xvfb reported no display")
    return xvfb, ":" + number.decode().strip()


def wait_for(what, check, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    sys.exit("screenshot: no %s within %d s" % (what, seconds))


def output(args, env):
    result = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return result.stdout.strip() if result.returncode == 0 else ""


def frame_of(window, env):
    """The window's frame on the screen: x, y, width, height."""
    info = dict(line.strip().split(":", 1) for line in output(["xwininfo", "-id", window], env).splitlines()
                if ":" in line)
    x, y = int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"])
    width, height = int(info["Width"]), int(info["Height"])
    extents = output(["xprop", "-id", window, "_NET_FRAME_EXTENTS"], env)
    left, right, top, bottom = (int(v) for v in extents.split("=")[1].split(",")) if "=" in extents else (0,) * 4
    return x - left, y - top, width + left + right, height + top + bottom


def stop(process):
    """Ends one process this script started, by its PID, and reaps it."""
    if process is None or process.poll() is not None:
        return
    os.kill(process.pid, signal.SIGTERM)
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        os.kill(process.pid, signal.SIGKILL)
        process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "app", "quorvel"))
    parser.add_argument("--out", default=os.path.join(ROOT, "docs", "console.png"))
    parser.add_argument("--wm", choices=sorted(WINDOW_MANAGERS), default="metacity")
    args = parser.parse_args()
    for tool in ("Xvfb", WINDOW_MANAGERS[args.wm][0], "xdotool", "xprop", "xwininfo", "xwd"):
        if shutil.which(tool) is None:
            sys.exit("screenshot: %s is missing" % tool)
    if not os.access(args.binary, os.X_OK):
        sys.exit("screenshot: no console at %s (build it first)" % args.binary)

    work = tempfile.mkdtemp(prefix="quorvel-shot-")
    os.chmod(work, 0o700)
    home = os.path.join(work, "home")
    os.mkdir(home)
    # A clean session of its own: no desktop's settings, bus or sound server reach the window.
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "XDG_RUNTIME_DIR": work,
           "LANG": "C.UTF-8", "QT_QPA_PLATFORM": "xcb", "SDL_AUDIODRIVER": "dummy"}
    xvfb = wm = console = None
    try:
        xvfb, display = start_xvfb(env)
        env["DISPLAY"] = display
        wm = subprocess.Popen(WINDOW_MANAGERS[args.wm], env=dict(env, GSETTINGS_BACKEND="memory"),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("window manager", lambda: "window id" in output(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env))
        console = subprocess.Popen([args.binary], env=env, cwd=home,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        window = wait_for("console window", lambda: output(
            ["xdotool", "search", "--onlyvisible", "--name", "^Quorvel$"], env).split("\n")[0])
        # Let the window manager frame it and the console paint it; the pointer goes out of its way.
        subprocess.run(["xdotool", "mousemove", "0", "0"], env=env, check=False)
        time.sleep(1.5)
        if console.poll() is not None:
            sys.exit("screenshot: the console ended (%s)" % console.stderr.read().decode(errors="replace").strip())
        # The window with the frame its manager drew: the screen, cut to the frame's extents.
        x, y, width, height = frame_of(window, env)
        dump = os.path.join(work, "screen.xwd")
        subprocess.run(["xwd", "-silent", "-root", "-out", dump], env=env, check=True)
        screen = read_xwd(dump)
        os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
        write_png(screen[y:y + height, x:x + width], args.out)
        print("%s: %dx%d" % (args.out, width, height))
    finally:
        stop(console)
        stop(wm)
        stop(xvfb)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
