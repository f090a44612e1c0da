#!/usr/bin/env python3
"""Settings saved by the engine, read back with Wine's `reg query` in the same prefix.

    settings_registry.py WINE_RUN PREFIX BITS TEST_EXE

Checks the documented value names and types, that the password and proxy password are
protected REG_BINARY values that never hold the secret in the clear, that the read-only
switches are never written, and that a legacy REG_SZ password is read and saved protected.
"""

import os
import subprocess
import sys

# The engine under test stores its settings under a key of its own.
KEY = r"HKCU\Software\Harkvale\Wine Engine Test"
DIGEST = "5ebe2294ecd0e0f08eab7690d2a6ee69"
PROXY_PASS = "ppass-secret"

SAVED = {
    "username": ("REG_SZ", "wineuser"),
    "password": ("REG_BINARY", None),
    "pluginenabled": ("REG_DWORD", "0x1"),
    "forceconnection": ("REG_DWORD", "0x0"),
    "showupgradeinfo": ("REG_DWORD", "0x1"),
    "useproxy": ("REG_DWORD", "0x1"),
    "proxyserver": ("REG_SZ", "proxy.lan"),
    "proxyport": ("REG_DWORD", "0xc38"),
    "useproxyauth": ("REG_DWORD", "0x1"),
    "proxyuser": ("REG_SZ", "puser"),
    "proxypass": ("REG_BINARY", None),
    "includedir0": ("REG_BINARY", "00000000" + "C:\\MUSIC\\".encode().hex().upper()),
    "includedir1": ("REG_BINARY", "01000000" + "C:\\MUSIC\\SPOKEN\\".encode().hex().upper()),
    "includedircount": ("REG_DWORD", "0x2"),
}


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def run_test(wine_run, prefix, bits, exe, case):
    result = subprocess.call([wine_run, prefix, bits, exe, "-tc=" + case])
    if result == 77:
        sys.exit(77)
    check(result == 0, "the engine's test case failed: " + case)


def reg(prefix, *args):
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
    return subprocess.run(["/usr/lib/wine/wine64", "reg"] + list(args), env=env,
                          capture_output=True, text=True, check=True).stdout


def query(prefix):
    values = {}
    for line in reg(prefix, "query", KEY).splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) >= 2 and parts[1].startswith("REG_"):
            values[parts[0]] = (parts[1], parts[2] if len(parts) == 3 else "")
    return values


def check_protected(values, name, secret):
    kind, data = values[name]
    check(kind == "REG_BINARY", "%s is %s, not REG_BINARY" % (name, kind))
    check(len(data) > 2 * len(secret), "%s holds too few bytes to be protected" % name)
    for clear in (secret.encode().hex(), secret.encode("utf-16-le").hex()):
        check(clear.upper() not in data.upper(), "%s holds the secret in the clear" % name)


def main(wine_run, prefix, bits, exe):
    subprocess.call(["/usr/lib/wine/wine64", "reg", "delete", KEY, "/f"],
                    env=dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all"),
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run_test(wine_run, prefix, bits, exe, "settings: the engine saves every setting")
    values = query(prefix)
    check(set(values) == set(SAVED), "values written: %s" % sorted(values))
    for name, (kind, data) in SAVED.items():
        check(values[name][0] == kind, "%s is %s, not %s" % (name, values[name][0], kind))
        if data is not None:
            got = values[name][1]
            check(got.startswith(data) if kind == "REG_BINARY" else got == data,
                  "%s holds %r, not %r" % (name, got, data))
            if kind == "REG_BINARY":
                check(len(got) == 2 * 264, "%s is %d bytes, not 264" % (name, len(got) // 2))
    check_protected(values, "password", DIGEST)
    check_protected(values, "proxypass", PROXY_PASS)

    # An older version kept the digest as REG_SZ; "logsubs" is a switch set by hand.
    reg(prefix, "add", KEY, "/v", "password", "/t", "REG_SZ", "/d", DIGEST, "/f")
    reg(prefix, "add", KEY, "/v", "logsubs", "/t", "REG_DWORD", "/d", "1", "/f")
    run_test(wine_run, prefix, bits, exe,
             "settings: a legacy password in the clear is read and saved protected")
    values = query(prefix)
    check_protected(values, "password", DIGEST)
    check(values["logsubs"] == ("REG_DWORD", "0x1"), "logsubs changed: %s" % (values["logsubs"],))
    print("settings in the registry: %d values as documented" % len(values))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(*sys.argv[1:5]))
    except Failure as e:
        print("FAILED: %s" % e)
        sys.exit(1)
