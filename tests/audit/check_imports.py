#!/usr/bin/env python3
"""Checks that Windows DLLs load on Windows XP: they import only system DLLs and no function that
later versions added; with --exports, that the named functions are exported undecorated.

Each DLL's headers must ask for ASLR (dynamic base, with its relocations kept), DEP (NX
compatible) and, in a 64-bit DLL, high-entropy addresses; no section may be both writable and
executable. With --stack-protector its symbol table must hold the stack canary's guard. With
--headers-only only these headers are checked (the installer and its uninstaller: NSIS's stub
imports what it needs and carries no symbols), and --relocations-stripped lets pass the one flaw
known of that stub: it carries no relocations, so it cannot move even though it asks for ASLR.

In a 32-bit DLL the calling conventions are checked too, from its symbol table (in DLL.debug
beside a stripped DLL): every system function but the C runtime's is reached through its stdcall
name (Name@bytes) and no C runtime one is, and with --stdcall Name@bytes the export Name is
defined as stdcall with that many bytes of arguments. A mismatch there upsets the stack in the
32-bit build only."""
import argparse
import os
import re
import struct
import subprocess
import sys

SYSTEM_DLLS = {
    "kernel32.dll", "msvcrt.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "wininet.dll",
    "rasapi32.dll", "ws2_32.dll", "wsock32.dll", "crypt32.dll", "shell32.dll", "shlwapi.dll",
    "ole32.dll", "oleaut32.dll", "comctl32.dll", "comdlg32.dll", "version.dll",
}

# Functions the system DLLs gained after Windows XP, which a DLL for every player must not import.
LATER_FUNCTIONS = re.compile(
    r"^(GetTickCount64|\w*SRWLock\w*|\w*ConditionVariable\w*|InitOnce\w+|Fls(Alloc|Free|GetValue|SetValue)"
    r"|GetCurrentProcessorNumber\w*|GetLocaleInfoEx|LCMapStringEx|CompareStringEx"
    r"|CreateSymbolicLink\w*|GetFinalPathNameByHandle\w*|SetFileInformationByHandle"
    r"|GetFileInformationByHandleEx|Create(Event|Mutex|Semaphore|WaitableTimer)Ex[AW]"
    r"|InitializeCriticalSectionEx|GetSystemTimePreciseAsFileTime|WaitOnAddress|WakeByAddress\w*"
    r"|RaiseFailFastException|GetErrorMode|\w+Transacted[AW]?|CancelIoEx|QueryFullProcessImageName\w*"
    r"|InterlockedCompareExchange64|GetThreadId|GetProcessId|Wow64\w+)$")


def imports(objdump, dll):
    text = subprocess.run([objdump, "-p", dll], check=True, capture_output=True, text=True).stdout
    table, current = {}, None
    for line in text.splitlines():
        match = re.match(r"\s*DLL Name: (\S+)", line)
        if match:
            current = match.group(1).lower()
            table[current] = []
            continue
        if current and re.match(r"^\s*$", line):
            current = None
            continue
        match = re.match(r"^\s+[0-9a-fA-F]+\s+(?:<none>\s+)?([0-9a-fA-F]+\s+)?(\w+)\s*$", line)
        if current and match:
            table[current].append(match.group(2))
    return table, text


# System functions outside the C runtime that are cdecl (they take variable arguments).
CDECL_SYSTEM_FUNCTIONS = {"wsprintfA", "wsprintfW", "DbgPrint"}


def symbols(objdump, dll):
    # A stripped DLL keeps its symbol table in the debug file beside it (DLL.debug).
    if os.path.exists(dll + ".debug"):
        dll += ".debug"
    text = subprocess.run([objdump, "-t", dll], check=True, capture_output=True, text=True).stdout
    return {m.group(1) for m in re.finditer(r"\(scl\s+2\)\s+\(nx \d+\)\s+0x[0-9a-f]+\s+(\S+)", text)}


def calling_convention_failures(dll, table, defined, stdcall_exports):
    failures = []
    if not defined:
        return [f"{dll}: no symbol table to check calling conventions against"]
    for name, functions in sorted(table.items()):
        for function in functions:
            stdcall = any(s.startswith("__imp__" + function + "@") for s in defined)
            if name == "msvcrt.dll" or function in CDECL_SYSTEM_FUNCTIONS:
                if stdcall:
                    failures.append(f"{dll}: {name}!{function} is reached as stdcall, not cdecl")
            elif not stdcall:
                failures.append(f"{dll}: {name}!{function} is not reached through its stdcall name")
    for export in stdcall_exports:
        if "_" + export not in defined:
            failures.append(f"{dll}: {export.split('@')[0]} is not defined as stdcall {export}")
        if "_" + export.split("@")[0] in defined:
            failures.append(f"{dll}: {export.split('@')[0]} is also defined undecorated (cdecl)")
    return failures


