#!/usr/bin/env python3
"""Secrets scan: after runs with an account and an authenticating proxy configured, neither
password nor the account password's digest is found in the clear in anything the plug-in leaves
behind: the registry export, the debug log at every level (debugoverride 1 and 0), the submission
log, the cache file, and every request the test service and the proxy saw.

    secrets_scan.py --address 127.0.0.N --proxy-address 127.0.0.M --wine-run W --prefix P
                    --bits 64 --plugin DLL --host EXE [--keep]

The service and the proxy listen on loopback addresses of their own.
"""

import argparse
import hashlib
import json
import os
import re
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "service"))
import harkvale_service  # noqa: E402
import scenarios  # noqa: E402
import test_proxy  # noqa: E402
from scenarios import check  # noqa: E402

PROXY_PORT = 3128
PROXY_USER, PROXY_PASSWORD = "proxyjoe", "pr0xy Secret 9"
TRACK = "item SourceURL=C:\\Music\\%s.mp3|Author=Quiet Band|Title=%s|Album=Hidden|Duration=31"


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def registry_text(export):
    """A `reg export` file as text, with every hex value also given as the bytes it holds."""
    for encoding in ("utf-16", "latin-1"):
        try:
            text = export.decode(encoding)
            break
        except UnicodeDecodeError:
            continue
    decoded = []
    for match in re.finditer(r"hex(?:\([0-9a-f]+\))?:((?:[0-9a-f]{2},?(?:\\\r?\n\s*)?)+)", text):
        data = bytes(int(b, 16) for b in re.findall(r"[0-9a-f]{2}", match.group(1)))
        decoded.append(data.decode("latin-1"))
        decoded.append(data.decode("utf-16-le", errors="replace"))
    return text + "\n" + "\n".join(decoded)


def main():
    parser = argparse.ArgumentParser()
    for name in ("--address", "--proxy-address", "--wine-run", "--prefix", "--plugin", "--host"):
        parser.add_argument(name, required=True)
    parser.add_argument("--bits", type=int, default=64)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    args.scenario = "secrets"
    SERVICE_ADDRESS, PROXY_ADDRESS = args.address, args.proxy_address
    scenarios.skip_unless_32bit_runs(args.bits, "32-bit Wine cannot run on this machine")
    run = scenarios.Scenario(args)
    service = proxy = None
    try:
        run.set_up()
        service = serve(harkvale_service.make_server(
            80, SERVICE_ADDRESS, users=[(scenarios.USER, scenarios.PASSWORD)]))
        proxy = serve(test_proxy.make_proxy(PROXY_PORT, PROXY_USER, PROXY_PASSWORD,
                                            address=PROXY_ADDRESS))
        check(run.regsvr32().returncode == 0, "regsvr32 registers the plug-in")
        run.reg_add(scenarios.SETTINGS_KEY, "submithost", "REG_SZ", SERVICE_ADDRESS)
        run.reg_add(scenarios.SETTINGS_KEY, "logsubs", "REG_DWORD", "1")
        run.wine(args.host, "--account", scenarios.USER, scenarios.PASSWORD, PROXY_ADDRESS,
                 str(PROXY_PORT), PROXY_USER, PROXY_PASSWORD)

        logs = {}
        for level, refused in (("1", False), ("0", True)):
            run.reg_add(scenarios.SETTINGS_KEY, "debugoverride", "REG_DWORD", level)
            if refused:  # the second run's play never arrives, so it is left in the cache file
                harkvale_service.control("POST", "/_faults", {"on": "submit", "times": 9,
                                                              "drop": True},
                                         address=SERVICE_ADDRESS)
            result = run.host("\n".join([
                "create", "setcore", "wait 2", TRACK % ("s" + level, "Song " + level),
                "state 3", "wait 13", "state 1", "setcore null", "release 5000"]))
            check(result.returncode == 0, "the host played with debugoverride %s" % level)
            logs["debug log at debugoverride " + level] = run.log_text()

        accepted = [r["title"] for r in service.state.records]
        check(accepted == ["Song 1"], "the first play went through the proxy: %r" % accepted)
        check(any(s.get("status") == 200 for s in proxy.seen),
              "the proxy forwarded with authentication")
        check(os.path.exists(run.cache_file()), "the dropped play is in the cache file")

        places = dict(logs)
        for name in ("zimblog.txt", "harkvale.99.cache"):
            path = os.path.join(run.data_dir, name)
            check(os.path.exists(path), "%s was written" % name)
            with open(path, "rb") as f:
                places[name] = f.read().decode("latin-1")
        export = os.path.join(run.work, "settings.reg")
        run.reg("export", "HKEY_CURRENT_USER\\Software\\Harkvale", scenarios.windows_path(export),
                "/y")
        with open(export, "rb") as f:
            places["registry export"] = registry_text(f.read())
        check(all(re.search(r'"%s"=hex:[0-9a-f]' % name, places["registry export"])
                  for name in ("password", "proxypass")),
              "both passwords are in the export, as binary values")
        with service.state.lock:
            places["service requests"] = json.dumps(service.state.requests, default=str)
        with proxy.lock:
            places["proxy requests"] = json.dumps(proxy.seen)

        digest = hashlib.md5(scenarios.PASSWORD.encode()).hexdigest()
        secrets = {"account password": scenarios.PASSWORD, "proxy password": PROXY_PASSWORD,
                   "account password's digest": digest}
        for place, text in sorted(places.items()):
            for what, secret in secrets.items():
                found = [form for form in {secret, secret.upper(), secret.replace(" ", "+"),
                                           secret.replace(" ", "%20")} if form in text]
                check(not found, "no %s in the clear in the %s" % (what, place))
        return 0
    except scenarios.Failure:
        return 1
    finally:
        for server in (service, proxy):
            if server:
                server.shutdown()
                server.server_close()
        run.tear_down()


if __name__ == "__main__":
    sys.exit(main())
