"""Times when a CPU of this machine stood still for everything on it.

A virtual machine's CPU can be taken away by its host for tens of milliseconds; no program
on it can keep a short sound queue filled then. One probe per CPU sleeps PERIOD at a
time at the highest real-time priority, so that nothing on the machine delays it; a wake-up
that comes late by more than STALL means that CPU was gone.  Our own witness tone shows a stall
where it hits the sound server or the witness itself; the probes, with trails of the CPUs
that the program's sound thread and the server's graph threads were on (ThreadTrail), show
where it hit the program, or the part of a cycle of PipeWire's graph that its stream waited on;
trails of the threads on a click's way to the program, where it held a click up.

    python3 stalls.py CPU PATH    # the probe: "realtime 1|0", then one "start end" per stall
"""

import bisect
import collections
import os
import subprocess
import sys
import threading
import time

STALL = 0.005  # seconds late that a probe notes down (the harness weighs only the long ones)
# How long a probe sleeps. Each wake-up of a real-time task is a timer interrupt, which costs a
# virtual machine dearly: at 1 ms on 16 CPUs the probes themselves made the sound server miss
# its deadlines. A stall shows as the time from the wake-up before it to the one after.
PERIOD = 0.005
# A thread without a CPU for this long (seconds; the probes' wake-ups this far apart) stood
# still for longer than a busy machine's ordinary hiccups, which every output's queue rides out.
MACHINE_STALL = 0.015

# The trails the harness keeps, each of the threads that one kind of stall holds up: its name
# (trail-<name>.txt in a run's folder), what a stall there means (as the judge says it), whether
# such a stall may cover a fault that falls on it (else it only delays a click's effect), and
# how long a thread must have been without a CPU for it to count.
Trail = collections.namedtuple("Trail", "name kind covers least")
TRAILS = (
    # The program's sound thread: its stall may break the sound itself.
    Trail("program", "the sound thread's CPU was gone", True, MACHINE_STALL),
    # The graph threads of PipeWire (pipewire's, pipewire-pulse's): the graph can leave one
    # stream out of a cycle that the witness's share made (PulseAudio has none).
    Trail("graph", "a CPU of the server's graph was gone", True, MACHINE_STALL),
    # The threads on a click's way: the test's own that sends it, the display server's and the
    # program's dialog thread. A click held up there arrives later by as long, whatever the
    # stall's length.
    Trail("click", "a CPU on the click's way was gone", False, 0.0),
)


def probe(cpu, path):
    os.sched_setaffinity(0, {cpu})
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(os.sched_get_priority_max(os.SCHED_FIFO)))
        realtime = 1
    except PermissionError:
        realtime = 0
    with open(path, "w") as out:
        out.write("realtime %d\n" % realtime)
        out.flush()
        last = time.monotonic()
        while True:
            time.sleep(PERIOD)
            now = time.monotonic()
            if now - last > PERIOD + STALL:
                out.write("%.6f %.6f\n" % (last, now))
                out.flush()
            last = now


def read_spans(path):
    """[(start, end)] of a probe's file: "realtime 1|0", then one "start end" per line (these
    CPU probes' and loop_probe.c's). None where it is not there yet or the probe had no real
    time: then it waited behind ordinary load itself, and what it noted tells nothing."""
    try:
        with open(path) as f:
            lines = f.read().split("\n")[:-1]  # not a line still being written
    except FileNotFoundError:
        return None
    if not lines or lines[0] != "realtime 1":
        return None
    return [tuple(float(v) for v in line.split()) for line in lines[1:]]


class StallWatch:
    """One probe per CPU this process may run on (so a test run under taskset watches the
    CPUs it and the program share), each stopped by its PID."""

    def __init__(self, folder, spawn):
        self.paths = {}
        for cpu in sorted(os.sched_getaffinity(0)):
            path = os.path.join(folder, "stalls-cpu%d.txt" % cpu)
            spawn("stalls-cpu%d" % cpu, [sys.executable, os.path.abspath(__file__), str(cpu), path],
                  stdout=subprocess.DEVNULL)
            self.paths[cpu] = path

    def intervals(self):
        """[(start, end, cpu)] in time.monotonic() seconds, from every probe that had real
        time; a probe without it waits behind ordinary load and tells nothing (None then)."""
        found = []
        for cpu, path in self.paths.items():
            spans = read_spans(path)
            if spans is None:
                return None
            found += [span + (cpu,) for span in spans]
        return sorted(found)


