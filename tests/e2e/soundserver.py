"""The sound side of the servers: a PulseAudio daemon or PipeWire (its own session bus,
pipewire, wireplumber and pipewire-pulse) with a null sink whose monitor is recorded, the
witness tone beside the program's stream, more sinks, and the server's view of its streams;
and where the machine, not the program, stood still (the probes of stalls.py, placed on the
recording), and where the server's main loop was slow to answer (loop_probe.c)."""

import os
import re
import shutil
import struct
import subprocess
import threading
import time

from procs import stop_process, thread_states, wait_until
from stalls import read_spans

# The probe of the server's main loop (loop_probe.c, built beside the tests); without it, no
# late answer of that loop excuses anything.
LOOP_PROBE = os.environ.get("QUORVEL_E2E_LOOP_PROBE", "")
# The clients of ours that have streams on the server, left out of the program's.
OWN_CLIENTS = ("e2e-witness", "e2e-loop-probe", "e2e-holder")
RATE = 48000  # the null sink's rate; the recording's clock counts frames of it
CHANNELS = 3  # left, right, and the witness
WITNESS = 2
# The witness's channel. PipeWire mixes nothing into an aux channel and upmixes the program's
# stereo into the centre, side, rear and LFE ones, so there it takes a channel it leaves alone.
WITNESS_POSITION = {"pulseaudio": "aux0", "pipewire": "top-center"}
# The witness's queue: short, so that a stall of the server's threads that carry the streams
# shows in it as it does in the program's. On PipeWire the graph runs at the shortest cycle any
# stream asks for, rounded down to a power of two: at 40 ms the witness asks pipewire-pulse for
# 480 frames, a 256-frame pace. Where the server sets no shortest cycle of its own, that would
# make the graph run faster than the program asks on SDL's own driver (1024 frames), so there
# the witness asks for 100 ms (1440 frames); that program does not play through pipewire-pulse,
# and a stall of the whole graph shows in the witness whatever it queues.
WITNESS_LATENCY_MS = {"pulseaudio": 10, "pipewire": 40}
WITNESS_LATENCY_MS_FREE_GRAPH = 100
SOUND_TOOLS = ("pulseaudio", "parecord", "pacat")
PIPEWIRE_TOOLS = ("dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse", "pw-metadata", "pactl", "parecord",
                  "pacat")
SERVERS = ("pulseaudio", "pipewire")


def sound_tools(server="pulseaudio"):
    """The tools a sound server of this kind needs."""
    return PIPEWIRE_TOOLS if server == "pipewire" else SOUND_TOOLS


def _feed_witness(pipe):
    """Writes the witness tone (997 whole cycles a second, so it loops seamlessly) until the
    stream goes away; the pipe's back-pressure paces it."""
    import math
    second = struct.pack("<%df" % RATE, *(0.25 * math.sin(2 * math.pi * 997 * i / RATE) for i in range(RATE)))
    try:
        while True:
            pipe.write(second)
    except (BrokenPipeError, OSError, ValueError):
        pass


