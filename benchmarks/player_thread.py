"""The player's thread under Wine: the plug-in registered in a prefix of its own and driven by the
test player host against the test service on an address of its own (127.0.0.60, named by the
"submithost" value, so no other run's port 80 is disturbed). The host times its calls on the
player's thread (OnTrackPlay through the Playing event, PlayStateChange, the status report) while
the service hangs, while a cache batch is in flight and while single plays are written into the
cache file ahead of their requests, and reads its private bytes. The start and the end of the
player's life (CoCreateInstance, SetCore, the final release) are timed beside the empty plug-in,
built the same way, in the same prefix and the same round.

    measure(build_dir) -> rows of (figure, value, limit, ratio, goal) for run_bench.py
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import scenarios  # noqa: E402
from scenarios import harkvale_service  # noqa: E402

ADDRESS = "127.0.0.60"
RECORD = [("artist", 128), ("title", 128), ("album", 128), ("track", 128), ("played", 20),
          ("length", 6), ("path", 260), ("extension", 5)]
CALLS = 1000
PLAY = "item SourceURL=C:\\Music\\timed.mp3|Author=Timed Band|Title=Timed|Album=Clock|Duration=300"
# Counted at the first or second tick that finds it playing.
SHORT_PLAY = PLAY.replace("Duration=300", "Duration=30")


def cache_bytes(count):
    """`count` valid records as the cache file holds them, oldest first."""
    out = b""
    for n in range(count):
        values = {"artist": "Cached %d" % n, "title": "Title", "album": "Album",
                  "played": "2026-12-16 12:%02d:%02d" % (n // 60 % 60, n % 60), "length": "215",
                  "path": "C:\\Music\\song.mp3", "extension": "mp3"}
        for name, size in RECORD:
            out += values.get(name, "").encode("latin-1").ljust(size, b"\0")[:size]
    return out


class Run:
    def __init__(self, build, address):
        build = os.path.abspath(build)
        self.address = address
        self.args = argparse.Namespace(
            scenario="bench", address=address, wine_run=os.path.join(HERE, "..", "tests", "support", "wine-run"),
            prefix=os.path.join(build, "wineprefix"), bits=64, keep=False,
            plugin=os.path.join(build, "src", "plugin", "wmp_zimbler.dll"),
            host=os.path.join(build, "tests", "e2e", "PlayerHost.exe"))
        if not os.path.exists(os.path.join(self.args.prefix, "system.reg")):
            subprocess.run([os.path.join(HERE, "..", "tests", "support", "make-wine-prefix"),
                            self.args.prefix, "64"], check=True, capture_output=True)
        self.scenario = scenarios.Scenario(self.args)
        self.server = None

    def start(self, cached=0):
        s = self.scenario
        s.set_up()
        self.server = harkvale_service.make_server(80, address=self.address,
                                                   users=[(scenarios.USER, scenarios.PASSWORD)])
        self.server.state.host_name = self.address
        # A hanging answer finds its connection gone once the host has ended: nothing to report.
        self.server.handle_error = lambda request, address: None
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        scenarios.check(s.regsvr32().returncode == 0, "regsvr32 registers the plug-in")
        s.reg_add(scenarios.SETTINGS_KEY, "submithost", "REG_SZ", self.address)
        s.wine(s.args.host, "--account", scenarios.USER, scenarios.PASSWORD)
        if cached:
            # The user's data folder, before the plug-in's first start makes it.
            os.makedirs(os.path.dirname(s.cache_file()), exist_ok=True)
            with open(s.cache_file(), "wb") as f:
                f.write(cache_bytes(cached))

    def faults(self, faults):
        with self.server.state.lock:
            self.server.state.faults.extend(faults)

    def host(self, lines):
        result = self.scenario.host("\n".join(lines), timeout=600)
        scenarios.check(result.returncode == 0, "the host ran the timed script")
        return result.stdout

    def stop(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()
        self.scenario.tear_down()

    def submits(self):
        with self.server.state.lock:
            return sum(1 for r in self.server.state.requests if r["method"] == "POST")

    def singles(self):
        with self.server.state.lock:
            return sum(1 for r in self.server.state.requests
                       if r["method"] == "POST" and "&a[1]=" not in r["body"])


def parse(output):
    timings, memory = {}, {}
    for line in output.splitlines():
        match = re.search(r"timing (\w+) n=\d+ p50=([\d.]+) p99=([\d.]+) max=([\d.]+) us", line)
        if match:
            timings[match.group(1)] = tuple(float(v) for v in match.group(2, 3, 4))
        match = re.search(r"memory (\w+) private=(\d+) working=(\d+) heap=(\d+) bytes", line)
        if match:
            memory[match.group(1)] = tuple(int(v) for v in match.group(2, 3, 4))
    return timings, memory


def timing_script(calls, spacing_ms):
    return ["time %s %d %d" % (what, calls, spacing_ms) for what in ("status", "onplay", "state")]


def measure_round(build, calls, address):
    """One round of the three conditions: (timings while the service hangs, timings with a batch
    in flight, batches sent, memory of the first run, memory of the second, timings while single
    plays are written ahead, single plays sent)."""
    # The service hangs: the handshake never gets its answer while the calls are timed.
    run = Run(build, address)
    try:
        run.start()
        run.faults([{"on": "any", "times": 100, "delay": 120}])
        out = run.host(["memory empty", "create", "setcore", "wait 3", "memory started", PLAY,
                        "state 3"] + timing_script(calls, 1) + ["setcore null", "release 5000"])
    finally:
        run.stop()
    hang_timings, hang_memory = parse(out)

    # Batches in flight: 1000 plays cached, each batch of 50 answered after four seconds. A batch
    # goes at most every 15 seconds after the last answer, at a tick, so each kind of call is
    # timed over 20 seconds (1000 calls 20 ms apart): every window sees a batch sent (the tick
    # logs its 50 plays) and an answer (its rewrite of the cache file).
    spacing = 20
    run = Run(build, address)
    try:
        run.start(cached=1000)
        run.faults([{"on": "submit", "times": 100, "delay": 4}])
        out = run.host(["memory empty", "create", "setcore", "wait 11", "memory cached1000", PLAY,
                        "state 3"] + timing_script(calls, spacing) +
                       ["memory after", "setcore null", "release 5000"])
        batches = run.submits()
    finally:
        run.stop()
    batch_timings, memory = parse(out)

    # Single plays: the cache is empty and a 30-second track counts at a tick while the status
    # report (and then pause and resume) are timed, 20 ms apart: the tick writes the play into the
    # cache file before its request leaves, and the answer, four seconds later, rewrites the file
    # without it. The Playing event starts its play anew at every call, so no play counts while it
    # is timed; it takes no lock that the write holds.
    run = Run(build, address)
    try:
        run.start()
        run.faults([{"on": "single", "times": 100, "delay": 4}])
        out = run.host(["create", "setcore", "wait 3", SHORT_PLAY, "state 3",
                        "time status %d %d" % (calls, spacing),
                        "time onplay %d %d" % (calls, spacing), SHORT_PLAY, "state 3",
                        "time state %d %d" % (calls, spacing), "setcore null", "release 5000"])
        singles = run.singles()
    finally:
        run.stop()
    single_timings, _ = parse(out)
    return hang_timings, batch_timings, batches, hang_memory, memory, single_timings, singles


def percentile(values, p):
    ordered = sorted(values)
    return ordered[(len(ordered) * p + 99) // 100 - 1]


def measure_start_round(build, address, processes, cycles):
    """One round of starts and ends, the empty plug-in and ours in turn, each in `processes` host
    processes of `cycles` lives (create, SetCore, 100 ms of messages, SetCore with null, final release) while the
    service hangs: {kind: (first creations in us, SetCore in us, releases in ms)}."""
    run = Run(build, address)
    samples = {kind: ([], [], []) for kind in ("empty", "plugin")}
    try:
        run.start(cached=1000)
        s = run.scenario
        s.reg_add(scenarios.SETTINGS_KEY, "debugoverride", "REG_DWORD", "1")
        empty = os.path.join(s.plugin_dir, "empty_plugin.dll")
        shutil.copy(os.path.join(os.path.dirname(s.args.host), "empty_plugin.dll"), empty)
        s.wine("regsvr32", "/s", scenarios.windows_path(empty))
        run.faults([{"on": "any", "times": 100000, "delay": 120}])
        for _ in range(processes):
            for kind in ("empty", "plugin"):
                life = ["create" + (" empty" if kind == "empty" else ""), "setcore", "wait 0.1", "setcore null",
                        "release"]
                out = run.host(life * cycles)
                creates, setcores, releases = samples[kind]
                creates.append(float(re.findall(r"sample create ([\d.]+) us", out)[0]))
                setcores.extend(float(v) for v in re.findall(r"sample setcore ([\d.]+) us", out))
                releases.extend(float(v) for v in re.findall(r"released in ([\d.]+) ms", out))
    finally:
        run.stop()
    return samples


def start_rows(build, rounds, brief, address):
    processes, cycles = (1, 3) if brief else (3, 40)
    results = [measure_start_round(build, address, processes, cycles) for _ in range(rounds)]

    def median(values):
        return sorted(values)[len(values) // 2]

    def ratios(text, values, limits):
        text += "%.2f" % median([v / l for v, l in zip(values, limits)])
        if rounds > 1:
            all_ratios = [v / l for v, l in zip(values, limits)]
            text += " (%.2f, %.2f)" % (min(all_ratios), max(all_ratios))
        return text

    # CoCreateInstance: the first in each process, which loads the DLL; each round's median.
    ours = [median(r["plugin"][0]) for r in results]
    empty = [median(r["empty"][0]) for r in results]
    rows = [("CoCreateInstance, first in the process (DLL load, class factory, object)",
             "%.0f us" % median(ours), "%.0f us empty plug-in" % median(empty),
             ratios("", ours, empty), "<= 1.2")]
    ours = [percentile(r["plugin"][1], 99) for r in results]
    empty = [percentile(r["empty"][1], 99) for r in results]
    rows.append(("SetCore, account set, 1000 cached plays, debug log on: p99 (p50, max)",
                 "%.0f us (%.0f, %.0f)" % (median(ours),
                                           median([percentile(r["plugin"][1], 50) for r in results]),
                                           median([max(r["plugin"][1]) for r in results])),
                 "%.0f us empty plug-in" % median(empty), ratios("", ours, empty), "<= 1.2"))
    ours = [percentile(r["plugin"][2], 99) for r in results]
    empty = [percentile(r["empty"][2], 99) for r in results]
    rows.append(("Final release 100 ms after SetCore, service hanging: p99 (p50, max)",
                 "%.2f ms (%.2f, %.2f)" % (median(ours),
                                           median([percentile(r["plugin"][2], 50) for r in results]),
                                           median([max(r["plugin"][2]) for r in results])),
                 "10 ms (empty plug-in %.2f ms)" % median(empty),
                 ratios("", ours, [10.0] * len(ours)), "< 1"))
    return rows


def measure(build, rounds=1, brief=False, address=ADDRESS):
    """The rows of `rounds` rounds: each p99 is the rounds' median, its ratio shown with the least
    and greatest of them. Brief: one round of 50 calls each, only to show that it runs."""
    calls = 50 if brief else CALLS
    results = [measure_round(build, calls, address) for _ in range(rounds)]
    rows = start_rows(build, rounds, brief, address)
    names = {"onplay": "OnTrackPlay (Playing event)", "status": "Status report",
             "state": "PlayStateChange (pause/resume)"}

    def median(values):
        return sorted(values)[len(values) // 2]

    def timing_rows(index, condition):
        for what in ("onplay", "state", "status"):
            p50s, p99s, mosts = zip(*(r[index][what] for r in results))
            ratio = "%.2f" % (median(p99s) / 1000)
            if rounds > 1:
                ratio += " (%.2f, %.2f)" % (min(p99s) / 1000, max(p99s) / 1000)
            rows.append(("%s, %s: p99 (p50, max)" % (names[what], condition),
                         "%.0f us (%.0f, %.0f)" % (median(p99s), median(p50s), median(mosts)),
                         "1 ms", ratio, "< 1"))

    timing_rows(0, "service hanging")
    timing_rows(1, "batch in flight (%d batches sent)" % median([r[2] for r in results]))
    timing_rows(5, "single plays written ahead (%d sent)" % median([r[6] for r in results]))

    # The memory figures do not depend on the load: the first round's.
    _, _, _, hang_memory, memory, _, _ = results[0]
    four_mb = 4 * 1048576
    for label, name, source in (("started", "Memory after start (Wine)", hang_memory),
                                ("cached1000", "Memory with 1000 cached plays (Wine)", memory),
                                ("after", "Memory after %d timed calls (Wine)" % (3 * calls), memory)):
        # Wine reports no private bytes (0) where the system keeps no page file: then the bytes
        # in use in the process's heaps stand in for them, and the working set (which also
        # counts the system libraries the plug-in loads) is shown beside.
        which = 0 if source["empty"][0] else 2
        above = source[label][which] - source["empty"][which]
        working = source[label][1] - source["empty"][1]
        rows.append(("%s above the empty host, %s (working set)" %
                     (name, ("private bytes", "heaps")[which // 2]),
                     "%.2f MB (%.2f MB)" % (above / 1048576, working / 1048576), "4 MB",
                     "%.2f" % (above / four_mb), "< 1"))
    return rows


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="The player's thread under Wine, alone.")
    parser.add_argument("build", nargs="?", default="build/win64")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--brief", action="store_true", help="one short round, to show it runs")
    parser.add_argument("--address", default=ADDRESS, help="the test service's loopback address")
    args = parser.parse_args()
    for row in measure(args.build, 1 if args.brief else args.rounds, args.brief, args.address):
        print("  ".join(row))
