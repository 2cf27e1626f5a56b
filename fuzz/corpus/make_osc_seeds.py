#!/usr/bin/env python3
"""Writes the seed corpus of the OSC packet target (osc/): messages with each
type of argument, one without a type tag string, bundles and nested bundles,
the console's own addresses, and a few patterns cut from their addresses.
Run from this directory; the outputs are committed beside it."""
import os
import struct

os.makedirs("osc", exist_ok=True)


def pad(data):
    return data + b"\0" * (-len(data) % 4)


def string(text):
    return pad(text.encode() + b"\0")


def blob(data):
    return struct.pack(">i", len(data)) + pad(data)


def message(address, tags=None, *args):
    out = string(address)
    if tags is not None:
        out += string("," + tags)
    return out + b"".join(args)


def bundle(time_tag, *elements):
    out = string("#bundle") + struct.pack(">Q", time_tag)
    for e in elements:
        out += struct.pack(">i", len(e)) + e
    return out


def i32(v):
    return struct.pack(">i", v)


def u32(v):
    return struct.pack(">I", v)


# 2024-01-01 00:00:00 UTC and half a second later, as time tags.
NOW = (3913056000 << 32)
LATER = NOW + (1 << 31)

SEEDS = {
    "power_up.bin": message("/quorvel/power-up"),
    "state.bin": message("/quorvel/state", ""),
    "subscribe.bin": message("/quorvel/subscribe", "i", i32(60)),
    "numbers.bin": message("/quorvel/mix", "ifhd", i32(-7), struct.pack(">f", 0.5),
                           struct.pack(">q", -(1 << 40)), struct.pack(">d", 3.25)),
    "strings.bin": message("/quorvel/name", "sSb", string("Hall"), string("sym"), blob(b"\x01\x02\x03\x04\x05")),
    "small_types.bin": message("/quorvel/misc", "tcrmTFNI", struct.pack(">Q", LATER), i32(ord("A")),
                               u32(0xFF8000FF), u32(0x90403C7F)),
    "array.bin": message("/quorvel/levels", "[ff[i]]", struct.pack(">f", 0.25), struct.pack(">f", 1.0), i32(3)),
    "bundle.bin": bundle(1, message("/quorvel/state", ""), message("/quorvel/subscribe", "i", i32(60))),
    "empty_bundle.bin": bundle(NOW),
    "nested_bundles.bin": bundle(NOW, bundle(LATER, message("/quorvel/power-up")),
                                 bundle(1, bundle(NOW, message("/quorvel/state", "T")))),
    # Pattern target input: the first byte says where the pattern ends.
    "pattern_star.bin": bytes([10]) + b"/quorvel/*/quorvel/state",
    "pattern_sets.bin": bytes([29]) + b"/quorvel/{state,power-up}[!x]/quorvel/statex",
}

for name, data in SEEDS.items():
    with open(os.path.join("osc", name), "wb") as f:
        f.write(data)