class SoundServer:
    """A part of harness.Servers: it uses its dir, env, runtime, spawn and run."""

    def _sound_spawn(self, name, argv, **kw):
        proc = self.spawn(name, argv, **kw)
        self.sound_procs.append(proc)
        return proc

    def _pulse_ready(self):
        if shutil.which("pactl"):
            try:
                info = self.run(["pactl", "info"], check=False, timeout=5)
            except subprocess.TimeoutExpired:
                self.pulse_answer = "pactl info took the connection and did not answer in 5 s"
                return False
            self.pulse_answer = "pactl info: exit %d, %s" % (info.returncode, info.stderr.strip()[-200:])
            return info.returncode == 0
        return os.path.exists(self.pulse_socket)

    def _held_up(self, what):
        """The server stopped answering while it was being set up. pipewire-pulse waits on the
        session bus at its start (it asks for its name there) and answers no client meanwhile:
        where the bus does not answer either, the machine held it up, not the program, and the
        run is void. Else an error, and server-held-up.txt says what each of the server's
        threads was waiting in."""
        import analysis
        try:
            bus = self.run(["dbus-send", "--session", "--print-reply", "--reply-timeout=3000",
                            "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"],
                           check=False, timeout=10).returncode == 0
        except subprocess.TimeoutExpired:
            bus = False
        answer = getattr(self, "pulse_answer", "no pactl")
        path = os.path.join(self.dir, "server-held-up.txt")
        with open(path, "w") as out:
            socket = "is there" if os.path.exists(self.pulse_socket) else "is missing"
            out.write("%s; its socket %s\n" % (answer, socket))
            for proc in self.sound_procs:
                out.write("%s (%d)%s\n" % (" ".join(proc.args), proc.pid, "" if proc.poll() is None else " ended"))
                out.writelines("  %s\n" % line for line in thread_states(proc.pid))
            # What else runs, the services the session bus started (a desktop portal, say) among it.
            if shutil.which("ps"):
                out.write(subprocess.run(["ps", "-eo", "pid,ppid,stat,etime,wchan:32,args"], capture_output=True,
                                         text=True).stdout)
        if not bus:
            raise analysis.Void("%s, and neither did the session bus it waits on" % what)
        # A run in CI keeps no folder: the threads of the server started last (the one that
        # did not answer) go into the message too.
        server = self.sound_procs[-1]
        raise AssertionError("%s (%s); where %s's threads waited:\n%s\nmore in %s"
                             % (what, answer, server.args[0], "\n".join(thread_states(server.pid)), path))

    def _start_pulse(self):
        config = os.path.join(self.dir, "pulse.pa")
        # The socket lives in a 0700 directory, so anonymous access reaches only ourselves.
        with open(config, "w") as f:
            f.write("load-module module-native-protocol-unix auth-anonymous=1 socket=%s\n" % self.pulse_socket)
            # Front left and right for the program; the third channel for our own witness stream.
            f.write("load-module module-null-sink sink_name=rec format=float32le rate=%d channels=3 "
                    "channel_map=%s%s\n" % (RATE, self.channel_map(), " norewinds=1" if self.norewinds else ""))
            f.write("set-default-sink rec\n")
            f.write("set-default-source rec.monitor\n")
        self.env["PULSE_STATE_PATH"] = os.path.join(self.home, "pulse-state")
        self._sound_spawn("pulseaudio", ["pulseaudio", "-n", "--daemonize=no", "--system=no",
                                         "--high-priority=yes", "--realtime=yes",
                                         "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no",
                                         "--log-target=stderr", "-F", config])
        if not wait_until(self._pulse_ready, 15, 0.1):
            raise AssertionError("pulseaudio did not start")

    def _start_bus(self, with_sound=True):
        """The session bus, in our runtime dir (its address in DBUS_SESSION_BUS_ADDRESS); one
        that goes with the sound server stops and starts again with it."""
        bus = os.path.join(self.runtime, "bus")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus
        config = ["--session"] if self.portal else ["--config-file=" + self._bus_config_without_portal(bus)]
        self.bus_proc = (self._sound_spawn if with_sound else self.spawn)("dbus", ["dbus-daemon"] + config + [
            "--nofork", "--nopidfile", "--address=unix:path=" + bus])
        if not wait_until(lambda: os.path.exists(bus), 10, 0.05):
            raise AssertionError("dbus-daemon did not start")

    def _pipewire_sink_config(self):
        """The null sink in pipewire's own configuration: it is there from the server's start,
        as a device is on a desktop, before any client can make a stream."""
        config = os.path.join(self.env["XDG_CONFIG_HOME"], "pipewire", "pipewire.conf.d")
        os.makedirs(config, exist_ok=True)
        positions = {"front-left": "FL", "front-right": "FR", "top-center": "TC"}
        with open(os.path.join(config, "e2e-rec.conf"), "w") as f:
            f.write("context.objects = [ { factory = adapter args = {\n"
                    "    factory.name = support.null-audio-sink node.name = rec node.description = rec\n"
                    "    media.class = Audio/Sink audio.format = F32 audio.rate = %d audio.channels = %d\n"
                    "    audio.position = [ %s ] monitor.channel-volumes = true } } ]\n"
                    % (RATE, CHANNELS, " ".join(positions[p] for p in self.channel_map().split(","))))

    def _start_pipewire(self):
        """A session bus, pipewire with the null sink, wireplumber (unless left out, and the
        sink with it) and pipewire-pulse, all in our runtime dir."""
        if self.bus_proc is None or self.bus_proc.poll() is not None:
            self._start_bus()  # unless stop_sound(keep_bus=True) left it running
        self.env["PIPEWIRE_RUNTIME_DIR"] = self.runtime
        if self.session_manager:
            self._pipewire_sink_config()
        self._sound_spawn("pipewire", ["pipewire"])
        if not wait_until(lambda: os.path.exists(os.path.join(self.runtime, "pipewire-0")), 10, 0.05):
            raise AssertionError("pipewire did not start")
        if self.session_manager:
            self._sound_spawn("wireplumber", ["wireplumber"])
            self._graph_ready()
        self._sound_spawn("pipewire-pulse", ["pipewire-pulse"])
        if not wait_until(self._pulse_ready, 15, 0.1):
            self._held_up("pipewire-pulse did not answer")
        if not self.session_manager:
            return  # nothing would link a stream to the sink: no recording either
        try:
            if not wait_until(lambda: self.run(["pactl", "get-default-sink"], check=False).stdout.strip() == "rec",
                              10, 0.05):
                raise AssertionError("pipewire-pulse does not have the null sink for its default")
        except subprocess.TimeoutExpired as e:
            self.pulse_answer = "%s took the connection and did not answer in %g s" % (" ".join(e.cmd), e.timeout)
            self._held_up("pipewire-pulse did not say its default sink")

    def _graph_ready(self):
        """Waits until wireplumber has taken the null sink up (it then makes it the default),
        and makes it the one the user chose, before pipewire-pulse takes a client: the program
        comes back the moment it answers. Where pipewire-pulse came up beside a wireplumber
        still taking the sink up, a stream made at once now and then held wireplumber's policy
        up ("pending linkable(s) not activated") and pipewire-pulse's answers with it, the
        program's stream never ready, for 20 s and more."""
        def sink_taken_up():
            out = self.run(["pw-metadata", "-n", "default"], check=False, timeout=5).stdout
            return "'default.audio.sink' value:'{\"name\":\"rec\"}'" in out
        if not wait_until(sink_taken_up, 10, 0.05):
            raise AssertionError("wireplumber did not make the null sink the default")
        self.run(["pw-metadata", "-n", "default", "0", "default.configured.audio.sink", '{"name":"rec"}',
                  "Spa:String:JSON"])
        if self.min_quantum:
            # A server that refuses shorter cycles than this, as a user's configuration may.
            self.run(["pw-metadata", "-n", "settings", "0", "clock.min-quantum", str(self.min_quantum)])

    def _bus_config_without_portal(self, bus):
        """A session bus's configuration, at the socket `bus`, that starts every installed
        service but the desktop portal's."""
        services = os.path.join(self.dir, "bus-services")
        if not os.path.isdir(services):
            os.makedirs(services)
            system = "/usr/share/dbus-1/services"
            for name in sorted(os.listdir(system)) if os.path.isdir(system) else []:
                if not name.startswith(("org.freedesktop.portal.", "org.freedesktop.impl.portal.")):
                    os.symlink(os.path.join(system, name), os.path.join(services, name))
        path = os.path.join(self.dir, "bus.conf")
        with open(path, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    "<busconfig><type>session</type><keep_umask/><listen>unix:path=%s</listen>"
                    "<auth>EXTERNAL</auth><servicedir>%s</servicedir>"
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                    '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n' % (bus, services))
        return path

    def start_sound(self, clients=True):
        """Starts the sound server, its witness and the recording (again after stop_sound:
        at the same address, with a new recording and its own clock). Without clients, only
        the server: its sink idle, as a desktop's is before anything plays, until
        join_clients()."""
        pulse_dir = os.path.join(self.runtime, "pulse")
        os.makedirs(pulse_dir, mode=0o700)
        self.pulse_socket = os.path.join(pulse_dir, "native")
        self.env["PULSE_RUNTIME_PATH"] = pulse_dir
        self.env["PULSE_SERVER"] = "unix:" + self.pulse_socket
        if self.server == "pipewire":
            self._start_pipewire()
            if not self.session_manager:
                return
        else:
            if self.session_bus and "DBUS_SESSION_BUS_ADDRESS" not in self.env:
                self._start_bus(with_sound=False)  # it outlives a restart of PulseAudio
            self._start_pulse()
        if clients:
            self.join_clients()

    def join_clients(self):
        """The harness's own clients on the server: the witness, the loop probe and the
        recording."""
        # The witness: a low-latency stream of a tone on its own channel that never holds one
        # value for two samples. It keeps the sink rendering (so the recording's clock runs),
        # and a gap in it shows a stall of the whole machine rather than of the program.
        self._start_witness()
        self.loop_probe_path = None
        if LOOP_PROBE and os.access(LOOP_PROBE, os.X_OK):
            self.loop_probe_path = os.path.join(self.dir, "loop-probe-%d.txt" % len(self.procs))
            self._sound_spawn("loop-probe", [LOOP_PROBE, self.loop_probe_path], stdout=subprocess.DEVNULL)
        # PipeWire's monitor loses samples to a recorder at 10-20 ms; at 50 ms it is clean.
        self.recorder = Recorder(self, os.path.join(self.dir, "rec-%d.raw" % len(self.procs)),
                                 latency_ms=50 if self.server == "pipewire" else 20)
        if not wait_until(lambda: self.recorder.now() > 0.05, 10):
            raise AssertionError("the recording does not run")

    def _start_witness(self):
        self.witness = self._sound_spawn("witness", ["pacat", "--playback", "--raw", "--format=float32le",
                                                     "--rate=%d" % RATE, "--channels=1",
                                                     "--channel-map=" + WITNESS_POSITION[self.server],
                                                     "--latency-msec=%d" % self._witness_latency_ms(),
                                                     "--client-name=e2e-witness"], stdin=subprocess.PIPE)
        threading.Thread(target=_feed_witness, args=(self.witness.stdin,), daemon=True).start()

    def _witness_latency_ms(self):
        if self.server == "pipewire" and not self.min_quantum:
            return WITNESS_LATENCY_MS_FREE_GRAPH
        return WITNESS_LATENCY_MS[self.server]

    def stop_sound(self, keep_bus=False):
        """The sound server goes away, as when it crashes or is restarted. With keep_bus, the
        session bus that PipeWire's processes run on stays, as when only they are restarted."""
        if self.recorder is not None:
            self.recorder.stop()
        kept = self.bus_proc if keep_bus else None
        for proc in reversed(self.sound_procs):
            if proc is not kept:
                stop_process(proc)
        self.sound_procs = [kept] if kept is not None and kept in self.sound_procs else []
        shutil.rmtree(os.path.join(self.runtime, "pulse"), ignore_errors=True)
        for name in ("pipewire-0", "pipewire-0.lock") + (() if self.sound_procs else ("bus",)):
            if os.path.exists(os.path.join(self.runtime, name)):
                os.remove(os.path.join(self.runtime, name))

    # --- more sinks ----------------------------------------------------------------------
    def add_sink(self, name, norewinds=False):
        """Another null sink like `rec` (the same channels), not the default; its module's index.
        With norewinds (PulseAudio), it refuses to rewind what it has rendered."""
        load = self.run(["pactl", "load-module", "module-null-sink", "sink_name=" + name, "format=float32le",
                         "rate=%d" % RATE, "channels=3", "channel_map=" + self.channel_map()]
                        + (["norewinds=1"] if norewinds else []), check=False)
        if load.returncode != 0:
            raise AssertionError("no null sink %s: %s" % (name, load.stderr))
        if not wait_until(lambda: name in self.sinks().values(), 10, 0.05):
            raise AssertionError("the null sink %s did not appear" % name)
        return load.stdout.strip()

    def hold(self, sink, latency_ms):
        """A client of ours that plays silence on `sink` and asks for `latency_ms` (None: for no
        latency at all), so that the sink renders ahead while it plays alone there, as a sink
        with a long latency does (Bluetooth, a tunnel): with None, a null sink renders 2 s ahead;
        one that refuses rewinds holds 50 ms at most. Stopped with the sound server, or by
        stop_process."""
        return self._sound_spawn("holder", ["pacat", "--playback", "--raw", "--format=float32le",
                                            "--rate=%d" % RATE, "--channels=1", "-d", sink,
                                            "--client-name=e2e-holder", "/dev/zero"]
                                 + (["--latency-msec=%d" % latency_ms] if latency_ms else []))

    def stream_index(self, pid):
        """The index (for move_stream) of the one playback stream of process `pid`."""
        streams = [i for i in self.sink_inputs() if i.get("application.process.id") == str(pid)]
        if len(streams) != 1:
            raise AssertionError("process %d's stream not found at the server: %r" % (pid, streams))
        return streams[0]["index"]

    def move_stream(self, index, sink):
        """Moves the playback stream `index` (sink_inputs()'s "index") to `sink`, as a desktop's
        mixer does when the user picks another output for a program."""
        self.run(["pactl", "move-sink-input", index, sink])

    def remove_sink(self, module):
        """Unloads a sink that add_sink made, as when a device is unplugged."""
        self.run(["pactl", "unload-module", module])

    def sinks(self):
        """{index: name} of the server's sinks."""
        out = self.run(["pactl", "list", "short", "sinks"], check=False).stdout
        return {int(line.split("\t")[0]): line.split("\t")[1] for line in out.splitlines() if "\t" in line}

    def set_default_sink(self, name):
        """Makes the sink the default, as the desktop's sound settings do: on PipeWire through
        its session manager (wpctl), on PulseAudio through pactl."""
        if self.server == "pipewire":
            node = self._node_id(name)
            if node is None:
                raise AssertionError("no PipeWire node %s" % name)
            self.run(["wpctl", "set-default", str(node)])
        else:
            self.run(["pactl", "set-default-sink", name])
        if not wait_until(lambda: self.run(["pactl", "get-default-sink"], check=False).stdout.strip() == name,
                          10, 0.02):
            raise AssertionError("%s did not become the default sink" % name)

    def _node_id(self, name):
        """The PipeWire object id of the sink called name, as pipewire-pulse reports it."""
        current = None
        for line in self.run(["pactl", "list", "sinks"], check=False).stdout.splitlines():
            text = line.strip()
            if text.startswith("Name:"):
                current = text.split(":", 1)[1].strip()
            elif current == name and text.startswith("object.id = "):
                return int(text.partition(" = ")[2].strip('"'))
        return None

    def stream_sinks(self, exclude=OWN_CLIENTS):
        """The names of the sinks that the server's playback streams play on (our own left
        out), one for each stream."""
        names = self.sinks()
        found, sink, app = [], None, None
        for line in self.run(["pactl", "list", "sink-inputs"], check=False).stdout.splitlines() + ["Sink Input #"]:
            text = line.strip()
            if line.startswith("Sink Input #"):
                if sink is not None and app not in exclude:
                    found.append(names.get(sink, str(sink)))
                sink, app = None, None
            elif text.startswith("Sink:"):
                sink = int(text.split(":", 1)[1])
            elif text.startswith("application.name = "):
                app = text.partition(" = ")[2].strip('"')
        return found

    def record(self, sink):
        """A recording of a sink's monitor that stays on it whatever the default sink is."""
        return Recorder(self, os.path.join(self.dir, "rec-%s-%d.raw" % (sink, len(self.procs))),
                        latency_ms=50 if self.server == "pipewire" else 20, source=sink + ".monitor",
                        pinned=True)

    def channel_map(self):
        """The null sink's channels: the program's front left and right, then the witness's."""
        return "front-left,front-right," + WITNESS_POSITION[self.server]

    def sink_inputs(self, exclude=OWN_CLIENTS):
        """The server's playback streams as dicts of their properties (application.name, ...)
        plus "index", "Corked" and "Volume" (the loudest channel's, in percent); our own
        left out."""
        out = self.run(["pactl", "list", "sink-inputs"], check=False).stdout
        streams, current, in_props = [], None, False
        for line in out.splitlines():
            if line.startswith("Sink Input #"):
                current, in_props = {"index": line[len("Sink Input #"):].strip()}, False
                streams.append(current)
            elif current is not None:
                text = line.strip()
                if text == "Properties:":
                    in_props = True
                elif in_props and " = " in text:
                    key, _, value = text.partition(" = ")
                    current[key] = value.strip('"')
                elif text.startswith("Corked:"):
                    current["Corked"] = text.split(":", 1)[1].strip()
                elif text.startswith("Volume:"):
                    percents = re.findall(r"(\d+)%", text)
                    if percents:
                        current["Volume"] = max(int(p) for p in percents)
        return [st for st in streams if st.get("application.name") not in exclude]

    def _deny_sound(self):
        """No server address, an empty runtime dir and an ALSA configuration without devices."""
        alsa = os.path.join(self.dir, "asound.conf")
        open(alsa, "w").close()
        self.env["ALSA_CONFIG_PATH"] = alsa
        self.env["PULSE_RUNTIME_PATH"] = self._mkdir("no-pulse")
        self.env["PIPEWIRE_RUNTIME_DIR"] = self._mkdir("no-pipewire")

    # --- the machine's stalls -------------------------------------------------------------
    def machine_stalls(self):
        """[analysis.Stall] of the current recording: where a thread of one of the trails
        (stalls.TRAILS) had no CPU for long enough, the CPUs it was on standing still; empty
        where the probes cannot tell (no real-time priority)."""
        import analysis
        found = self.stall_watch.intervals() if self.stall_watch is not None else None
        if found is None or self.recorder is None:
            return []
        clock = list(self.recorder.clock)
        return [analysis.Stall(a, b, trail.trail.kind, trail.trail.covers)
                for trail in self.trails.values()
                for a, b in analysis.sink_frames(clock, trail.without_cpu(found), Recorder.LOOK)]

    def loop_answers(self):
        """[(first, last, seconds)]: where on the current recording the server's main loop took
        1 ms or more to answer the loop probe (from the question to the answer, in frames, and
        how long it took); empty where the probe cannot tell (none, or no real-time priority)."""
        if getattr(self, "loop_probe_path", None) is None or self.recorder is None:
            return []
        answers = read_spans(self.loop_probe_path) or []
        return self.recorder.frames_at([(sent, answered, answered - sent) for sent, answered in answers])

    def graph_pids(self):
        """The PIDs of the sound server's processes that run its graph."""
        return [p.pid for p in self.sound_procs if p.args[0] in ("pipewire", "pipewire-pulse")]

    def recorder_latency(self):
        """Seconds the recorder's frames trail what the sink renders, at most."""
        return (50 if self.server == "pipewire" else 20) / 1000.0

    def output(self, realtime=True):
        """The figures.Output the judge holds the console to on this server, through its output
        here (SDL's driver where one is named, else its own)."""
        return self.figures.output(self.server, self.sdl_driver, realtime)

    def excuses(self):
        """The analysis.Excuses of the current recording of this server's null sink."""
        import analysis
        return analysis.Excuses(self._witness_latency_ms() / 1000.0, self.machine_stalls(), self.loop_answers())

    def judge(self, rec, marks, excuses=True, later=0.0, wait=None, realtime=True):
        """An analysis.Judge of a recording of this server's null sink, with marks on its
        clock; excuses=False for one of another sink, which has no witness to tell by; `later`:
        seconds a sound may start later here than the bound allows; `wait`: in place of the
        output's own (figures.Output.wait); realtime: whether the console's sound thread runs
        in real time."""
        import analysis
        output = self.output(realtime)
        if wait is not None:
            output = output._replace(wait=wait)
        return analysis.Judge(rec, marks, output, self.excuses() if excuses else analysis.NONE,
                              recorder_lag=self.recorder_latency(), later=later)


