#!/usr/bin/env python3
"""Kill test: the test player host (the Wine process of the player) is killed outright, with
SIGKILL, at random moments while several hundred plays are cached and batches drain; then it is
started again. After each restart the cache file loads whole, no play is lost, and the service
gets again at most the batch that was in flight when the process died. Then, with the cache
empty, a play counted in the host goes alone and the process is killed while it waits for its
answer (or just after): it must be in the cache file or recorded, and go again at most once. A
last run without a kill drains the cache.

    kill_test.py --address 127.0.0.N --wine-run W --prefix P --bits 64 --plugin DLL --host EXE
                 [--rounds 20] [--plays 500] [--singles 6] [--seed 11] [--keep]

Before each round more plays are added to the cache file, as if counted in an earlier session;
the service records each batch at once and answers it up to eight seconds later, so that many
kills fall while a batch is in flight.
"""

import argparse
import os
import random
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "service"))
import harkvale_service  # noqa: E402
import scenarios  # noqa: E402
from scenarios import check, windows_path  # noqa: E402

RECORD = 803
# Field offsets and sizes of a cache record: artist, title, album, track id, time of play,
# length, path, extension.
FIELDS = [("artist", 0, 128), ("title", 128, 128), ("album", 256, 128), ("trackid", 384, 128),
          ("played", 512, 20), ("length", 532, 6), ("path", 538, 260), ("extension", 798, 5)]
ARTIST = "Kill Test"
MAX_BATCH = 50


def record_bytes(title, played):
    values = {"artist": ARTIST, "title": title, "album": "Rounds", "trackid": "",
              "played": played, "length": "200", "path": "C:\\Music\\%s.mp3" % title,
              "extension": "mp3"}
    data = bytearray(RECORD)
    for name, offset, size in FIELDS:
        raw = values[name].encode("latin-1")[:size]
        data[offset:offset + len(raw)] = raw
    return bytes(data)