def _thread_stats(pids):
    """/proc stat paths of every thread of the processes `pids` (None: of every process),
    with each thread's command name."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")) if pids is None else map(str, pids):
        try:
            tasks = os.listdir("/proc/%s/task" % pid)
        except OSError:
            continue
        for tid in tasks:
            try:
                with open("/proc/%s/task/%s/comm" % (pid, tid)) as f:
                    found.append(("/proc/%s/task/%s/stat" % (pid, tid), f.read().strip()))
            except OSError:
                pass
    return found


def _stat_fields(path):
    """The fields of a thread's stat after its command's closing parenthesis (the 3rd on)."""
    with open(path) as f:
        return f.read().rsplit(")", 1)[1].split()


def program_sound_threads():
    """The program's threads that feed its stream: the console's own output renders on
    "quorvel-sound" (its PulseAudio main loop), SDL's on "SDLAudio..." (whichever driver).
    Any process's, so a program started through a wrapper or in a chroot is found all the same."""
    return [path for path, name in _thread_stats(None) if name.startswith(("quorvel-sound", "SDLAudio"))]


def program_dialog_threads(sound_threads):
    """The main thread of each process of the program's `sound_threads` (their stat paths, as
    program_sound_threads() finds them): the console's dialog, which takes its clicks and keys."""
    pids = sorted({path.split("/")[2] for path in sound_threads})
    return ["/proc/%s/task/%s/stat" % (pid, pid) for pid in pids]


def threads_of(pids):
    """Every thread of the processes `pids`."""
    return [path for path, _ in _thread_stats(pids)]


def realtime_threads(pids):
    """The real-time threads of the processes `pids`: a sound server's that run its graph."""
    found = []
    for path, _ in _thread_stats(pids):
        try:
            if int(_stat_fields(path)[38]) in (os.SCHED_FIFO, os.SCHED_RR):  # the 41st: policy
                found.append(path)
        except (OSError, IndexError, ValueError):
            pass
    return found


def was_on(seen, cpu, start, end):
    """Whether a thread seen so ([(time, cpu)]) was on `cpu` when it was last seen just before
    `start`, or between `start` and `end` (a stalled CPU holds its thread until it comes back)."""
    i = bisect.bisect_left(seen, (start,))
    if i > 0 and seen[i - 1][1] == cpu and seen[i - 1][0] > start - 0.05:
        return True
    return any(c == cpu for t, c in seen[i:] if t <= end)


def without_cpu(seen, stalls, least):
    """[(start, end)]: where a thread of `seen` ({thread: [(time, cpu)]}) had no CPU for `least`
    seconds or more, by the `stalls` [(start, end, cpu)] of the CPUs it was on. One thread's
    stalls that overlap count as one: the kernel may move a thread from a CPU that stands
    still to another that stands still too, and then it had none over both."""
    spans = []
    for trail in seen.values():
        joined = []
        for a, b in sorted((a, b) for a, b, cpu in stalls if was_on(trail, cpu, a, b)):
            if joined and a <= joined[-1][1]:
                joined[-1] = (joined[-1][0], max(joined[-1][1], b))
            else:
                joined.append((a, b))
        spans += [(a, b) for a, b in joined if b - a >= least]
    return sorted(spans)


class ThreadTrail:
    """The CPUs that some threads were last seen on, every 10 ms; find() names them (their
    /proc stat paths), looked up again twice a second since threads come and go.

    A CPU taken away stalls only what runs on it: the witness shows it where it hit the sound
    server as a whole, a trail of the program's sound threads where it hit the program, and
    one of the server's graph threads where it hit what one stream's share of a cycle waits on."""

    def __init__(self, trail, find):
        self.trail = trail  # its Trail
        self.find = find
        self.seen = {}  # per thread: [(time.monotonic(), cpu)]
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        threads, look_again = [], 0.0
        while not self.done.is_set():
            now = time.monotonic()
            if now >= look_again:
                threads, look_again = self.find(), now + 0.5
            for path in threads:
                try:
                    cpu = int(_stat_fields(path)[36])  # the 39th: the CPU it last ran on
                    self.seen.setdefault(path, []).append((now, cpu))
                except (OSError, IndexError, ValueError):
                    pass
            self.done.wait(0.01)

    def without_cpu(self, stalls):
        """Where one of the threads had no CPU for its Trail's `least` or more (without_cpu())."""
        return without_cpu(dict(self.seen), stalls, self.trail.least)

    def stop(self, path=None):
        """Stops following; with `path`, writes what was seen there (per thread, one line of
        its stat path, then one "time cpu" per sighting), for a kept run to be read again."""
        self.done.set()
        self.thread.join(5)
        if path is not None:
            with open(path, "w") as f:
                for thread, seen in self.seen.items():
                    f.write("%s\n" % thread)
                    f.writelines("%.6f %d\n" % point for point in seen)


if __name__ == "__main__":
    probe(int(sys.argv[1]), sys.argv[2])
