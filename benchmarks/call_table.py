#!/usr/bin/env python3
"""What the adapters' table of Windows calls (src/win32/WinCalls.h) costs in the shipped DLL:
every instruction of the DLL that names the import of a call of the table, by kind. In the
product the table is a constant, so each call through it should be the direct call of its
import (`call *import`), and no instruction should load an import's address into a table.

    call_table.py DLL [--objdump x86_64-w64-mingw32-objdump]
"""

import argparse
import os
import re
import subprocess

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "win32",
                     "WinCalls.h")


def table_calls():
    with open(TABLE) as f:
        return set(re.findall(r"^\s*X\((\w+)\)", f.read(), re.M))


def import_slots(objdump, dll):
    """The address of each imported function's slot in the import address table."""
    out = subprocess.run([objdump, "-p", dll], check=True, capture_output=True,
                         text=True).stdout
    base = int(re.search(r"^ImageBase\s+([0-9a-fA-F]+)", out, re.M).group(1), 16)
    width = 8 if "pei-x86-64" in out or "PE32+" in out else 4
    slots = {}
    thunk = None
    index = 0
    for line in out.splitlines():
        header = re.match(r"^\s*[0-9a-f]{8}\s+[0-9a-f]{8} [0-9a-f]{8} [0-9a-f]{8} [0-9a-f]{8} "
                          r"([0-9a-f]{8})\s*$", line)
        if header:
            thunk, index = int(header.group(1), 16), 0
            continue
        entry = re.match(r"^\s+[0-9a-f]+\s+\d+\s+(\w+)\s*$", line)
        if entry and thunk is not None:
            slots[base + thunk + index * width] = entry.group(1)
            index += 1
    return slots


def measure(dll, objdump="x86_64-w64-mingw32-objdump"):
    """(bytes of the table among the DLL's symbols, instructions that name an import of the
    table by kind, the table's calls) for a DLL whose symbols are in DLL.debug beside it, or in
    itself (a test program)."""
    calls = table_calls()
    slots = {address: name for address, name in import_slots(objdump, dll).items()
             if name in calls}
    symbols = dll + ".debug" if os.path.exists(dll + ".debug") else dll
    names = subprocess.run([objdump.replace("objdump", "nm"), symbols], check=True,
                           capture_output=True, text=True).stdout
    width = 8 if "x86_64" in objdump else 4
    table_bytes = width * len(calls) if re.search(r" g_winCalls$", names, re.M) else 0
    out = subprocess.run([objdump, "-d", dll], check=True, capture_output=True,
                         text=True).stdout
    kinds = {"call": 0, "jump": 0, "load": 0}
    for line in out.splitlines():
        target = re.search(r"# (?:0x)?([0-9a-f]+)\s*$", line)
        if not target or int(target.group(1), 16) not in slots:
            continue
        # "  address:\tbytes\tmnemonic operands"
        word = line.split("\t")[2].replace("rex.W ", "").split()[0]
        kinds["call" if word == "call" else "jump" if word == "jmp" else "load"] += 1
    return table_bytes, kinds, calls


def row(dll, objdump="x86_64-w64-mingw32-objdump"):
    """The row of ./dev bench: the table's bytes in the shipped DLL, and how the DLL reaches the
    imports of its calls (each through the import's own slot: no table in between)."""
    table_bytes, kinds, calls = measure(dll, objdump)
    uses = sum(kinds.values())
    return ("Call table of the adapters (%d Windows calls), shipped win64 DLL" % len(calls),
            "%d B; %d uses of its imports, each direct (%d calls, %d jumps, %d loads of the "
            "import's own slot)" % (table_bytes, uses, kinds["call"], kinds["jump"],
                                    kinds["load"]),
            "0 B (a test build's table: %d B)" % (8 * len(calls)), None, "0 B")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("dll")
    parser.add_argument("--objdump", default="x86_64-w64-mingw32-objdump")
    args = parser.parse_args()
    table_bytes, kinds, calls = measure(args.dll, args.objdump)
    print("table of %d calls: %d bytes among the symbols; uses of its imports: %s"
          % (len(calls), table_bytes, kinds))
    return 0 if table_bytes == 0 and kinds["call"] > 0 else 1


if __name__ == "__main__":
    raise SystemExit(main())
