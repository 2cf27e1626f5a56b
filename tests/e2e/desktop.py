"""A desktop's assistive side for the end-to-end tests: an AT-SPI bus of the test's own on its
session bus, a screen reader's view of it (python3-pyatspi), and a file dragged from a drag
source as a file manager drags one.

    bus = AccessibilityBus(servers)    # needs Servers(session_bus=True); before the program starts
    reader = ScreenReader(bus)
    app = reader.application("Quorvel")
    ...
    bus.stop()                         # before servers.stop()

Every process is the test's own and is stopped by its PID: the bus launcher and the bus daemon it
runs, and the registry, which the test starts itself so that the bus never starts one it does not
know of.
"""

import os
import subprocess
import time

import harness

LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
REGISTRY = "/usr/libexec/at-spi2-registryd"
TOOLS = (LAUNCHER, REGISTRY, "gdbus", "dbus-daemon", "xdotool")


def _gdbus(servers, bus, dest, path, method, *args):
    where = ["--session"] if bus is None else ["--address", bus]
    return subprocess.run(["gdbus", "call"] + where + ["--dest", dest, "--object-path", path, "--method", method]
                          + list(args), env=servers.env, capture_output=True, text=True, timeout=10)


def _has_owner(servers, bus, name):
    out = _gdbus(servers, bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                 name)
    return out.returncode == 0 and "true" in out.stdout


def _children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


class AccessibilityBus:
    """The accessibility bus as a desktop session runs it, with a screen reader said to be on."""

    def __init__(self, servers):
        if "DBUS_SESSION_BUS_ADDRESS" not in servers.env:
            raise AssertionError("the accessibility bus needs a session bus: Servers(session_bus=True)")
        self.servers = servers
        self.daemon_pid = None
        env = dict(servers.env, GSETTINGS_BACKEND="memory")
        self.launcher = servers.spawn("at-spi-bus-launcher", [LAUNCHER, "--launch-immediately", "--a11y=1",
                                                              "--screen-reader=1"], env=env)
        # Asked for its address only once it owns its name: else the session bus would start
        # another launcher for the question.
        if not harness.wait_until(lambda: _has_owner(servers, None, "org.a11y.Bus"), 10, 0.05):
            raise AssertionError("the accessibility bus launcher did not start")
        out = _gdbus(servers, None, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress")
        if out.returncode != 0 or "'" not in out.stdout:
            raise AssertionError("no accessibility bus address: %s" % out.stderr)
        self.address = out.stdout.split("'")[1]
        self.daemon_pid = next(iter(_children(self.launcher.pid)), None)
        self.registry = servers.spawn("at-spi2-registryd", [REGISTRY],
                                      env=dict(env, AT_SPI_BUS_ADDRESS=self.address))
        if not harness.wait_until(lambda: _has_owner(servers, self.address, "org.a11y.atspi.Registry"), 10, 0.05):
            raise AssertionError("the accessibility registry did not start")

    def stop(self):
        harness.stop_process(self.registry)
        harness.stop_process(self.launcher)
        # The bus daemon goes with its launcher; should it outlive it, it is ended by its PID.
        if self.daemon_pid is not None:
            try:
                with open("/proc/%d/stat" % self.daemon_pid) as f:
                    alive = f.read().rsplit(")", 1)[1].split()[0] != "Z"
                if alive:
                    os.kill(self.daemon_pid, 15)
            except (OSError, IndexError):
                pass


class ScreenReader:
    """What a screen reader reads of the accessibility bus, through libatspi's cache and events
    as a screen reader has it: the events are taken in before each look."""

    def __init__(self, bus):
        env = bus.servers.env
        # libatspi finds its buses from the environment when first used.
        for key in ("DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"):
            os.environ[key] = env[key]
        os.environ["AT_SPI_BUS_ADDRESS"] = bus.address
        import pyatspi
        from gi.repository import GLib
        self.pyatspi = pyatspi
        self.context = GLib.MainContext.default()
        # Listening makes the cache follow the program's changes, as a screen reader's does.
        self.events = []
        pyatspi.Registry.registerEventListener(self.events.append, "object:state-changed",
                                               "object:property-change")

    def pump(self, seconds=0.05):
        end = time.monotonic() + seconds
        while True:
            while self.context.iteration(False):
                pass
            if time.monotonic() >= end:
                return
            time.sleep(0.01)

    def until(self, predicate, timeout=5.0):
        """Takes in events until predicate() is truthy; returns its last value."""
        def look():
            self.pump()
            return predicate()
        return harness.wait_until(look, timeout, 0.02)

    def applications(self):
        self.pump()
        desktop = self.pyatspi.Registry.getDesktop(0)
        return [app for app in desktop if app is not None]

    def application(self, name, timeout=10.0):
        found = self.until(lambda: [a for a in self.applications() if a.name == name], timeout)
        return found[0] if found else None

    def descendants(self, node, role=None):
        found = []
        for child in node:
            if child is None:
                continue
            if role is None or child.getRoleName() == role:
                found.append(child)
            found += self.descendants(child, role)
        return found

    def buttons(self, window):
        """{label: node} of a window's push buttons."""
        return {b.name: b for b in self.descendants(window, "push button")}

    def sensitive(self, node):
        return node.getState().contains(self.pyatspi.STATE_SENSITIVE)

    def actions(self, node):
        try:
            action = node.queryAction()
        except NotImplementedError:
            return []
        return [action.getName(i) for i in range(action.nActions)]

    def press(self, node, before=None):
        """The button's Press action, as a screen reader's user presses it; before(), if given,
        just before the press itself (the look-ups ahead of it take a few round trips)."""
        action = node.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        if "Press" not in names:
            raise AssertionError("%r offers no Press action: %r" % (node.name, names))
        if before is not None:
            before()
        return action.doAction(names.index("Press"))


def drag(servers, source_window, to, steps=12):
    """Drags from the middle of `source_window` to the root position `to` with the mouse, as a
    user does: press, move in steps (the toolkit starts a drag once the pointer has moved a
    little, and the target follows the moves), pause, release."""
    x, y, w, h = servers.geometry(source_window)
    start = (x + w // 2, y + h // 2)
    servers.run(["xdotool", "mousemove", str(start[0]), str(start[1])])
    time.sleep(0.2)
    servers.run(["xdotool", "mousedown", "1"])
    time.sleep(0.1)
    for i in range(1, steps + 1):
        px = start[0] + (to[0] - start[0]) * i // steps
        py = start[1] + (to[1] - start[1]) * i // steps
        servers.run(["xdotool", "mousemove", str(px), str(py)])
        time.sleep(0.05)
    time.sleep(0.3)
    servers.run(["xdotool", "mouseup", "1"])
