"""Times when a CPU of this machine stood still for everything on it.

A virtual machine's CPU can be taken away by its host for tens of milliseconds; no program
on it can keep a short sound queue filled then. One probe per CPU sleeps a millisecond at a
time at the highest real-time priority, so that nothing on the machine delays it; a wake-up
that comes late by more than STALL means that CPU was gone.  Our own witness tone shows a stall
only where it hits the sound server or the witness itself; the probes show the rest.

    python3 stalls.py CPU PATH    # the probe: "realtime 1|0", then one "start end" per stall
"""

import os
import subprocess
import sys
import time

STALL = 0.005  # seconds late that count as a stall (the console's queue holds about 19 ms)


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
            time.sleep(0.001)
            now = time.monotonic()
            if now - last > 0.001 + STALL:
                out.write("%.6f %.6f\n" % (last, now))
                out.flush()
            last = now


class StallWatch:
    """One probe per CPU this process may run on (so a test run under taskset watches the
    CPUs it and the program share), each stopped by its PID."""

    def __init__(self, folder, spawn):
        self.paths = []
        for cpu in sorted(os.sched_getaffinity(0)):
            path = os.path.join(folder, "stalls-cpu%d.txt" % cpu)
            spawn("stalls-cpu%d" % cpu, [sys.executable, os.path.abspath(__file__), str(cpu), path],
                  stdout=subprocess.DEVNULL)
            self.paths.append(path)

    def intervals(self):
        """[(start, end)] in time.monotonic() seconds, from every probe that had real time; a
        probe without it waits behind ordinary load and tells nothing (None then)."""
        found = []
        for path in self.paths:
            try:
                with open(path) as f:
                    lines = f.read().split("\n")[:-1]  # not a line still being written
            except FileNotFoundError:
                return None
            if not lines or lines[0] != "realtime 1":
                return None
            found += [tuple(float(v) for v in line.split()) for line in lines[1:]]
        return sorted(found)


if __name__ == "__main__":
    probe(int(sys.argv[1]), sys.argv[2])
