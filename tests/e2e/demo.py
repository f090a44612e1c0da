#!/usr/bin/env python3
"""The demo behind ./dev demo: the 64-bit plug-in registered in a fresh Wine prefix, an account
stored, a short playlist played through the test player host in real time against the test
service on 127.0.0.1:80, what the service received and the debug log's tail shown, and what the
demo promises checked: the counted track accepted once, the video and the stream skipped, the
plug-in released quickly. Whatever fails, the service, the Wine processes and the prefixes it
started are stopped, and one line says what failed (exit 1).

    demo.py --build <win64 build folder> [--address 127.0.0.N]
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
DEFAULT_ADDRESS = "127.0.0.1"
# The player host must release the plug-in within this many milliseconds.
RELEASE_MS = 2000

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
release %d
""" % RELEASE_MS


def say(text):
    print("\n== " + text, flush=True)


class Demo:
    """What the demo started, so that every path out of it stops the same things."""

    def __init__(self, args):
        self.address = args.address
        build = os.path.abspath(args.build)
        # A folder per address: a demo test and a demo by hand can run side by side.
        self.work = os.path.join(build, "demo" if args.address == DEFAULT_ADDRESS
                                 else "demo-" + args.address)
        self.options = argparse.Namespace(
            scenario="demo", address=args.address,
            wine_run=os.path.join(ROOT, "tests", "support", "wine-run"),
            prefix=os.path.join(self.work, "prefix"), bits=64,
            plugin=os.path.join(build, "src", "plugin", "wmp_zimbler.dll"),
            host=os.path.join(build, "tests", "e2e", "PlayerHost.exe"), keep=True)
        self.service = None
        self.scenario = None
        self.stop = threading.Event()

    def control(self, path):
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open("http://%s:80%s" % (self.address, path), timeout=5) as answer:
            return json.loads(answer.read().decode("utf-8"))

    def watch_service(self):
        """Prints each request of the plug-in as the service answers it."""
        seen = 0
        while not self.stop.is_set():
            try:
                requests = self.control("/_requests")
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
            self.stop.wait(0.5)

    def start_service(self):
        say("starting the test service on %s:80" % self.address)
        errors_path = os.path.join(self.work, "service-errors.txt")
        with open(errors_path, "w") as errors:
            self.service = subprocess.Popen(
                [sys.executable, os.path.join(HERE, "service", "harkvale_service.py"), "serve",
                 "--address", self.address, "--user", "%s=%s" % (USER, PASSWORD),
                 "--records", os.path.join(self.work, "plays.jsonl")],
                stdout=subprocess.PIPE, stderr=errors, text=True)
        line = self.service.stdout.readline().strip()
        if self.service.poll() is not None or not line.startswith("listening"):
            with open(errors_path) as errors:
                cause = (errors.read().strip().splitlines() or ["no message"])[-1]
            raise scenarios.Failure("the test service did not start on %s:80: %s"
                                    % (self.address, cause))
        print("   service pid %d: %s" % (self.service.pid, line))

    def run(self):
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.start_service()
        self.scenario = scenarios.Scenario(self.options)

        say("making a fresh Wine prefix")
        subprocess.run([os.path.join(ROOT, "tests", "support", "make-wine-prefix"),
                        self.options.prefix], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        # The scenario copies this prefix for itself; the copy is the one the demo uses.
        self.scenario.set_up()

        say("registering the plug-in, setting \"submithost\" to %s and the account" % self.address)
        scenarios.USER, scenarios.PASSWORD = USER, PASSWORD
        self.scenario.register_with_account()

        say("playing the playlist through the test player host (about 40 seconds)")
        watcher = threading.Thread(target=self.watch_service, daemon=True)
        watcher.start()
        result = self.scenario.host(PLAYLIST, live=True)
        time.sleep(1)
        self.stop.set()
        watcher.join()

        say("plays the service accepted")
        records = self.control("/_records")
        for play in records:
            print("   %(artist)s - %(title)s (%(album)s), %(length)d s, played %(time)s UTC, "
                  "user %(user)s, plug-in %(version)s" % play)
        log = self.scenario.log_text()
        say("the tail of the debug log (%s)" % self.scenario.log_path())
        for line in log.splitlines()[-25:]:
            print("   " + line)

        say("what the demo promises")
        scenarios.check([(p["title"], p["user"]) for p in records] == [("Harbour Lights", USER)],
                        "the service accepted the counted track once, for %s" % USER)
        submitted = " ".join(r["body"] for r in self.control("/_requests")
                             if r["method"] == "POST")
        scenarios.check("Holiday" not in submitted and "Live" not in submitted,
                        "neither the video nor the stream was submitted")
        scenarios.check("Skipping submission - Cannot submit Video files" in log and
                        "Skipping submission - Cannot submit HTTP streams" in log,
                        "the log says why the video and the stream were skipped")
        scenarios.check(result.returncode == 0, "the player host ran the playlist and released "
                        "the plug-in within %d ms" % RELEASE_MS)

    def clean_up(self):
        """Stops whatever the demo started, on every path."""
        self.stop.set()
        if self.scenario:
            self.scenario.tear_down()
        # make-wine-prefix waits for its server, but not when it failed half-way.
        subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=self.options.prefix),
                       capture_output=True)
        shutil.rmtree(self.options.prefix, ignore_errors=True)
        if self.service and self.service.poll() is None:
            self.service.send_signal(signal.SIGINT)
            try:
                self.service.wait(5)
            except subprocess.TimeoutExpired:
                self.service.kill()
                self.service.wait()
            say("stopped the test service (pid %d)" % self.service.pid)


def stop_on_signal(number, frame):
    raise KeyboardInterrupt("signal %d" % number)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--address", default=DEFAULT_ADDRESS,
                        help="the test service's loopback address (port 80)")
    args = parser.parse_args()
    # A terminated demo cleans up as an interrupted one does.
    signal.signal(signal.SIGTERM, stop_on_signal)
    signal.signal(signal.SIGHUP, stop_on_signal)
    demo = Demo(args)
    try:
        demo.run()
        say("the demo passed")
        return 0
    except scenarios.Failure as failure:
        message = str(failure)
    except KeyboardInterrupt as interrupt:
        message = "interrupted (%s)" % (interrupt or "Ctrl-C")
    except Exception as error:  # any other fault still ends in one line and a clean machine
        message = "%s: %s" % (type(error).__name__, error)
    finally:
        demo.clean_up()
    print("demo failed: %s" % message, file=sys.stderr, flush=True)
    return 1


if __name__ == "__main__":
    sys.exit(main())