def cached_titles(path):
    """The titles in the cache file, in order; every record must be whole and valid."""
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        data = f.read()
    check(len(data) % RECORD == 0, "the cache file holds whole records (%d bytes)" % len(data))
    titles = []
    for start in range(0, len(data), RECORD):
        record = data[start:start + RECORD]
        artist = record[0:128].split(b"\0")[0].decode("latin-1")
        title = record[128:256].split(b"\0")[0].decode("latin-1")
        check(artist == ARTIST and title.startswith("play "),
              "cache record %d is one of ours: %r" % (start // RECORD, title))
        titles.append(title)
    return titles


def batch_titles(request):
    return [harkvale_service.decode_value(v).decode("utf-8")
            for v in re.findall(r"&t\[\d+\]=([^&]*)", request["body"])]


class KillTest:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.run = scenarios.Scenario(args)
        self.plays = []  # every play put into the cache, in order
        self.figures = {"rounds": 0, "killed in flight": 0, "sent again": 0, "singles": 0,
                        "single kept": 0, "single kept and recorded": 0}

    def add_plays(self, count):
        path = self.run.cache_file()
        os.makedirs(os.path.dirname(path), exist_ok=True)  # before the plug-in's first start
        with open(path, "ab") as f:
            for _ in range(count):
                title = "play %04d" % (len(self.plays) + 1)
                f.write(record_bytes(title, "2026-12-16 10:%02d:%02d" % divmod(
                    len(self.plays) % 3600, 60)))
                self.plays.append(title)

    def start_host(self, script):
        path = os.path.join(self.run.work, "script.txt")
        with open(path, "w", newline="\r\n") as f:
            f.write(script.strip() + "\n")
        self.output = open(os.path.join(self.run.work, "host.txt"), "w")
        env = dict(os.environ, DISPLAY=self.run.xvfb.display)
        # wine-run execs the loader, so this process is the player's Windows process.
        return subprocess.Popen(
            [self.args.wine_run, self.run.prefix, str(self.args.bits), self.args.host,
             windows_path(path)], stdin=subprocess.DEVNULL, stdout=self.output,
            stderr=subprocess.STDOUT, env=env)

    def wait_for_load(self, host, expected):
        """The debug log's line for the loaded cache, once the host is up."""
        deadline = time.time() + 60
        while time.time() < deadline and host.poll() is None:
            try:
                found = re.findall(r"Loaded (\d+) entries", self.run.log_text())
            except OSError:
                found = []
            if found:
                check(int(found[0]) == expected,
                      "the cache loads whole after the restart: %s of %d entries"
                      % (found[0], expected))
                return
            time.sleep(0.1)
        check(False, "the host started and loaded the cache")

    def posts(self):
        return [r for r in self.run.service.requests() if r["method"] == "POST"]

    def still_running(self):
        """Whether any process still runs the host's script (the kill must have ended it)."""
        script = windows_path(os.path.join(self.run.work, "script.txt")).encode()
        deadline = time.time() + 10
        while True:
            running = []
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        if script in f.read():
                            running.append(pid)
                except OSError:
                    pass
            if not running or time.time() > deadline:
                return running
            time.sleep(0.2)

    def pending(self, cached, recorded):
        """Plays both recorded by the service and still in the cache: those of the batch whose
        answer the killed process never handled. At most one batch."""
        pending = [t for t in cached if t in recorded]
        check(len(pending) <= MAX_BATCH, "at most one batch was in flight: %d plays recorded "
              "and still cached" % len(pending))
        return set(pending)

    def round(self, number, script, kill_after):
        if kill_after:
            self.add_plays(self.rng.randint(20, 40))
        before = cached_titles(self.run.cache_file())
        posts_before = len(self.posts())
        recorded_before = {r["title"] for r in self.run.service.records()}
        pending = self.pending(before, recorded_before)
        # Each batch is recorded at once and answered up to eight seconds later.
        with self.run.service.state.lock:
            self.run.service.state.faults = [
                {"on": "submit", "slow": round(self.rng.uniform(0, 8), 1)} for _ in range(40)]
        if os.path.exists(os.path.join(self.run.data_dir, "Harkvale.log.txt")):
            os.remove(os.path.join(self.run.data_dir, "Harkvale.log.txt"))
        host = self.start_host(script)
        self.wait_for_load(host, len(before))
        if kill_after:
            time.sleep(kill_after)
            os.kill(host.pid, signal.SIGKILL)
        after, recorded, posts, again = self.after_kill(
            number, host, posts_before, recorded_before, pending, "batch")
        in_flight = self.pending(after, recorded)
        self.figures["sent again"] += len(again)
        self.figures["rounds"] += 1 if kill_after else 0
        self.figures["killed in flight"] += 1 if in_flight else 0
        print("round %d: %d cached at the start, %d at the end, %d batches, %d plays sent again,"
              " %d in flight at the kill" % (number, len(before), len(after), len(posts),
                                             len(again), len(in_flight)), flush=True)
        return host.returncode

    def after_kill(self, number, host, posts_before, recorded_before, pending, what):
        """Checks a round once its player is gone: no play lost, and only the `what` (batch or
        play) in flight at the last kill sent again. Returns what is cached, recorded, posted and
        sent again."""
        host.wait(600)
        check(not self.still_running(), "round %d: the player's process is gone" % number)
        self.output.close()
        time.sleep(0.5)  # the service's last answer, if any, goes nowhere
        after = cached_titles(self.run.cache_file())
        recorded = {r["title"] for r in self.run.service.records()}
        lost = [t for t in self.plays if t not in recorded and t not in after]
        check(not lost, "round %d: no play lost (%d cached, %d recorded)"
              % (number, len(after), len(recorded)))
        posts = self.posts()[posts_before:]
        again = [t for r in posts for t in batch_titles(r) if t in recorded_before]
        check(set(again) <= pending, "round %d: only the %s in flight at the last kill was "
              "sent again (%d plays)" % (number, what, len(again)))
        return after, recorded, posts, again

    def single_round(self, number):
        """A play counted while the cache is empty goes alone; the service records it at once
        and answers a few seconds later, and the process is killed before or soon after."""
        title = "play %04d" % (len(self.plays) + 1)
        self.plays.append(title)
        slow = round(self.rng.uniform(2, 8), 1)
        with self.run.service.state.lock:
            self.run.service.state.faults = [{"on": "submit", "play": title, "slow": slow}]
        before = cached_titles(self.run.cache_file())
        posts_before = len(self.posts())
        recorded_before = {r["title"] for r in self.run.service.records()}
        pending = self.pending(before, recorded_before)
        host = self.start_host("\n".join([
            self.run.log_line(), "create", "setcore", "status 600 Cached Files: 0 (",
            "item SourceURL=C:\\Music\\%s.mp3|Author=%s|Title=%s|Album=Rounds|Duration=30"
            % (title, ARTIST, title), "state 3", "wait 600"]))
        deadline = time.time() + 720
        carrying = []
        while not carrying and time.time() < deadline and host.poll() is None:
            time.sleep(0.05)
            carrying = [r for r in self.posts()[posts_before:] if title in batch_titles(r)]
        check(carrying, "round %d: the play was sent" % number)
        check(len(batch_titles(carrying[0])) == 1, "round %d: the play went alone" % number)
        time.sleep(self.rng.uniform(0, slow + 1.5))
        os.kill(host.pid, signal.SIGKILL)
        after, recorded, posts, again = self.after_kill(
            number, host, posts_before, recorded_before, pending, "play")
        self.figures["sent again"] += len(again)
        self.figures["singles"] += 1
        self.figures["single kept"] += 1 if title in after else 0
        self.figures["single kept and recorded"] += 1 if title in after and title in recorded else 0
        print("round %d: single play, %d cached at the start, %s at the kill (answer after %.1f s)"
              % (number, len(before), "kept in the cache" if title in after else "answered",
                 slow), flush=True)

    def main(self):
        run = self.run
        run.set_up()
        run.service.start()
        run.register_with_account()
        self.add_plays(self.args.plays)
        for number in range(1, self.args.rounds + 1):
            self.round(number, "\n".join([run.log_line(), "create", "setcore", "wait 600"]),
                       kill_after=self.rng.uniform(0, 45))
        for number in range(self.args.rounds + 1, self.args.rounds + self.args.singles + 1):
            self.single_round(number)
        # The last run, not killed, drains the cache.
        remaining = len(cached_titles(run.cache_file()))
        code = self.round(self.args.rounds + self.args.singles + 1, "\n".join([
            run.log_line(), "create", "setcore",
            "status %d %s" % (60 + remaining, "Cached Files: 0 ("), "setcore null",
            "release 5000", "unloadable 60"]), kill_after=None)
        with open(os.path.join(run.work, "host.txt")) as f:
            shown = f.read()
        check("status held" in shown and code == 0,
              "the last run drained the cache and ended cleanly")
        counts = {}
        for r in run.service.records():
            counts[r["title"]] = counts.get(r["title"], 0) + 1
        lost = [t for t in self.plays if t not in counts]
        check(not lost, "every one of the %d plays reached the service: %d missing"
              % (len(self.plays), len(lost)))
        check(not cached_titles(run.cache_file()), "the cache is empty at the end")
        duplicates = sum(n - 1 for n in counts.values())
        check(duplicates == self.figures["sent again"],
              "the service's duplicates are exactly the plays sent again (%d)" % duplicates)
        print("FIGURES: %d rounds, %d plays, %d kills while a batch was in flight, "
              "%d plays recorded twice or more (%d duplicate records), at most %d times each"
              % (self.figures["rounds"], len(self.plays), self.figures["killed in flight"],
                 sum(1 for n in counts.values() if n > 1), duplicates, max(counts.values())),
              flush=True)
        print("FIGURES: %d single plays killed while sent, %d of them still cached at the kill "
              "(%d already recorded by the service, so sent again)"
              % (self.figures["singles"], self.figures["single kept"],
                 self.figures["single kept and recorded"]), flush=True)


def main():
    parser = argparse.ArgumentParser()
    for name in ("--address", "--wine-run", "--prefix", "--plugin", "--host"):
        parser.add_argument(name, required=True)
    parser.add_argument("--bits", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--plays", type=int, default=500)
    parser.add_argument("--singles", type=int, default=6)
    parser.add_argument("--seed", type=int, default=11)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    args.scenario = "kill"
    scenarios.skip_unless_32bit_runs(args.bits, "32-bit Wine cannot run on this machine")
    test = KillTest(args)
    return scenarios.exit_code(test.main, test.run.tear_down)


if __name__ == "__main__":
    sys.exit(main())