DYNAMIC_BASE, NX_COMPAT, HIGH_ENTROPY_VA, RELOCS_STRIPPED = 0x40, 0x100, 0x20, 0x1
SECTION_EXECUTE, SECTION_WRITE = 0x20000000, 0x80000000


def header_failures(dll, relocations_stripped=False):
    """What the PE headers lack of ASLR and DEP, and sections both writable and executable."""
    with open(dll, "rb") as f:
        image = f.read()
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        return [f"{dll}: not a PE image"]
    sections, optional_size, characteristics = struct.unpack_from("<2xH12xHH", image, pe + 4)
    optional = pe + 24
    is64 = struct.unpack_from("<H", image, optional)[0] == 0x20B
    dll_characteristics = struct.unpack_from("<H", image, optional + 70)[0]
    wanted = {"DYNAMIC_BASE (ASLR)": DYNAMIC_BASE, "NX_COMPAT (DEP)": NX_COMPAT}
    if is64:
        wanted["HIGH_ENTROPY_VA"] = HIGH_ENTROPY_VA
    failures = [f"{dll}: the headers do not set {name}"
                for name, flag in wanted.items() if not dll_characteristics & flag]
    if characteristics & RELOCS_STRIPPED and not relocations_stripped:
        failures.append(f"{dll}: its relocations are stripped, so it cannot move (no ASLR)")
    for index in range(sections):
        entry = optional + optional_size + 40 * index
        name = image[entry:entry + 8].rstrip(b"\0").decode("latin-1")
        flags = struct.unpack_from("<I", image, entry + 36)[0]
        if flags & SECTION_EXECUTE and flags & SECTION_WRITE:
            failures.append(f"{dll}: section {name} is both writable and executable")
    return failures


def exports(text):
    names, inside = [], False
    for line in text.splitlines():
        if "[Ordinal/Name Pointer] Table" in line:
            inside = True
            continue
        if inside:
            match = re.match(r"^\s+\[\s*\d+\]\s+(\S+)\s*$", line)
            if not match:
                break
            names.append(match.group(1))
    return names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", default="objdump")
    parser.add_argument("--exports", nargs="*", default=[])
    parser.add_argument("--stdcall", nargs="*", default=[],
                        help="Name@bytes: exports a 32-bit DLL defines as stdcall")
    parser.add_argument("--stack-protector", action="store_true",
                        help="the DLLs were built with stack canaries")
    parser.add_argument("--headers-only", action="store_true",
                        help="check the headers only (ASLR, DEP, no writable code)")
    parser.add_argument("--relocations-stripped", action="store_true",
                        help="the images are known to carry no relocations (NSIS's stub)")
    parser.add_argument("dlls", nargs="+")
    args = parser.parse_args()
    failures = []
    for dll in args.dlls:
        if args.headers_only:
            failures += header_failures(dll, args.relocations_stripped)
            print(f"{dll}: headers checked")
            continue
        table, text = imports(args.objdump, dll)
        if not table:
            failures.append(f"{dll}: no import table found")
        for name, functions in sorted(table.items()):
            if name not in SYSTEM_DLLS:
                failures.append(f"{dll}: imports {name}, which is not a system DLL")
            for function in functions:
                if LATER_FUNCTIONS.match(function):
                    failures.append(f"{dll}: imports {name}!{function}, which Windows XP lacks")
        if re.search(r"file format pei-i386", text):
            failures += calling_convention_failures(dll, table, symbols(args.objdump, dll),
                                                    args.stdcall)
        failures += header_failures(dll, args.relocations_stripped)
        if args.stack_protector and not any(
                s.lstrip("_") == "stack_chk_guard" for s in symbols(args.objdump, dll)):
            failures.append(f"{dll}: no stack canary guard (__stack_chk_guard) in its symbols")
        found = exports(text)
        for wanted in args.exports:
            if wanted not in found:
                failures.append(f"{dll}: does not export {wanted} undecorated (exports: {found})")
        print(f"{dll}: {sum(len(f) for f in table.values())} imports from {', '.join(sorted(table))}")
    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
