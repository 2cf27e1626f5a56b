"""A show controller drives the console over Open Sound Control.

Commands go out with liblo's `oscsend`, as a controller's script would send them; the state is
asked for, and subscribed to, from a liblo server of the test's own (python3-liblo), so that both
ends of every exchange are another implementation of the protocol than the console's. What each
command does is heard at the null sink, as for its click.
"""

import os
import resource
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from console import expected_states  # noqa: E402
from test_sound import RIGHT, SoundTest  # noqa: E402

try:
    import liblo  # noqa: E402
    import audio  # noqa: E402
except ImportError:  # reported by harness.require in setUpClass
    liblo = audio = None

ADDRESSES = ("power-up", "power-off", "pull-pp", "plug-pp", "play-wav-file", "preload-1", "preload-2",
             "preload-3", "play-preload-1", "play-preload-2", "play-preload-3", "exit")
# The buttons' captions, in the order of the addresses.
CAPTIONS = ("Power Up", "Power Off", "Pull PP", "Plug PP", "Play wav file", "PreLoad 1", "PreLoad 2",
            "Preload 3", "Play PreLoad 1", "Play PreLoad 2", "Play PreLoad 3", "Exit")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def flags(powered, box_open=False):
    """The state's twelve flags: which buttons may be pressed (none while a box is open)."""
    states = expected_states(powered)
    return tuple(False if box_open else states[c] for c in CAPTIONS)


