"""Processes the tests start: each stopped by its PID, with a clean environment."""

import os
import shutil
import subprocess
import time


def wait_until(predicate, timeout, interval=0.05):
    """Polls until predicate() is truthy; returns its last value (falsy on timeout)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def stop_process(proc, grace=3.0):
    """Ends one process we started, by its PID: SIGTERM, then SIGKILL after the grace time."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(5)


def _proc_text(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return "?"


def thread_states(pid):
    """One line for each thread of a running process: its id, name, the kernel function it
    waits in and its system call (the first number; 7 or 271 is poll, 202 a futex), as
    /proc tells them; [] where it has ended."""
    try:
        tasks = sorted(os.listdir("/proc/%d/task" % pid), key=int)
    except OSError:
        return []
    return ["%s %s" % (task, " | ".join(_proc_text("/proc/%d/task/%s/%s" % (pid, task, name))
                                        for name in ("comm", "wchan", "syscall"))) for task in tasks]


def backtraces(pid, path):
    """Writes the stack of each thread of a running process to `path` (gdb, attached for a
    moment), to tell where a program that hangs waits; says what it did, for a failure's text."""
    if shutil.which("gdb") is None:
        return "no gdb here for its threads' stacks"
    try:
        with open(path, "w") as out:
            subprocess.run(["gdb", "-batch", "-nx", "-p", str(pid), "-ex", "thread apply all bt"],
                           stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as error:
        return "gdb gave no stacks (%s)" % error
    return "its threads' stacks in %s" % path


def clean_env():
    """The caller's environment without anything that could point a client at another server."""
    env = {}
    for key, value in os.environ.items():
        if key.startswith(("PULSE_", "PIPEWIRE_", "SDL_", "QT_", "ALSA_", "JACK_", "XDG_", "DBUS_")):
            continue
        if key in ("DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "AUDIODEV", "HOME", "LANG", "LANGUAGE"):
            continue
        if key.startswith("LC_"):
            continue
        env[key] = value
    env["LC_ALL"] = "C.UTF-8"
    return env
