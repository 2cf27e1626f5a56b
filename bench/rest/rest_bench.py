"""What a console that plays nothing costs the machine: its own wake-ups and the sound server's.

On fresh servers of the e2e harness (Xvfb, openbox, PulseAudio with its null sink, nothing else
playing: no witness, no recorder, as on a desktop where nothing sounds), each subject runs
unpowered and untouched: after a settling time, for a window (a minute by default), the bench
counts the context switches (voluntary and not, from /proc/PID/task/TID/status) of each of the
console's threads and of the server's, the CPU time each process used, and the sink's state at
the end. The subjects: no console at all (what the server does for nobody), and each --binary
given (the console as built, and another build to compare, say the one before it rested).

With --suspend the server also loads module-suspend-on-idle (a desktop's PulseAudio does, with
a 5 s timeout), so that an idle sink suspends: that stops the server's sink thread, and the
client library's own timing question every 1.5 s stops with it.
"""

import argparse
import os
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import harness  # noqa: E402

TOOLS = ("Xvfb", "openbox", "pulseaudio", "pactl")
TICKS = os.sysconf("SC_CLK_TCK")


def switches(pid):
    """{thread name/tid: context switches so far} of a process."""
    found = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                status = f.read()
        except OSError:
            continue
        found["%s/%s" % (name, tid)] = sum(int(line.split()[1]) for line in status.splitlines()
                                           if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
    return found


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def sink_state(servers):
    for line in servers.run(["pactl", "list", "short", "sinks"]).stdout.splitlines():
        fields = line.split("\t")
        if len(fields) >= 5 and fields[1] == "rec":
            return fields[4].strip()
    return "?"


def measure(binary, args):
    servers = harness.Servers(sound=True, idle_sink=True)
    try:
        if args.suspend:
            servers.run(["pactl", "load-module", "module-suspend-on-idle", "timeout=5"])
        server = next(p for p in servers.sound_procs if os.path.basename(p.args[0]) == "pulseaudio")
        proc = servers.launch(binary=binary) if binary else None
        time.sleep(args.settle)
        before = switches(proc.pid) if proc else {}
        server_before, cpu_before = sum(switches(server.pid).values()), cpu_seconds(server.pid)
        own_cpu = cpu_seconds(proc.pid) if proc else 0.0
        time.sleep(args.seconds)
        after = switches(proc.pid) if proc else {}
        result = {
            "threads": {name: after[name] - before.get(name, 0) for name in after},
            "server": sum(switches(server.pid).values()) - server_before,
            "server_cpu": cpu_seconds(server.pid) - cpu_before,
            "own_cpu": (cpu_seconds(proc.pid) - own_cpu) if proc else 0.0,
            "sink": sink_state(servers),
            "corked": [st.get("Corked") for st in servers.sink_inputs()],
        }
        if proc:
            harness.stop_process(proc)
        return result
    finally:
        servers.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", action="append", default=[], help="a console to measure (repeatable)")
    parser.add_argument("--seconds", type=float, default=60, help="the window (default %(default)s s)")
    parser.add_argument("--settle", type=float, default=10,
                        help="seconds after the start before the window (default %(default)s: past the "
                             "rest and, with --suspend, past the sink's suspend)")
    parser.add_argument("--suspend", action="store_true", help="load module-suspend-on-idle (timeout 5 s)")
    args = parser.parse_args()
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        raise SystemExit("missing: " + ", ".join(missing))
    subjects = [("no console", None)] + [(b, os.path.abspath(b)) for b in args.binary]
    rows = []
    for label, binary in subjects:
        result = measure(binary, args)
        rows.append((label, result))
        print("%s: %s" % (label, result))
        sys.stdout.flush()
    per = args.seconds
    print()
    print("Over %.0f s, %.0f s after the start%s:" % (per, args.settle, ", with module-suspend-on-idle" if args.suspend
                                                      else ""))
    print()
    print("| subject | console's threads: wake-ups/s (each) | console CPU | server wake-ups/s | server CPU "
          "| sink at the end | stream corked |")
    print("|---|---|---|---|---|---|---|")
    for label, r in rows:
        threads = ", ".join("%s %.1f" % (name.split("/")[0], n / per) for name, n in sorted(r["threads"].items())
                            if n) or ("none" if label != "no console" else "n/a")
        print("| %s | %s | %.2f %% | %.1f | %.2f %% | %s | %s |" % (
            label, threads, 100 * r["own_cpu"] / per, r["server"] / per, 100 * r["server_cpu"] / per, r["sink"],
            ", ".join(c or "?" for c in r["corked"]) or "no stream"))


if __name__ == "__main__":
    main()
