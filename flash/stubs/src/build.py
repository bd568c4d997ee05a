#!/usr/bin/env python3
"""Builds the flasher stub from the sources beside this script.

    build.py                  writes ../STUB_ESP32.json from a fresh build
    build.py --check          exits 1 when ../STUB_ESP32.json differs from a fresh build
    build.py --elf NAME PATH  builds a test program for emulation (names: see TEST_PROGRAMS)

Exits 77 (the test runners' "skipped") when the cross compiler is not installed. The image is
the JSON layout the uploader carries: entry, code and data segments in base64, load addresses.
"""

import base64
import json
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
SKIP = 77
RAM_BLOCK = 0x1800
# The instruction RAM from this address on is, through its data-side alias, data the ROM loader
# still uses: the code must end before it, however many upload blocks it takes.
IRAM_END = 0x400BFBC0

CORE = ["stub_core.c", "stub_inflate.c", "stub_md5.c"]
XTENSA_GCC = "xtensa-lx106-elf-gcc"
# Call0 code for the lx106 runs on the ESP32's LX6 core; literals stay in their own sections so
# that the linker script can put them before the code; no padding before branch targets, which
# keeps the code short, as does leaving loop invariants where they are; link-time optimisation
# shares what the files have in common (the code is 6 % shorter with it).
XTENSA_FLAGS = ["-Os", "-flto", "-fno-move-loop-invariants", "-fno-tree-loop-optimize", "-std=c11", "-ffreestanding", "-fno-builtin", "-nostdlib",
                "-ffunction-sections", "-fdata-sections", "-mno-text-section-literals",
                "-mno-target-align",
                "-Wall", "-Wextra", "-Werror", "-Wl,--gc-sections", "-Wl,--no-warn-rwx-segments"]

IMAGES = {
    "STUB_ESP32": {
        "cc": XTENSA_GCC,
        "flags": XTENSA_FLAGS + ["-DSTUB_WINDOWED"],
        "sources": CORE + ["xtensa/start.S", "xtensa/rom_call.S", "xtensa/support.c",
                           "xtensa/esp32_hal.c"],
        "script": "xtensa/esp32.ld",
        # The ROM routines the image calls, for the uploader's check before it uploads.
        "rom_calls": "xtensa/esp32_hal.c",
    },
}

TEST_PROGRAMS = {
    # The core on the test board, lx106 core of QEMU's "sim" machine.
    "lx106-testboard": {
        "cc": XTENSA_GCC,
        "flags": XTENSA_FLAGS,
        "sources": CORE + ["xtensa/start.S", "xtensa/sim_reset.S", "xtensa/support.c",
                           "testboard/testboard.c", "testboard/xtensa_sim_main.c"],
        "script": "xtensa/sim.ld",
    },
    # The core on the FIFO board: a chip's receive FIFO, timed by the emulated cycle counter.
    "lx106-fifoboard": {
        "cc": XTENSA_GCC,
        "flags": XTENSA_FLAGS,
        "sources": CORE + ["xtensa/start.S", "xtensa/sim_reset.S", "xtensa/support.c",
                           "testboard/fifoboard.c", "testboard/xtensa_fifo_main.c"],
        "script": "xtensa/sim.ld",
    },
    # Instruction counts of inflate, MD5 and the block checksum, for the simulator's device clock.
    "lx106-calibrate": {
        "cc": XTENSA_GCC,
        "flags": XTENSA_FLAGS,
        "sources": ["stub_inflate.c", "stub_md5.c", "xtensa/start.S", "xtensa/sim_reset.S",
                    "xtensa/support.c", "testboard/xtensa_calibrate_main.c"],
        "script": "xtensa/sim.ld",
    },
    # The ROM-call trampoline against windowed stand-in ROM routines, de212 core.
    "windowed-trampoline": {
        "cc": XTENSA_GCC,
        "flags": XTENSA_FLAGS + ["-DSTUB_WINDOWED"],
        "sources": ["xtensa/start.S", "xtensa/sim_reset.S", "xtensa/rom_call.S", "xtensa/support.c",
                    "testboard/windowed_rom.S", "testboard/windowed_main.c"],
        "script": "testboard/windowed.ld",
    },
}


def compile_elf(spec, out):
    if shutil.which(spec["cc"]) is None:
        return False
    cmd = [spec["cc"], *spec["flags"], "-I", ".", "-I", "xtensa", "-I", "testboard",
           "-T", spec["script"], "-o", str(out), *spec["sources"], "-lgcc"]
    subprocess.run(cmd, cwd=HERE, check=True)
    return True


def elf_sections(data):
    """Section name -> (address, bytes) of an ELF32 little-endian file, and the entry."""
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
        raise ValueError("not a 32-bit little-endian ELF file")
    entry, _, shoff = struct.unpack_from("<III", data, 24)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 46)
    headers = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    names = headers[shstrndx]
    sections = {}
    for name, kind, _, addr, offset, size, *_ in headers:
        end = data.index(b"\0", names[4] + name)
        label = data[names[4] + name:end].decode()
        sections[label] = (addr, b"" if kind == 8 else data[offset:offset + size])  # 8: NOBITS
    return entry, sections


def rom_entries(source):
    """Addresses of the ROM_... routines a hardware layer defines (and calls)."""
    text = (HERE / source).read_text()
    return [int(v, 16) for v in re.findall(r"^#define ROM_\w+ 0x([0-9a-fA-F]+)u", text, re.M)]


def image_text(elf, rom_calls=None):
    entry, sections = elf_sections(elf)
    text_start, text = sections[".text"]
    data_start, data = sections[".data"]
    if text_start + len(text) > IRAM_END:
        raise SystemExit(f"the code ends at {text_start + len(text):#x}, past {IRAM_END:#x}, where the "
                         "instruction RAM overlaps the ROM loader's data")
    # The uploader sends the data segment in one RAM block.
    if len(data) > RAM_BLOCK:
        raise SystemExit(f"the data segment of {len(data)} bytes exceeds one RAM block ({RAM_BLOCK})")
    fields = {
        "entry": entry,
        "text": base64.b64encode(text).decode("ascii"),
        "text_start": text_start,
        "data": base64.b64encode(data).decode("ascii"),
        "data_start": data_start,
    }
    if rom_calls:
        fields["rom_entries"] = rom_entries(rom_calls)
    return json.dumps(fields, indent=4)


def main(argv):
    args = argv[1:]
    if len(args) == 3 and args[0] == "--elf" and args[1] in TEST_PROGRAMS:
        return 0 if compile_elf(TEST_PROGRAMS[args[1]], pathlib.Path(args[2]).resolve()) else SKIP
    if args not in ([], ["--check"]):
        print(__doc__, file=sys.stderr)
        return 2
    stale = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, spec in IMAGES.items():
            elf = pathlib.Path(tmp) / (name + ".elf")
            if not compile_elf(spec, elf):
                print(f"{spec['cc']} not installed: {name} not rebuilt", file=sys.stderr)
                return SKIP
            text = image_text(elf.read_bytes(), spec.get("rom_calls")).encode("utf-8")
            path = HERE.parent / (name + ".json")
            if args == ["--check"]:
                if not path.exists() or path.read_bytes() != text:
                    stale.append(path.name)
            else:
                path.write_bytes(text)
    if stale:
        print("out of date: " + ", ".join(stale) + " (run flash/stubs/src/build.py)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
