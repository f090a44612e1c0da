#!/usr/bin/env python3
"""Fails when a source under src/ includes a header of a folder above its own.

The folders form layers, each using only those below it: core (the seams and shared types) at
the bottom, the platform sides of the seams (native, win32) on core alone, then diagnostics,
cache, protocol (the wire, never the engine), engine, and the dialogs and the plug-in on top.
"""
import pathlib
import re
import sys

LAYERS = {
    "core": 0,
    "native": 1,
    "win32": 1,
    "diagnostics": 2,
    "cache": 3,
    "protocol": 4,
    "engine": 5,
    "ui": 6,
    "plugin": 7,
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def violations(src):
    found = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".rc") or not path.is_file():
            continue
        folder = path.relative_to(src).parts[0]
        if folder not in LAYERS:
            found.append(f"{path}: folder '{folder}' has no place in the layers")
            continue
        for target in INCLUDE.findall(path.read_text(errors="replace")):
            parts = target.split("/")
            if len(parts) < 2:
                continue  # a header beside the source (resource ids, generated files)
            other = parts[0]
            if other == folder:
                continue
            if other not in LAYERS:
                found.append(f"{path}: includes \"{target}\" from outside the layers")
            elif LAYERS[other] >= LAYERS[folder]:
                found.append(f"{path}: {folder} includes \"{target}\", which is not below it")
    return found


def check_finds_upward_include():
    """The check itself must be able to fail: a core header that includes the engine is caught."""
    import tempfile

    with tempfile.TemporaryDirectory() as tmp:
        tree = pathlib.Path(tmp)
        (tree / "core").mkdir()
        (tree / "engine").mkdir()
        (tree / "engine" / "Zimbler.h").write_text('#include "core/Clock.h"\n')
        (tree / "core" / "Clock.h").write_text('#include "engine/Zimbler.h"\n')
        found = violations(tree)
        assert len(found) == 1 and "core includes \"engine/Zimbler.h\"" in found[0], found


def main():
    check_finds_upward_include()
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    found = violations(src)
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) point upward or sideways")
        return 1
    print(f"include direction: every include under {src} points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
