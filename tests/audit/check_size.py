#!/usr/bin/env python3
"""Checks that a stripped DLL is under its size limit: check_size.py DLL LIMIT_KB."""
import os
import sys


def main():
    dll, limit_kb = sys.argv[1], int(sys.argv[2])
    size = os.path.getsize(dll)
    if size >= limit_kb * 1024:
        print(f"{dll}: {size} bytes, not under {limit_kb} KB ({limit_kb * 1024} bytes)")
        return 1
    print(f"{dll}: {size} bytes, under {limit_kb} KB ({limit_kb * 1024} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
