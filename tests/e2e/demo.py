#!/usr/bin/env python3
"""The demo behind ./dev demo: the 64-bit plug-in registered in a fresh Wine prefix, an account
stored, a short playlist played through the test player host in real time against the test
service on 127.0.0.1:80, and what the service received and the debug log's tail shown.

    demo.py --build <win64 build folder>
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import scenarios  # noqa: E402

USER, PASSWORD = "demo-listener", "demo password"

PLAYLIST = r"""
create
setcore
# A 30-second track: it counts at the first ten-second tick that finds it playing.
item SourceURL=C:\Music\Harbour Lights.mp3|Author=The Quiet Coast|Title=Harbour Lights|Album=Low Tide|Duration=30.4|Track=1
state 3
wait 12
# A video file: never submitted.
state 9
item SourceURL=C:\Videos\holiday.wmv|Author=Home Videos|Title=Holiday|Duration=95
state 3
wait 11
# A stream: never submitted.
state 9
item SourceURL=http://radio.example/live|Author=Radio Example|Title=Live|Duration=0
state 3
wait 11
state 1
setcore null
release 5000
"""


def say(text):
    print("\n== " + text, flush=True)


def control(path):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open("http://127.0.0.1:80" + path, timeout=5) as answer:
        return json.loads(answer.read().decode("utf-8"))


def watch_service(stop):
    """Prints each request of the plug-in as the service answers it."""
    seen = 0
    while not stop.is_set():
        try:
            requests = control("/_requests")
        except OSError:
            requests = []
        for request in requests[seen:]:
            if "verdict" not in request:
                break
            seen += 1
            kind = "handshake " if request["method"] == "GET" else "submission"
            detail = request["target"] if request["method"] == "GET" else request["body"]
            # The challenge response stands for the password: shown masked, as the log does.
            detail = re.sub(r"&s=[0-9a-f]{32}", "&s=" + "*" * 32, detail)
            print("   service: %s -> %s\n            %s" % (kind, request["verdict"], detail),
                  flush=True)
        stop.wait(0.5)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    work = os.path.join(build, "demo")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    say("starting the test service on 127.0.0.1:80")
    service = subprocess.Popen(
        [sys.executable, os.path.join(HERE, "service", "harkvale_service.py"), "serve",
         "--user", "%s=%s" % (USER, PASSWORD), "--records", os.path.join(work, "plays.jsonl")],
        stdout=subprocess.PIPE, text=True)
    line = service.stdout.readline().strip()
    if service.poll() is not None or not line.startswith("listening"):
        print("the test service did not start (is port 80 taken?)", file=sys.stderr)
        return 1
    print("   service pid %d: %s" % (service.pid, line))

    options = argparse.Namespace(
        scenario="demo", wine_run=os.path.join(ROOT, "tests", "support", "wine-run"),
        prefix=os.path.join(work, "prefix"), bits=64,
        plugin=os.path.join(build, "src", "plugin", "wmp_zimbler.dll"),
        host=os.path.join(build, "tests", "e2e", "PlayerHost.exe"), keep=True)
    demo = scenarios.Scenario(options)
    stop = threading.Event()
    try:
        say("making a fresh Wine prefix")
        subprocess.run([os.path.join(ROOT, "tests", "support", "make-wine-prefix"),
                        options.prefix], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        # The scenario copies this prefix for itself; the copy is the one the demo uses.
        demo.set_up()

        say("registering the plug-in, setting \"submithost\" to 127.0.0.1 and the account")
        scenarios.USER, scenarios.PASSWORD = USER, PASSWORD
        demo.register_with_account()

        say("playing the playlist through the test player host (about 40 seconds)")
        watcher = threading.Thread(target=watch_service, args=(stop,), daemon=True)
        watcher.start()
        result = demo.host(PLAYLIST, live=True)
        time.sleep(1)
        stop.set()
        watcher.join()

        say("plays the service accepted")
        for play in control("/_records"):
            print("   %(artist)s - %(title)s (%(album)s), %(length)d s, played %(time)s UTC, "
                  "user %(user)s, plug-in %(version)s" % play)
        say("the tail of the debug log (%s)" % os.path.join(demo.data_dir, "Harkvale.log.txt"))
        for line in demo.log_text().splitlines()[-25:]:
            print("   " + line)
        return 0 if result.returncode == 0 else 1
    except scenarios.Failure as failure:
        print("demo failed: %s" % failure, file=sys.stderr)
        return 1
    finally:
        stop.set()
        demo.tear_down()
        shutil.rmtree(options.prefix, ignore_errors=True)
        service.send_signal(signal.SIGINT)
        try:
            service.wait(5)
        except subprocess.TimeoutExpired:
            service.kill()
        say("stopped the test service (pid %d)" % service.pid)


if __name__ == "__main__":
    sys.exit(main())
