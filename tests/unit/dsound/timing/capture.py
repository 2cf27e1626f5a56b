"""Records what a real sound server tells the console's stream, for the replays of
rewrite_start_test.cpp: every timing answer the stream sees and every request of a server
with cycles, from the console's own trace (QUORVEL_TRACE_FD), one file per scenario.

    python3 capture.py --binary build/app/quorvel [--out DIR] [SCENARIO ...]

Each scenario runs the real console on the end-to-end harness's private servers (Xvfb, a
window manager, PulseAudio or PipeWire with a null sink). The files are small text files:

    # what the run was
    rate 48000
    cycles 0|1
    open <us>                           a connection of the stream begins
    answer <us> <stamp> <read> <write> <sink_us> <transport_us> <corrupt> <playing> <own>
    request <us> <frames>
    mark <us> <name>                    what the scenario did then

Times are microseconds from the file's first line, on the monotonic clock; an answer's stamp
is when it was current, on the same clock; read and write are frames of the stream; own is 1
for an answer to the stream's own question.
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "e2e"))

import harness  # noqa: E402
from console import Console  # noqa: E402


class Run:
    def __init__(self, servers, folder, name):
        self.servers = servers
        self.trace_path = os.path.join(folder, name + ".trace")
        self.marks = []

    def start(self):
        fd = os.open(self.trace_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            self.proc = self.servers.launch(env={"QUORVEL_TRACE_FD": str(fd)}, pass_fds=(fd,))
        finally:
            os.close(fd)
        self.console = Console(self.servers, self.proc)

    def mark(self, name):
        self.marks.append((time.monotonic_ns(), name))

    def click(self, caption):
        self.mark(caption)
        self.console.click(caption)

    def stop(self):
        self.console.click("Exit")
        self.proc.wait(5)

    def write(self, path, what, cycles):
        events = []
        with open(self.trace_path) as f:
            for line in f:
                parts = line.split()
                if len(parts) < 2 or not parts[1].isdigit():
                    continue
                ns, fields = int(parts[1]), dict(p.split("=", 1) for p in parts[2:] if "=" in p)
                if parts[0] == "connect":
                    events.append((ns, "open", []))
                elif parts[0] == "timing":
                    events.append((ns, "answer", [int(fields["stamp_us"]) * 1000, fields["read"], fields["write"],
                                                  fields["sink_us"], fields["transport_us"], fields["corrupt"],
                                                  fields["playing"], fields.get("own", "0")]))
                elif parts[0] == "request":
                    events.append((ns, "request", [fields["frames"]]))
        events += [(ns, "mark", [name.replace(" ", "_")]) for ns, name in self.marks]
        events.sort(key=lambda e: e[0])
        if not any(kind == "open" for _, kind, _ in events):
            raise AssertionError("the trace holds no connection of the output: %s" % self.trace_path)
        first = events[0][0]
        with open(path, "w") as out:
            out.write("# %s\nrate 48000\ncycles %d\n" % (what, cycles))
            for ns, kind, values in events:
                fields = [str((v - first) // 1000) if i == 0 and kind == "answer" else str(v)
                          for i, v in enumerate(values)]
                out.write(" ".join([kind, str((ns - first) // 1000)] + fields) + "\n")


def idle_start(run):
    """The console alone on an idle null sink (it rendered ahead in blocks of up to 2 s), Power
    Up, and the first low-latency client joins 3 s later."""
    run.start()
    run.click("Power Up")
    time.sleep(3.0)
    run.mark("clients join")
    run.servers.join_clients()
    time.sleep(2.0)


def beside_client(run):
    """The witness (10 ms) and the recorder play on the sink before the console starts."""
    run.start()
    run.click("Power Up")
    time.sleep(3.0)


def moved_and_back(run, norewinds=True, holder_ms=1000, holder=True):
    """Powered, its stream moved to a second null sink that refuses rewinds (it holds 50 ms at
    most) and plays one client already, and 3 s later back."""
    s = run.servers
    module = s.add_sink("second", norewinds=norewinds)
    holder = s.hold("second", holder_ms) if holder else None
    time.sleep(2.0)
    run.start()
    run.click("Power Up")
    time.sleep(1.5)
    index = s.stream_index(run.proc.pid)
    run.mark("moved")
    s.move_stream(index, "second")
    time.sleep(3.0)
    run.mark("back")
    s.move_stream(index, "rec")
    time.sleep(3.0)
    if holder is not None:
        harness.stop_process(holder)
    s.remove_sink(module)


def moved_to_idle_and_back(run):
    """Powered, its stream moved to a second null sink that refuses rewinds and plays nothing,
    and 3 s later back."""
    moved_and_back(run, holder=False)


def moved_far_ahead_and_back(run):
    """Powered, its stream moved to a second null sink that renders 2 s ahead for the client
    already there (it asks for no latency), and 3 s later back."""
    moved_and_back(run, norewinds=False, holder_ms=None)


def restarted(run):
    """Powered when the server restarts; back, its sink has the witness and recorder again."""
    run.start()
    run.click("Power Up")
    time.sleep(1.5)
    run.mark("server stops")
    run.servers.stop_sound()
    time.sleep(0.5)
    run.mark("server starts")
    run.servers.start_sound()
    time.sleep(3.0)


def loaded(run):
    """Powered, beside the witness and the recorder, while stress-ng loads every core."""
    stress = run.servers.spawn("stress", ["stress-ng", "--cpu", str(os.cpu_count() or 1), "--timeout", "30s",
                                          "--quiet"])
    try:
        time.sleep(1.0)
        run.start()
        run.click("Power Up")
        time.sleep(4.0)
    finally:
        harness.stop_process(stress)


def powered(run):
    """Powered, alone with the witness and the recorder on the sink."""
    run.start()
    run.click("Power Up")
    time.sleep(4.0)


SCENARIOS = {
    "pulse-idle-start": (idle_start, {"idle_sink": True}, 0),
    "pulse-beside-client": (beside_client, {}, 0),
    "pulse-moved-norewinds-and-back": (moved_and_back, {}, 0),
    "pulse-moved-far-ahead-and-back": (moved_far_ahead_and_back, {}, 0),
    "pulse-moved-to-idle-and-back": (moved_to_idle_and_back, {}, 0),
    "pulse-restarted": (restarted, {}, 0),
    "pulse-loaded": (loaded, {}, 0),
    "pipewire-256": (powered, {"server": "pipewire", "min_quantum": 256}, 1),
    "pipewire-1024": (powered, {"server": "pipewire", "min_quantum": 1024}, 1),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--out", default=HERE)
    parser.add_argument("scenarios", nargs="*", default=sorted(SCENARIOS))
    args = parser.parse_args()
    harness.BINARY = os.path.abspath(args.binary)
    for name in args.scenarios:
        scenario, options, cycles = SCENARIOS[name]
        servers = harness.Servers(sound=True, **options)
        try:
            run = Run(servers, servers.dir, name)
            scenario(run)
            run.stop()
            what = "%s: %s" % (name, " ".join(scenario.__doc__.split()))
            run.write(os.path.join(args.out, name + ".txt"), what, cycles)
            print("%s: %s" % (name, os.path.join(args.out, name + ".txt")))
        finally:
            servers.stop()


if __name__ == "__main__":
    main()
