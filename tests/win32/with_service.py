#!/usr/bin/env python3
"""Runs a command while the test service listens on 127.0.0.1:80 and the test proxy on
127.0.0.1:3128, then stops both; exits with the command's status.

    with_service.py COMMAND [ARGS...]

The service knows the user "wineuser" with the password "winepass"; the proxy wants
"proxyuser" / "proxypass". Both run in this process, so nothing outlives it.
"""

import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e", "service"))
import harkvale_service  # noqa: E402
import test_proxy  # noqa: E402


def bind(make, attempts=30):
    # Another test that holds port 80 ends soon; CTest's lock keeps ours from overlapping.
    for attempt in range(attempts):
        try:
            return make()
        except OSError as e:
            if attempt == attempts - 1:
                raise
            print("waiting for the port: %s" % e, flush=True)
            time.sleep(1)


def main(command):
    service = bind(lambda: harkvale_service.make_server(80, users=[("wineuser", "winepass")]))
    proxy = bind(lambda: test_proxy.make_proxy(3128, "proxyuser", "proxypass"))
    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in (service, proxy)]
    for thread in threads:
        thread.start()
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    try:
        return subprocess.call(command, env=env)
    finally:
        for server in (service, proxy):
            server.shutdown()
            server.server_close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
