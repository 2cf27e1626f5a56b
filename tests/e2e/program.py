"""The program under test, started as a desktop would start it: its own empty HOME, no XDG
base dirs, the test's servers, and the real-time rights of a desktop user or of root.
QUORVEL_E2E_FREEZE=after:ms stops it from outside for ms milliseconds, `after` seconds from
its start (to show that a console standing still fails the scenarios)."""

import ctypes
import os
import resource
import signal
import sys
import threading
import time

PR_CAPBSET_DROP = 24
CAP_SYS_NICE = 23


def _drop_realtime_right(libc):
    """In a child before it runs the program: what follows may not set real-time scheduling
    itself (the exec drops CAP_SYS_NICE, and RLIMIT_RTPRIO is 0), as a desktop user. The C
    library comes loaded from the parent: a child of a threaded process must not load it."""
    if libc.prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0) != 0 and os.geteuid() == 0:
        raise OSError(ctypes.get_errno(), "cannot drop CAP_SYS_NICE")
    resource.setrlimit(resource.RLIMIT_RTPRIO, (0, 0))


class ProgramLauncher:
    """A part of harness.Servers: it uses its env, program_home, spawn and sdl_driver."""

    def program_env(self, wayland=False):
        """The program's environment: our servers, its own empty HOME, no XDG base dirs.
        With wayland, Qt's wayland platform on start_weston's compositor, and no X display."""
        env = dict(self.env)
        env["HOME"] = self.program_home
        for key in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME",
                    "PULSE_STATE_PATH"):
            env.pop(key, None)
        env["QT_QPA_PLATFORM"] = "xcb"
        if wayland:
            env.pop("DISPLAY", None)
            env.pop("XAUTHORITY", None)
            env["QT_QPA_PLATFORM"] = "wayland"
            env["WAYLAND_DISPLAY"] = self.wayland_display
        if self.sdl_driver:
            env["SDL_AUDIODRIVER"] = self.sdl_driver
        return env

    def launch(self, binary=None, cwd=None, env=None, wayland=False, realtime_right=True,
               realtime_budget=None, pass_fds=()):
        """Starts the program (in its HOME unless cwd is given); env adds to program_env().
        Without realtime_right it may not set real-time scheduling itself (no CAP_SYS_NICE, no
        RLIMIT_RTPRIO), as a desktop user; realtime_budget=(soft, hard) sets its RLIMIT_RTTIME
        in microseconds, as SDL does for rtkit."""
        program_env = self.program_env(wayland)
        program_env.update(env or {})
        libc = ctypes.CDLL(None, use_errno=True)

        def rights():
            if not realtime_right:
                _drop_realtime_right(libc)
            if realtime_budget is not None:
                resource.setrlimit(resource.RLIMIT_RTTIME, realtime_budget)

        proc = self.spawn("program", [binary or _binary()], env=program_env, cwd=cwd or self.program_home,
                          preexec_fn=rights if not realtime_right or realtime_budget else None,
                          pass_fds=pass_fds)
        freeze = os.environ.get("QUORVEL_E2E_FREEZE")
        if freeze:
            _freeze_later(proc, *(float(v) for v in freeze.split(":")))
        return proc

    def threads(self, proc):
        """{name: (policy, priority)} of the process's threads (the last of each name)."""
        found = {}
        for tid in os.listdir("/proc/%d/task" % proc.pid):
            try:
                with open("/proc/%d/task/%s/stat" % (proc.pid, tid)) as f:
                    stat = f.read()
            except OSError:
                continue
            fields = stat[stat.rindex(")") + 2:].split()
            found[stat[stat.index("(") + 1:stat.rindex(")")]] = (int(fields[38]), int(fields[37]))
        return found

    def realtime_budget(self, proc):
        """The process's RLIMIT_RTTIME as /proc tells it: (soft, hard), each a number of
        microseconds or "unlimited"."""
        with open("/proc/%d/limits" % proc.pid) as f:
            for line in f:
                if line.startswith("Max realtime timeout"):
                    soft, hard = line.split()[3:5]
                    return tuple(v if v == "unlimited" else int(v) for v in (soft, hard))
        return None

    def home_contents(self):
        """Every path under the program's HOME (empty while it stores nothing)."""
        found = []
        for top, dirs, files in os.walk(self.program_home):
            found += [os.path.relpath(os.path.join(top, n), self.program_home) for n in dirs + files]
        return sorted(found)


def _freeze_later(proc, after, ms):
    """A fault planted from outside, to show that the tests catch it: the program stands still
    (SIGSTOP) for `ms` milliseconds, `after` seconds from its start (QUORVEL_E2E_FREEZE=after:ms)."""
    def freeze():
        time.sleep(after)
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGSTOP)
            time.sleep(ms / 1000.0)
            os.kill(proc.pid, signal.SIGCONT)
            sys.stderr.write("froze the program for %.0f ms, %.1f s after its start\n" % (ms, after))
    threading.Thread(target=freeze, daemon=True).start()


def _binary():
    import harness  # set by its main() from --binary
    return harness.BINARY
