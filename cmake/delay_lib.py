#!/usr/bin/env python3
"""Makes a delay-load import library of a system DLL from its import library: every function the
import library names, imported on first use (through __delayLoadHelper2) rather than when the
DLL that links it loads.

    delay_lib.py NM DLLTOOL IMPORT_LIBRARY DLL_NAME OUTPUT
"""
import os
import re
import subprocess
import sys


def main():
    nm, dlltool, library, dll, output = sys.argv[1:]
    symbols = subprocess.run([nm, "-g", library], check=True, capture_output=True,
                             text=True).stdout
    # "__imp_Name" in 64-bit import libraries, "__imp__Name@bytes" in 32-bit ones.
    names = sorted({m.group(1) for m in re.finditer(r"\b__imp__?(\w+(?:@\d+)?)$", symbols, re.M)})
    if not names:
        sys.exit("no functions in %s" % library)
    definition = output + ".def"
    with open(definition, "w") as f:
        f.write("LIBRARY %s\nEXPORTS\n" % dll)
        f.writelines(name + "\n" for name in names)
    command = [dlltool, "--dllname", dll, "--input-def", definition, "--output-delaylib", output]
    if any("@" in name for name in names):
        command.append("--kill-at")  # imported by the plain name, linked by the stdcall one
    subprocess.run(command, check=True)
    os.remove(definition)


if __name__ == "__main__":
    main()
