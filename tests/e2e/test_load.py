"""The operator's scenario while every core is busy: no dropout, and no more queued at the
server than the console asks for.

The scenario is the one of test_sound (Plug PP, Pull PP, Power Up, Power Off, with the noise
followed sample by sample for dropouts), run while `stress-ng --cpu N` loads all N cores.  Where
the console's audio thread got real-time scheduling (it says on stderr when it did not; root
always has it), the queue that the server reports for its stream ("Buffer Latency" in
`pactl list sink-inputs`) never exceeds what the console asks of PulseAudio (figures.Output.asked:
a deep queue on its own output, which starts a sound by rewriting what is queued, or SDL's
shallower one), by more than the last period written: the console writes whole periods, the
server asks for the queue's rest in bytes.

Through SDL a 10 ms queue (13 ms asked) was tried: this test server, whose own threads that
carry the data are not real-time, then runs dry for every client at once, the witness
included, several times a second even when idle.
"""

import os
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
import test_sound  # noqa: E402

REFUSED = "no real-time scheduling"  # the console's own line when it was refused


class QueueSampler:
    """Reads the console's "Buffer Latency" from the server a few times a second."""

    def __init__(self, servers):
        self.servers = servers
        self.values = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.is_set():
            out = self.servers.run(["pactl", "list", "sink-inputs"], check=False).stdout
            for block in out.split("Sink Input #")[1:]:
                if 'application.name = "Quorvel"' not in block:
                    continue
                for line in block.splitlines():
                    if line.strip().startswith("Buffer Latency:"):
                        self.values.append(int(line.split(":")[1].split()[0]) / 1000.0)
            self.done.wait(0.3)

    def stop(self):
        self.done.set()
        self.thread.join(30)


class LoadedRobotActionsTest(test_sound.RobotActionsTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            harness.require(("stress-ng", "pactl"))
            cores = os.cpu_count() or 1
            # Its own time limit as well, should this test be killed before it stops it.
            cls.stress = subprocess.Popen(["stress-ng", "--cpu", str(cores), "--timeout", "300s", "--quiet"],
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        except BaseException:
            super().tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        harness.stop_process(cls.stress)
        super().tearDownClass()

    def test_power_and_plug_actions(self):
        self.assertIsNone(self.stress.poll(), "stress-ng is not running")
        sampler = QueueSampler(self.servers)
        try:
            super().test_power_and_plug_actions()  # 0 dropouts in the noise, and all the rest
        finally:
            sampler.stop()
        self.assertIsNone(self.stress.poll(), "stress-ng ended before the scenario did")
        with open(os.path.join(self.servers.dir, "program.log"), errors="replace") as f:
            said = f.read()
        if REFUSED in said:
            self.assertNotEqual(os.geteuid(), 0, "root was refused real-time scheduling: " + said)
            sys.stderr.write("real-time scheduling refused; the queue is not checked\n")
            return
        self.assertTrue(sampler.values, "the server never listed the console's stream")
        output = self.servers.output()  # with real time, which it had
        self.assertLessEqual(max(sampler.values), 1000 * (output.asked + output.period),
                             "queued at the server: %s ms" % sorted(set(sampler.values)))


if __name__ == "__main__":
    harness.main()
