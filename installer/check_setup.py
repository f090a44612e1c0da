#!/usr/bin/env python3
"""Checks what an installer carries without running it (7-Zip reads NSIS installers): its stub
kind, that every file it installs is byte for byte the one given, and that it carries nothing
else but the installer's own pieces (so no helper program rides along).

    check_setup.py <setup.exe> --stub "NSIS-3 Unicode" --file <name in installer>=<local file>...

Names are as 7-Zip shows them ("$PROGRAMFILES/Harkvale/wmp_zimbler.dll"); a name the installer
carries twice (the 32-bit and the 64-bit plug-in) is given twice, in the script's order.
"""

import argparse
import hashlib
import os
import re
import subprocess
import sys
import tempfile

# The installer's own pieces: its uninstaller, the NSIS plug-ins it calls and its pages' picture.
PIECES = ["$PROGRAMFILES/Harkvale/Uninstall.exe", "$PLUGINSDIR/System.dll",
          "$PLUGINSDIR/UserInfo.dll", "$PLUGINSDIR/nsDialogs.dll", "$PLUGINSDIR/modern-wizard.bmp"]


def entries(setup):
    """The installer's stub description and its files, as [(name, sha256)]."""
    listing = subprocess.run(["7z", "l", "-slt", setup], check=True, capture_output=True,
                             text=True).stdout
    stub = ""
    for line in listing.splitlines():
        if line.startswith("SubType = "):
            stub = line[len("SubType = "):]
    files = []
    with tempfile.TemporaryDirectory() as folder:
        # -aou: a second file of the same name is extracted as name_1.ext.
        subprocess.run(["7z", "x", "-aou", "-o" + folder, setup], check=True,
                       capture_output=True)
        for root, _, names in os.walk(folder):
            for name in names:
                path = os.path.join(root, name)
                carried = re.sub(r"_\d+(\.\w+)$", r"\1", os.path.relpath(path, folder))
                with open(path, "rb") as f:
                    files.append((carried, hashlib.sha256(f.read()).hexdigest()))
    return stub, files


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("setup")
    parser.add_argument("--stub", required=True, help='e.g. "NSIS-3 Unicode" for the x86 stub')
    parser.add_argument("--file", action="append", default=[], help="name=local file")
    args = parser.parse_args()
    stub, files = entries(args.setup)
    failures = []
    if stub != args.stub:
        failures.append("stub is %r, not %r" % (stub, args.stub))
    carried = {}
    for name, digest in files:
        carried.setdefault(name, []).append(digest)
    expected = {}
    for pair in args.file:
        name, path = pair.split("=", 1)
        with open(path, "rb") as f:
            expected.setdefault(name, []).append(hashlib.sha256(f.read()).hexdigest())
    for name, digests in expected.items():
        if sorted(carried.get(name, [])) != sorted(digests):
            failures.append("%s: carried %d file(s) that differ from the %d given"
                            % (name, len(carried.get(name, [])), len(digests)))
    unexpected = sorted(set(carried) - set(expected) - set(PIECES))
    if unexpected:
        failures.append("carries files nobody asked for: %s" % ", ".join(unexpected))
    for failure in failures:
        print("FAIL", failure)
    if not failures:
        print("ok   %s: %s stub, %d files as built" % (args.setup, stub, len(args.file)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
