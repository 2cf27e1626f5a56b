"""The figures the console was built with, as the build wrote them (product_figures.json, made
from tools/Product.cmake), and what the judge derives from them for each way the console plays.
Every figure of the console that the judge needs comes from here; docs/testing.md says how the
judge uses them.

The file is found by QUORVEL_E2E_FIGURES (CTest sets it for every e2e test), else by --figures,
else beside the binary under test (<build>/app/quorvel: <build>/generated/).
"""

import collections
import json
import os

RATE = 48000
ENV = "QUORVEL_E2E_FIGURES"
NAME = "product_figures.json"

# The judge's own allowance, not a figure of the console: how long after the next period a
# sound through the console's own output may begin, on a loaded machine. That output starts a
# sound by rewriting its queue from just past where the sink plays (what the sink holds, the
# rewrite's lead, what the server's main loop has lately taken); e2e_instant holds it to less.
REWRITE_WAIT = 0.025


class Missing(Exception):
    """No figures file where one was looked for."""


def locate(path=None, binary=None):
    """The figures file: `path`, else QUORVEL_E2E_FIGURES, else the one beside `binary`."""
    path = path or os.environ.get(ENV)
    if not path and binary:
        path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(binary))), "generated", NAME)
    if not path:
        raise Missing("no figures of the console: set %s (or --figures) to the build's generated/%s, "
                      "or give --binary" % (ENV, NAME))
    if not os.path.isfile(path):
        raise Missing("no figures of the console at %s (the build makes it from tools/Product.cmake; "
                      "set %s or --figures to where it is)" % (path, ENV))
    return path


def load(path=None, binary=None):
    with open(locate(path, binary)) as f:
        return Figures(json.load(f))


class Output(collections.namedtuple("Output", "name asked wait queued period fade lead")):
    """What the judge holds one way of playing to, in seconds. asked: the queue the console
    asks of the server; wait: how long a click's sound may wait behind what is queued ahead of
    it, past the next period; queued: the least the console keeps queued there; period: the longest period it renders there; fade: a sound cut
    off fades out over this; lead: a rewrite begins this far past where the server was found
    to read, beyond what it learned of the server."""


class Figures:
    """The build's figures in seconds (or frames, where they are periods), and the outputs the
    judge derives from them."""

    def __init__(self, values):
        try:
            self.pulse_queue = values["pulse_queue_ms"] / 1000.0
            self.pulse_request = values["pulse_request_ms"] / 1000.0
            self.rewrite_lead = values["rewrite_lead_us"] / 1e6
            self.sdl_shallow = (values["sdl_shallow_period"], values["sdl_shallow_pulse_ms"] / 1000.0)
            self.sdl_deep = (values["sdl_deep_period"], values["sdl_deep_pulse_ms"] / 1000.0)
            self.pipewire_quantum = values["pipewire_quantum"]
            self.fade = values["fade_us"] / 1e6
        except (KeyError, TypeError) as e:
            raise Missing("the figures file lacks %s" % e)

    def output(self, server="pulseaudio", sdl_driver=None, realtime=True):
        """The Output of the console on `server` ("pulseaudio", "pipewire"), through SDL's driver
        `sdl_driver` (None: the console's own output), its sound thread in real time or not.

        The period: PipeWire's graph runs at its default quantum on the tests' servers (SDL's
        PipeWire driver asks for it; pipewire-pulse is granted no shorter cycle there); on
        PulseAudio, SDL's period (256 frames in real time, else deeper), the longest any output
        renders there. What stays queued: the console's own output tops its queue up whenever
        the server asks, at most a cycle of the graph or a request at a time later; SDL's
        PulseAudio driver tops what it asked for up in bursts, and the server was seen to hold
        half of it at least (25 to 37.5 ms of 50); SDL's PipeWire driver hands over one period a
        cycle. What a click waits behind: the whole queue asked, through SDL, which only
        appends to it; one cycle on SDL's PipeWire driver; through the console's own output,
        which rewrites its queue, REWRITE_WAIT."""
        quantum = self.pipewire_quantum / RATE
        sdl_period, sdl_asked = self.sdl_shallow if realtime else self.sdl_deep
        period = quantum if server == "pipewire" else sdl_period / RATE
        if sdl_driver is None:
            name, asked, wait = "own", self.pulse_queue, REWRITE_WAIT
            queued = self.pulse_queue - quantum - self.pulse_request
        elif sdl_driver == "pulseaudio":
            name, asked, wait, queued = "sdl-pulseaudio", sdl_asked, sdl_asked, sdl_asked / 2
        elif sdl_driver == "pipewire":
            name, asked, wait, queued = "sdl-pipewire", quantum, quantum, quantum
        else:
            raise ValueError("no figures for SDL's driver %r" % sdl_driver)
        return Output(name, asked, wait, queued, period, self.fade, self.rewrite_lead)