class Controller:
    """A controller's end: a liblo server on a port of its own, which asks and listens."""

    def __init__(self, port):
        self.console = ("127.0.0.1", port)
        self.server = liblo.Server()
        self.received = []
        self.server.add_method(None, None, self._take)

    def _take(self, path, args, types, src):
        self.received.append((path, types, tuple(args)))

    def send(self, path, *args):
        self.server.send(self.console, path, *args)

    def pump(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.server.recv(max(1, int((end - time.monotonic()) * 1000)))

    def state(self, timeout=2.0):
        """The console's answer to /quorvel/state: (flags, slot files), or None."""
        self.received.clear()
        self.send("/quorvel/state")
        end = time.monotonic() + timeout
        while time.monotonic() < end and not self.received:
            self.server.recv(50)
        if not self.received:
            return None
        path, types, args = self.received.pop(0)
        return self.decode(path, types, args)

    @staticmethod
    def decode(path, types, args):
        assert path == "/quorvel/state", path
        assert len(types) == 15 and set(types[:12]) <= {"T", "F"} and types[12:] == "sss", types
        return tuple(t == "T" for t in types[:12]), tuple(args[12:])

    def close(self):
        self.server.free()


class OscTest(SoundTest):
    osc = True

    @classmethod
    def setUpClass(cls):
        harness.require(("oscsend",), modules=("liblo",))
        super().setUpClass()

    def setUp(self):
        self.port = free_port()
        self.program_env = {"QUORVEL_OSC_PORT": str(self.port)} if self.osc else {}
        super().setUp()
        if self.osc:
            self.controller = Controller(self.port)
            self.addCleanup(self.controller.close)
            # The console listens once it has started: it answers then.
            first = harness.wait_until(self.controller.state, 10, 0.2)
            self.assertIsNotNone(first, "the console does not answer /quorvel/state")

    def oscsend(self, address, *typed):
        """Sends one command as a controller's script would; `typed`: (types, values...)."""
        self.servers.run(["oscsend", "127.0.0.1", str(self.port), "/quorvel/" + address] + list(typed))

    def command(self, address, name=None):
        self.mark(name or address)
        self.oscsend(address)

    def assertState(self, powered, files=("", "", ""), box_open=False, step=""):
        want = (flags(powered, box_open), tuple(files))
        seen = harness.wait_until(lambda: (lambda st: st if st == want else None)(self.controller.state()), 3, 0.1)
        self.assertEqual(seen or self.controller.state(), want, step)
        if not box_open:
            self.check_states(powered, step)

    def osc_prompt(self, address, path, name):
        """A command that opens the open-file prompt, answered with `path` (None: Escape)."""
        def while_open():
            # No button may be pressed while the prompt is open, and none is.
            self.assertState(True, self.files, box_open=True, step="while the prompt of %s is open" % address)
            self.oscsend("power-off")
        self.prompt(address, path, name, press=lambda: self.oscsend(address), while_open=while_open)

    def make_sound(self, name, seed, seconds):
        folder = os.path.join(self.servers.dir, "files")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        audio.write_wav(path, audio.burst(seed, seconds, 22050), 22050)
        y, _ = audio.read_wav(path)
        return path, audio.resample(y, 22050, harness.RATE)

    def test_every_address_does_what_its_button_does(self):
        a_path, a = self.make_sound("Grüße.wav", 31, 1.0)
        b_path, b = self.make_sound("b sound.wav", 32, 1.0)
        self.files = ["", "", ""]
        self.mark("start")
        self.assertState(False, step="at start")
        # Greyed buttons: nothing happens, and nothing opens.
        for address in ("pull-pp", "power-off", "play-wav-file", "play-preload-1"):
            self.oscsend(address)
        self.assertNoNewWindow("a command for a greyed button opened something")
        self.assertState(False, step="after commands for greyed buttons")

        self.command("plug-pp", "plug")
        self.assertState(True, step="after plug-pp")
        self.oscsend("plug-pp")  # greyed now: no second noise, no second "whereami"
        self.wait_after("plug", 1.5)
        self.command("pull-pp", "pull")
        self.assertState(False, step="after pull-pp")
        self.wait_after("pull", 0.6)
        self.command("power-up", "up")
        self.assertState(True, step="after power-up")

        # The prompts: Play wav file plays the file; a PreLoad loads its slot, which the state
        # names; a Power Off sent while a prompt is open is not carried out.
        self.osc_prompt("play-wav-file", a_path, "a")
        self.assertState(True, self.files, step="after play-wav-file")
        self.wait_after("a", 1.2)
        self.osc_prompt("preload-1", b_path, "preload 1")
        self.files[0] = "b sound.wav"
        self.assertState(True, self.files, step="after preload-1")
        self.osc_prompt("preload-3", a_path, "preload 3")
        self.files[2] = "Grüße.wav"
        self.assertState(True, self.files, step="after preload-3")
        self.osc_prompt("preload-2", None, "preload 2")  # cancelled: the slot stays empty
        self.assertState(True, self.files, step="after a cancelled preload-2")
        self.command("play-preload-1", "play 1")
        self.wait_after("play 1", 1.2)
        self.command("play-preload-3", "play 3")
        self.wait_after("play 3", 0.5)
        self.command("play-preload-2", "play 2")  # an empty slot: stops the voice
        self.wait_after("play 2", 0.6)
        self.command("power-off", "off")
        self.assertState(False, self.files, step="after power-off")
        self.wait_after("off", 0.6)
        self.mark("end")
        self.command("exit")
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.fail("/quorvel/exit did not end the program")
        rec = self.servers.recorder.samples()

        # The robot's sounds, and the noise from power-up running unbroken through the prompts
        # (their Power Off was not carried out) until power-off.
        self.assertRobotRound(rec)
        # The voices: the file, then slot 1 and slot 10 (slot 2's play only stops the voice).
        start = self.assertPlays(rec, RIGHT, a, "a", "the file of play-wav-file", length=0.5)
        self.assertFollows(rec, RIGHT, a, start, self.at("preload 1", -0.5), "the file of play-wav-file")
        self.assertPlays(rec, RIGHT, b, "play 1", "slot 1", length=0.5)
        start = self.assertPlays(rec, RIGHT, a, "play 3", "slot 10", length=0.4)
        self.assertStopped(rec, RIGHT, "play 2", self.at("end"), "after play-preload-2")

    def test_a_subscriber_hears_every_change(self):
        c = self.controller
        c.received.clear()
        c.send("/quorvel/subscribe", ("i", 60))
        c.pump(0.5)
        self.assertEqual([c.decode(*m) for m in c.received], [(flags(False), ("", "", ""))],
                         "the state a subscription starts from")
        c.received.clear()
        self.oscsend("power-up")
        c.pump(1.0)
        self.press("Power Off", "off")  # a click is a change like any other
        c.pump(1.0)
        self.assertEqual([c.decode(*m) for m in c.received],
                         [(flags(True), ("", "", "")), (flags(False), ("", "", ""))],
                         "what a subscriber heard of power-up and a click on Power Off")
        # Ended with a length of 0: no more.
        c.send("/quorvel/subscribe", ("i", 0))
        c.pump(0.3)
        c.received.clear()
        self.oscsend("power-up")
        c.pump(1.0)
        self.assertEqual(c.received, [], "a subscription that was ended")
        self.assertState(True, step="after the subscription ended")
        self.finish()

    def test_a_bundle_runs_at_its_time(self):
        c = self.controller
        # A release (a false value) does nothing; a bundle for later runs then, not before.
        self.oscsend("power-up", "F")
        self.oscsend("power-up", "i", "0")
        due = 0.8
        sent = time.monotonic()
        c.server.send(c.console, liblo.Bundle(liblo.time() + due, liblo.Message("/quorvel/power-up")))
        early = c.state()
        self.assertEqual(early, (flags(False), ("", "", "")), "the bundle ran before its time, or a release pressed")
        self.assertLess(time.monotonic() - sent, due - 0.1, "the state came too late to tell")
        self.assertState(True, step="after the bundle's time")
        # One for the past, and two commands in one bundle: at once, in order.
        c.server.send(c.console, liblo.Bundle(liblo.time() - 60, liblo.Message("/quorvel/power-off"),
                                              liblo.Message("/quorvel/plug-pp")))
        self.assertState(True, step="after a bundle of power-off and plug-pp")
        self.finish()

    def dropped(self):
        """How many datagrams the kernel dropped for the console's OSC socket (its buffer full)."""
        with open("/proc/%d/net/udp" % self.proc.pid) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[1] == "0100007F:%04X" % self.port:
                    return int(fields[-1])
        self.fail("the console's OSC socket is not in /proc/net/udp")

    def test_a_flood_of_bad_packets_changes_nothing(self):
        def rss():
            with open("/proc/%d/statm" % self.proc.pid) as f:
                return int(f.read().split()[1]) * resource.getpagesize()

        address = ("127.0.0.1", self.port)
        good = b"/quorvel/power-up\0\0\0,\0\0\0"
        bundle_head = b"#bundle\0" + struct.pack(">Q", 1)
        bad = [
            b"", b"\0\0\0\0", b"/quo", good[:8], good[:-1], b"quorvel/power-up\0\0\0\0,\0\0\0",
            b"/quorvel/power-up\0\0\0,i\0\0", b"/quorvel/power-up\0\0\0,x\0\0\0\0\0\0",
            b"/quorvel/power-up\0\0\0,b\0\0\xff\xff\xff\xff", b"/quorvel/nothing\0\0\0\0,\0\0\0",
            bundle_head + struct.pack(">i", 400) + good, bundle_head + struct.pack(">i", -4) + good,
            bundle_head + struct.pack(">i", len(good) + 1) + good + b"\0",
            b"#bundle\0" * 2000,  # oversized
        ]
        # Nested deeper than any controller nests.
        deep = good
        for _ in range(20):
            deep = bundle_head + struct.pack(">i", len(deep)) + deep
        bad.append(deep)

        def flood(count):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as out:
                for i in range(count):
                    out.sendto(bad[i % len(bad)], address)
                    if i % 250 == 249:
                        time.sleep(0.005)  # let the console keep up; a full socket buffer drops
        # (A question sent while the console's socket buffer is full is lost, as UDP loses it:
        # it is asked again until the flood has drained.)
        flood(10000)
        self.assertIsNotNone(harness.wait_until(lambda: self.controller.state(0.5), 5, 0),
                             "no answer after 10 000 bad packets")
        before = rss()
        dropped_before = self.dropped()
        flood(100000)
        self.assertEqual(harness.wait_until(lambda: self.controller.state(0.5), 5, 0), (flags(False), ("", "", "")),
                         "the state after 100 000 bad packets")
        grown = rss() - before
        dropped = self.dropped() - dropped_before
        sys.stderr.write("the flood: %d packets dropped by the kernel for a full buffer; the console's memory "
                         "grew by %d bytes\n" % (dropped, grown))
        # Most of it reached the console, or its memory would say little.
        self.assertLess(dropped, 50000, "the console did not keep up with the flood")
        self.assertLess(grown, 1 << 20, "the console's memory grew by %d bytes over the flood" % grown)
        # Responsive: a click works at once.
        self.press("Power Up", "up")
        self.assertState(True, step="a click after the flood")
        self.finish()


class NoPortTest(OscTest):
    osc = False

    # Only this one: the others need the port.
    test_every_address_does_what_its_button_does = None
    test_a_subscriber_hears_every_change = None
    test_a_bundle_runs_at_its_time = None
    test_a_flood_of_bad_packets_changes_nothing = None

    def udp_sockets(self):
        """The inodes of the program's UDP sockets, IPv4 and IPv6."""
        udp = set()
        for table in ("/proc/%d/net/udp" % self.proc.pid, "/proc/%d/net/udp6" % self.proc.pid):
            with open(table) as f:
                udp |= {line.split()[9] for line in f.readlines()[1:]}
        mine = set()
        for fd in os.listdir("/proc/%d/fd" % self.proc.pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (self.proc.pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                mine.add(target[8:-1])
        return mine & udp

    def test_nothing_listens_without_the_port(self):
        self.press("Power Up", "up")
        self.check_states(True, "after Power Up")
        self.assertEqual(self.udp_sockets(), set(), "the console opened a UDP socket without QUORVEL_OSC_PORT")
        self.finish()


if __name__ == "__main__":
    harness.main()
