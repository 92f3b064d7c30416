#!/usr/bin/env python3
"""The firmware composer refuses system BIOS images that would lose bytes
to the stub or the ESCD block, or whose reset vector is not the far jump
it patches, and places every part of a good one."""
import os
import subprocess
import sys
import tempfile

imgtool = sys.argv[1]
BASE = 0xE0000


def sysbios(poke=None, vector=b"\xEA\x5B\xE0\x00\xF0"):
    data = bytearray(0x20000)
    for a in range(0xE0000, 0xF9D96):
        data[a - BASE] = (a * 13 + 7) & 0xFF or 1
    data[0xFFFF0 - BASE:0xFFFF5 - BASE] = vector
    if poke is not None:
        data[poke - BASE] = 0x42
    return bytes(data)


def compose(tmp, sys_image, stub=b"\xFA\xFC\xF4", vga=b"\x55\xAA" + b"\x01" * 510):
    paths = {}
    for name, data in (("sys", sys_image), ("vga", vga), ("stub", stub)):
        paths[name] = os.path.join(tmp, name)
        with open(paths[name], "wb") as f:
            f.write(data)
    out = os.path.join(tmp, "out")
    if os.path.exists(out):
        os.unlink(out)
    r = subprocess.run([imgtool, "bios", paths["sys"], paths["vga"], paths["stub"], out],
                       capture_output=True, text=True)
    return r.returncode, r.stderr, out


failures = []
with tempfile.TemporaryDirectory() as tmp:
    cases = [
        ("good", sysbios(), True),
        ("byte in the ESCD block", sysbios(poke=0xFA100), False),
        ("byte where the stub goes", sysbios(poke=0xFC001), False),
        ("other reset vector", sysbios(vector=b"\xEA\x00\x00\x00\xF0"), False),
        ("short image", sysbios()[:0x10000], False),
    ]
    for what, image, ok in cases:
        rc, err, out = compose(tmp, image)
        if (rc == 0) != ok:
            failures.append(f"{what}: exit {rc}, {err.strip()}")
        if ok and rc == 0:
            img = open(out, "rb").read()
            checks = [
                (len(img) == 0x80000, "size"),
                (img[0x40000:0x40002] == b"\x55\xAA", "VGA BIOS at 0xC0000"),
                (img[0x7C000:0x7C003] == b"\xFA\xFC\xF4", "stub at 0xFC000"),
                (img[0x7FFF0:0x7FFF5] == b"\xEA\x00\xC0\x00\xF0", "reset vector"),
                (img[0x7A000:0x7C000] == bytes(0x2000), "ESCD free"),
                (img[0x60000:0x70000] == image[:0x10000], "system BIOS at 0xE0000"),
                (sum(img[0x70000:]) % 256 == sum(image[0x10000:]) % 256, "byte sum"),
            ]
            failures += [f"{what}: {name}" for good, name in checks if not good]
    rc, err, _ = compose(tmp, sysbios(), stub=b"\x90" * 0xC00)
    if rc == 0:
        failures.append("a stub past the free gap was accepted")

for f in failures:
    print("FAIL:", f)
print("PASS" if not failures else "")
sys.exit(1 if failures else 0)
