#!/usr/bin/env python3
"""Two players of one user at once, the 32-bit and the 64-bit one, each with the plug-in of its
own kind, in one Wine prefix and on one account: while the service is down each keeps its plays,
and once it is up every play is accepted exactly once; neither log is cut short by the other.

    two_players.py --address 127.0.0.N --wine-run W --prefix P --plugin32 DLL --host32 EXE
                   --plugin64 DLL --host64 EXE [--keep]

The prefix is the 32-bit build's, which runs 64-bit programs too. Without a 64-bit plug-in and host
(the win64 build) two 64-bit players would share one cache and one log, so the test needs both;
exit 77 when 32-bit programs cannot run here.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scenarios import (CACHE_RECORD_SIZE, COUNTED, PASSWORD, SETTINGS_KEY, USER,  # noqa: E402
                       Failure, Scenario, check, data_folder, exit_code,
                       skip_unless_32bit_runs, windows_path)

PLAYS = 3
TRACK = "item SourceURL=C:\\Music\\%s.mp3|Author=%s|Title=%s|Album=Side by Side|Duration=31"


class Player:
    """One player's plug-in, host and data folder."""

    def __init__(self, scenario, bits, plugin, host):
        self.bits = bits
        self.host = host
        self.artist = "Player %d" % bits
        self.titles = ["Song %d of %d-bit" % (n, bits) for n in range(1, PLAYS + 1)]
        self.plugin = os.path.join(scenario.work, "plugin%d" % bits, "wmp_zimbler.dll")
        self.source = plugin
        self.data_dir = data_folder(scenario.prefix, bits)
        self.log = os.path.join(self.data_dir, "Harkvale.log.txt")
        self.cache = os.path.join(self.data_dir, "harkvale.99.cache")

    def log_text(self):
        with open(self.log, encoding="latin-1") as f:
            return f.read()


class TwoPlayers(Scenario):
    def __init__(self, args):
        args.scenario = "two-players"
        args.bits = 32
        args.plugin = args.plugin32
        args.host = args.host32
        super().__init__(args)
        self.players = [Player(self, 32, args.plugin32, args.host32),
                        Player(self, 64, args.plugin64, args.host64)]

    def wine_as(self, bits, *command):
        saved, self.args.bits = self.args.bits, bits
        try:
            return self.wine(*command, check_exit=False)
        finally:
            self.args.bits = saved

    def run_side_by_side(self, scripts, timeout=300):
        """Starts one host per player at once and waits for both; their output is printed."""
        env = dict(os.environ, DISPLAY=self.xvfb.display if self.xvfb else "")
        running = []
        for player, lines in zip(self.players, scripts):
            path = os.path.join(self.work, "script%d.txt" % player.bits)
            with open(path, "w", newline="\r\n") as f:
                f.write("\n".join(lines) + "\n")
            output = tempfile.TemporaryFile("w+", errors="replace")
            process = subprocess.Popen(
                [self.args.wine_run, self.prefix, str(player.bits), player.host, windows_path(path)],
                stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT, env=env)
            running.append((player, process, output))
        deadline = time.time() + timeout
        codes = []
        for player, process, output in running:
            try:
                codes.append(process.wait(max(1, deadline - time.time())))
            except subprocess.TimeoutExpired:
                process.kill()
                codes.append(process.wait())
            output.seek(0)
            print("--- %d-bit host ---\n%s" % (player.bits, output.read()), end="", flush=True)
            output.close()
        return codes

    def run(self):
        # ./dev test builds win64 beside this build: its files may come a little later.
        deadline = time.time() + 900
        while time.time() < deadline and not all(
                os.path.isfile(p.source) and os.path.isfile(p.host) for p in self.players):
            time.sleep(5)
        for player in self.players:
            if not (os.path.isfile(player.source) and os.path.isfile(player.host)):
                raise Failure("the %d-bit plug-in and host are not built: %s, %s"
                              % (player.bits, player.source, player.host))
        self.set_up()
        for player in self.players:
            os.makedirs(os.path.dirname(player.plugin), exist_ok=True)
            with open(player.source, "rb") as source, open(player.plugin, "wb") as target:
                target.write(source.read())
            tool = "regsvr32" if player.bits == 64 else "C:\\windows\\syswow64\\regsvr32.exe"
            result = self.wine_as(player.bits, tool, "/s", windows_path(player.plugin))
            check(result.returncode == 0, "the %d-bit plug-in is registered" % player.bits)
        self.reg_add(SETTINGS_KEY, "submithost", "REG_SZ", self.args.address)
        self.reg_add(SETTINGS_KEY, "debugoverride", "REG_DWORD", "1")
        self.wine(self.args.host, "--account", USER, PASSWORD)

        # The service is down: each player keeps its plays in its own cache.
        codes = self.run_side_by_side([
            ["logfile " + windows_path(player.log), "create", "setcore"] +
            [line for n, title in enumerate(player.titles, 1) for line in (
                TRACK % ("%d-%d" % (player.bits, n), player.artist, title), "state 3",
                "await 40 %d %s" % (n, COUNTED), "await 20 %d Caching for later" % n, "state 1")] +
            ["setcore null", "release 5000"]
            for player in self.players])
        check(codes == [0, 0], "both players played while the service was down: %r" % codes)
        for player in self.players:
            size = os.path.getsize(player.cache) if os.path.exists(player.cache) else 0
            check(size == PLAYS * CACHE_RECORD_SIZE,
                  "the %d-bit player's cache holds its %d plays (%d bytes)"
                  % (player.bits, PLAYS, size))
            log = player.log_text()
            check(log.count("Not in a position to send data. Caching for later.") == PLAYS
                  and log.count("Startup Complete.") == 1 and "Stopping..." in log,
                  "the %d-bit player's log is whole, from its start to its stop" % player.bits)

        # The service is up: each sends its own cache once.
        self.service.start()
        codes = self.run_side_by_side([
            ["logfile " + windows_path(player.log), "create", "setcore",
             "await 90 1 Submission of cache file accepted OK", "setcore null", "release 5000"]
            for player in self.players])
        check(codes == [0, 0], "both players ran with the service up: %r" % codes)
        accepted = sorted((r["artist"], r["title"]) for r in self.service.records())
        expected = sorted((p.artist, t) for p in self.players for t in p.titles)
        check(accepted == expected,
              "every play of both players was accepted exactly once: %r" % accepted)
        for player in self.players:
            check(not os.path.exists(player.cache),
                  "the %d-bit player's cache is gone once sent" % player.bits)
            log = player.log_text()
            check(log.count("Loaded %d entries" % PLAYS) == 1
                  and log.count("Submission of cache file accepted OK") == 1
                  and "Stopping..." in log,
                  "the %d-bit player's log tells its own run whole" % player.bits)


def main():
    parser = argparse.ArgumentParser()
    for name in ["--address", "--wine-run", "--prefix", "--plugin32", "--host32", "--plugin64",
                 "--host64"]:
        parser.add_argument(name, required=True)
    parser.add_argument("--keep", action="store_true", help="keep the working folder")
    args = parser.parse_args()
    skip_unless_32bit_runs(32, "this machine's kernel cannot execute 32-bit programs")
    scenario = TwoPlayers(args)
    return exit_code(scenario.run, scenario.tear_down)


if __name__ == "__main__":
    sys.exit(main())
