"""Processes the tests start: each stopped by its PID, with a clean environment."""

import os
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
