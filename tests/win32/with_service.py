#!/usr/bin/env python3
"""Runs a command while the test service listens on ADDRESS:80 and the test proxy on
ADDRESS:3128, then stops both; exits with the command's status.

    with_service.py --address 127.0.0.N COMMAND [ARGS...]

The command finds the address in ZIMBLER_SERVICE_ADDRESS. Each test gets a loopback address of
its own, so tests run side by side. The service knows the user "wineuser" with the password
"winepass"; the proxy wants "proxyuser" / "proxypass". Both run in this process, so nothing
outlives it.
"""

import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e", "service"))
import harkvale_service  # noqa: E402
import test_proxy  # noqa: E402


def bind(make, deadline=30):
    # The address is this test's; a run of the same test in another build may hold it briefly.
    end = time.time() + deadline
    while True:
        try:
            return make()
        except OSError as e:
            if time.time() > end:
                raise
            print("waiting for the port: %s" % e, flush=True)
            time.sleep(0.5)


def main(argv):
    if len(argv) < 3 or argv[0] != "--address":
        print(__doc__, file=sys.stderr)
        return 2
    address, command = argv[1], argv[2:]
    service = bind(lambda: harkvale_service.make_server(80, address,
                                                        users=[("wineuser", "winepass")]))
    proxy = bind(lambda: test_proxy.make_proxy(3128, "proxyuser", "proxypass", address=address))
    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in (service, proxy)]
    for thread in threads:
        thread.start()
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["ZIMBLER_SERVICE_ADDRESS"] = address
    try:
        return subprocess.call(command, env=env)
    finally:
        for server in (service, proxy):
            server.shutdown()
            server.server_close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
