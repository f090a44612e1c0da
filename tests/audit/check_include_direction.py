#!/usr/bin/env python3
"""Fails when a source under src/ includes a header of a folder it may not use.

The folders form layers, and the table below lists every edge between them that an include may
follow; any other fails. core holds the seams and the shared types and uses nothing; the two
platform sides of the seams (native, win32) and diagnostics use core alone; protocol is the wire,
never the engine; the engine is given its platform as a bundle of seams; the dialogs and the
plug-in sit on top, the only folders that reach the Windows adapters directly.
"""
import pathlib
import re
import sys

ALLOWED = {
    "core": set(),
    "native": {"core"},
    "win32": {"core"},
    "diagnostics": {"core"},
    "cache": {"core", "diagnostics"},
    "protocol": {"core", "diagnostics"},
    "engine": {"core", "diagnostics", "cache", "protocol"},
    "ui": {"core", "diagnostics", "engine", "win32"},
    "plugin": {"core", "diagnostics", "engine", "ui", "win32"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def violations(src):
    found = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".rc") or not path.is_file():
            continue
        folder = path.relative_to(src).parts[0]
        if folder not in ALLOWED:
            found.append(f"{path}: folder '{folder}' has no place in the layers")
            continue
        for target in INCLUDE.findall(path.read_text(errors="replace")):
            parts = target.split("/")
            if len(parts) < 2:
                continue  # a header beside the source (resource ids, generated files)
            other = parts[0]
            if other == folder:
                continue
            if other not in ALLOWED:
                found.append(f"{path}: includes \"{target}\" from outside the layers")
            elif other not in ALLOWED[folder]:
                found.append(
                    f"{path}: {folder} includes \"{target}\", but {folder} may not use {other}"
                )
    return found


def check_finds_forbidden_edges():
    """The check itself must be able to fail: core reaching up to the engine, and core or another
    portable folder reaching a platform side of the seams, are caught; allowed edges are not."""
    import tempfile

    files = {
        "engine/Zimbler.h": '#include "core/Clock.h"\n#include "protocol/Text.h"\n',
        "core/Clock.h": '#include "engine/Zimbler.h"\n',
        "core/Dates.h": '#include "win32/OwnedHandle.h"\n',
        "protocol/Text.h": '#include "core/Dates.h"\n#include "diagnostics/Debug.h"\n',
        "diagnostics/Debug.h": '#include "win32/OwnedHandle.h"\n',
        "win32/OwnedHandle.h": "",
    }
    with tempfile.TemporaryDirectory() as tmp:
        tree = pathlib.Path(tmp)
        for name, text in files.items():
            (tree / name).parent.mkdir(exist_ok=True)
            (tree / name).write_text(text)
        found = violations(tree)
        expected = [
            'core includes "engine/Zimbler.h"',
            'core includes "win32/OwnedHandle.h"',
            'diagnostics includes "win32/OwnedHandle.h"',
        ]
        assert len(found) == len(expected), found
        for line, text in zip(sorted(found), expected):
            assert text in line, found


def main():
    check_finds_forbidden_edges()
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    found = violations(src)
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) follow no allowed edge between the layers")
        return 1
    print(f"include direction: every include under {src} follows an allowed edge")
    return 0


if __name__ == "__main__":
    sys.exit(main())
