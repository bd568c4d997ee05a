#!/usr/bin/env python3
"""Writes the development flasher stub images STUB_*.json beside this script, for the chips
without a stub of our own (the ESP32's is built by src/build.py).

Each stand-in has the load and entry addresses and the segment sizes of the real stub for its
chip, and a code segment whose only instruction, at the entry address, jumps to itself: a real chip
that starts it would park there and never greet. Each image says so in its field "stand_in", which
real stub images do not have: the uploader never uploads a stand-in and writes the flash through
the chip's ROM loader instead. The simulator accepts any image whose entry lies inside its code
segment.

Run without arguments to rewrite the images, with --check to verify that they are up to date.
"""

import base64
import json
import pathlib
import sys

# "j ." in the chip's instruction set, stored little-endian.
XTENSA_JUMP_TO_SELF = bytes([0x06, 0xFF, 0xFF])  # J with offset -4 (target = pc + 4 + offset)
RISCV_JUMP_TO_SELF = bytes([0x6F, 0x00, 0x00, 0x00])  # JAL x0, 0

# resource name, entry, text_start, code size, data_start, data size, jump-to-self
IMAGES = [
    ("STUB_S2", 0x400287F0, 0x40028000, 4336, 0x3FFE2BFC, 160, XTENSA_JUMP_TO_SELF),
    ("STUB_S3", 0x40378AB8, 0x40378000, 5252, 0x3FCB2BFC, 252, XTENSA_JUMP_TO_SELF),
    ("STUB_C3", 0x4038069C, 0x40380000, 3716, 0x3FC96BB0, 160, RISCV_JUMP_TO_SELF),
]


def image_text(entry, text_start, code_size, data_start, data_size, loop):
    at = entry - text_start
    if not 0 <= at <= code_size - len(loop):
        raise ValueError("entry outside the code segment")
    code = bytearray(code_size)
    code[at : at + len(loop)] = loop
    fields = {
        "entry": entry,
        "text": base64.b64encode(bytes(code)).decode("ascii"),
        "text_start": text_start,
        "data": base64.b64encode(bytes(data_size)).decode("ascii"),
        "data_start": data_start,
        "stand_in": True,
    }
    # Line feeds, four-space indentation, no trailing line feed: the layout of the real images.
    return json.dumps(fields, indent=4)


def main(argv):
    check = argv[1:] == ["--check"]
    if argv[1:] and not check:
        print("usage: make_dev_stubs.py [--check]", file=sys.stderr)
        return 2
    folder = pathlib.Path(__file__).resolve().parent
    stale = []
    for name, *values in IMAGES:
        path = folder / (name + ".json")
        data = image_text(*values).encode("utf-8")
        if check:
            if not path.exists() or path.read_bytes() != data:
                stale.append(path.name)
        else:
            path.write_bytes(data)
    if stale:
        print("out of date: " + ", ".join(stale) + " (run make_dev_stubs.py)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