class Recorder:
    """parecord of the null sink's monitor into a raw float file.

    The clock is the number of frames that have arrived, not the wall time since parecord
    started: the sink may have rendered ahead before the first low-latency client joined.
    """

    LOOK = 0.005  # seconds between looks at the recording's length (its clock)

    def __init__(self, servers, path, latency_ms=20, source="rec.monitor", pinned=False):
        self.path = path
        self.file = open(path, "wb")
        # Pinned: it stays on its source when the default sink changes, which PipeWire's session
        # manager would otherwise make a monitor's recorder follow.
        self.proc = servers.spawn("parecord", ["parecord", "-d", source, "--raw",
                                               "--format=float32le", "--rate=%d" % RATE,
                                               "--channels=%d" % CHANNELS,
                                               "--channel-map=" + servers.channel_map(),
                                               "--latency-msec=%d" % latency_ms]
                                  + (["--property=node.dont-reconnect=true"] if pinned else []),
                                  stdout=self.file)
        # (time.monotonic(), frames recorded) now and then, to place on the recording what
        # was seen at a time of the machine's clock.
        self.clock = []
        self.done = threading.Event()
        self.clock_thread = threading.Thread(target=self._keep_clock, daemon=True)
        self.clock_thread.start()

    def _frames(self):
        return os.path.getsize(self.path) // (4 * CHANNELS)

    def _keep_clock(self):
        while not self.done.is_set():
            self.clock.append((time.monotonic(), self._frames()))
            self.done.wait(self.LOOK)

    def frames_at(self, spans):
        """The frames recorded by the times of each span (start, end, ...) of time.monotonic(),
        as marks taken then would read them, with what else the span holds; spans outside the
        recording's time are left out."""
        import numpy as np
        clock = list(self.clock)
        if len(clock) < 2:
            return []
        times, frames = zip(*clock)
        inside = [span for span in spans if span[1] >= times[0] and span[0] <= times[-1]]
        return [tuple(int(f) for f in np.interp(span[:2], times, frames)) + tuple(span[2:]) for span in inside]

    def now(self):
        """Seconds of sound recorded so far."""
        return self._frames() / RATE

    def samples(self):
        """Everything recorded so far as a (frames, CHANNELS) float32 array."""
        import numpy as np
        data = np.fromfile(self.path, dtype="<f4")
        return data[: len(data) // CHANNELS * CHANNELS].reshape(-1, CHANNELS)

    def stop(self):
        self.done.set()
        self.clock_thread.join(5)
        stop_process(self.proc)
        self.file.close()
        # Kept beside the recording, so that what a kept run's probes saw can be placed on it.
        with open(self.path + ".clock", "w") as f:
            f.writelines("%.6f %d\n" % point for point in self.clock)
