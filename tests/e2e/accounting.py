#!/usr/bin/env python3
"""Play accounting against a misbehaving service: for each case of the table the test service
answers the handshake, then a batch of two cached plays, then a single play badly, and behaves
again afterwards. Every play must reach the service exactly once, or at most twice where the
service recorded it and its answer was then lost (so the plug-in could not know); none may be
lost; the status text and the debug log must say what happened and how the answer was taken.

    accounting.py --group K/N --address 127.0.0.N --wine-run W --prefix P --bits 64
                  --plugin DLL --host EXE [--seed S] [--keep]

One host run plays the cases of group K of N (the table split into N runs of about equal
length), so the groups run side by side. The host and this script meet at cues: the host prints
"cue NAME" and waits until the cue file holds NAME; this script acts (arms a fault, stops or
starts the service, notes where the debug log stands) and then writes NAME. At the end the
outcomes are printed as a Markdown table, as docs/reliability.md shows them.
"""

import argparse
import os
import random
import re
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scenarios  # noqa: E402
from scenarios import check, windows_path  # noqa: E402

COUNTED = scenarios.COUNTED
# Every answer to a request, good or bad, is logged first with its status code.
ANSWERED = "Status Code"
HANDSHAKE_OK = "Server handshake completed OK"
NEXT_REQUEST = "Spawning new thread"
DRAINED = "Cached Files: 0 ("
# The request after a spoilt answer is held this long, so the status text still shows the
# spoilt answer when it is read (the recovery's first request would change it).
HOLD_NEXT = 3
# The submit interval the test service's handshake answers give, in seconds.
INTERVAL = 1
# Longer than the plug-in waits for an answer (30 s).
HANG = 45
# The plug-in's one-second waits last this many milliseconds, so its ten-second tick takes one
# second: what these cases prove does not depend on the tick's length, and their run is about
# ten times shorter. The waits for an answer keep their real length.
PACE = 100

KINDS = ("handshake", "batch", "single")


class Case:
    """A misbehaviour, and what the debug log and the status text show after it, per kind of
    request (a log entry may be a tuple of lines, all of which must be there). `fault` is the
    test service's fault (None: the service is down), or one per kind; "{tag}" in its texts
    stands for the case's number; `recorded` says whether the service has
    recorded the plays when it answers that way; `accepted` names the kinds whose answer still
    says OK, so the plug-in must take it as accepted (and every other kind as not); `lost` says
    that the answer is lost or unreadable after the service recorded the plays, the only case
    where a play may reach it twice."""

    def __init__(self, name, fault, recorded, log, status, seconds, accepted=(), lost=False):
        self.name, self.fault, self.recorded = name, fault, recorded
        self.accepted, self.lost = accepted, lost
        # About how long the case runs, as measured: mostly the fifteen seconds the plug-in
        # leaves between two batches, and its waits for answers that never come.
        self.seconds = seconds
        self.log = {kind: line if isinstance(line, tuple) else (line,)
                    for kind, line in zip(KINDS, log)}
        self.status = dict(zip(KINDS, status))


UNREADABLE = "Last Response: UNREADABLE"
ANSWERED_OK = "Last Response: OK"
BATCH_OK = "Submission of cache file accepted OK"
SINGLE_OK = "single (Cases)' accepted OK"
# What the plug-in logs when it takes an answer as accepted, per kind.
TAKEN_OK = {"handshake": HANDSHAKE_OK, "batch": BATCH_OK, "single": SINGLE_OK}
# An answer with nothing to read (none came, or an error status) is taken as unreadable.
NOTHING_READ = "Last response from the server was unreadable ()"
FAILED_REASON = "Plugin bug: the service refused this request"
CASES = [
    Case("connection refused", None, False,
         [("HttpSendRequest - ", NOTHING_READ), "Dodgy Reponse (0)", "Normal submission failed"],
         [UNREADABLE, "Cached Files: 2", "Cached Files: 1"], seconds=23),
    Case("answer hangs past the request", {"hang": HANG}, True,
         [("HttpSendRequest - ", NOTHING_READ), "Dodgy Reponse (0)", "Normal submission failed"],
         [UNREADABLE, "Cached Files: 2", "Cached Files: 1"], seconds=107, lost=True),
    Case("HTTP 401", {"status": 401, "refuse": True}, False,
         [("Status Code 401", NOTHING_READ), "Dodgy Reponse (401)", "Dodgy Reponse (401)"],
         [UNREADABLE, "Disconnected - Server is currently unavailable",
          "Disconnected - Server is currently unavailable"], seconds=28),
    Case("HTTP 404", {"status": 404, "refuse": True}, False,
         [("Status Code 404", NOTHING_READ), "Dodgy Reponse (404)", "Dodgy Reponse (404)"],
         [UNREADABLE, "Cached Files: 2", "Cached Files: 1"], seconds=29),
    Case("HTTP 500", {"status": 500, "refuse": True}, False,
         [("Status Code 500", NOTHING_READ), "Dodgy Reponse (500)", "Dodgy Reponse (500)"],
         [UNREADABLE, "Cached Files: 2", "Cached Files: 1"], seconds=29),
    Case("HTTP 503", {"status": 503, "refuse": True}, False,
         [("Status Code 503", NOTHING_READ), "Dodgy Reponse (503)", "Dodgy Reponse (503)"],
         [UNREADABLE, "Disconnected - Server is currently unavailable",
          "Disconnected - Server is currently unavailable"], seconds=37),
    Case("FAILED reason", {"body": "FAILED", "refuse": True}, False,
         [FAILED_REASON, FAILED_REASON, FAILED_REASON],
         ["Last Response: FAILED | Last Message: " + FAILED_REASON] * 3, seconds=48),
    Case("BADAUTH", {"body": "BADAUTH", "refuse": True}, False,
         ["Unexpected handshake response - 1 responses received - BADAUTH",
          "Response is BADAUTH", "Normal submission failed"],
         ["Last Response: BADAUTH"] * 3, seconds=48),
    # An expired session: a new handshake, and the plays kept.
    Case("BADSESSION", {"body": "BADSESSION", "refuse": True}, False,
         ["Unexpected handshake response - 1 responses received - BADSESSION",
          "Response is BADSESSION", "Normal submission failed"],
         ["Last Response: BADSESSION"] * 3, seconds=40),
    # One play refused takes its batch with it: the plays go in halves, the refused one is
    # tried again alone after its wait, and is taken then.
    Case("FAILED for one play of the batch",
         {"handshake": {"body": "FAILED", "refuse": True},
          "batch": {"on": "submit", "play": "case {tag} batch 2", "times": 2, "body": "FAILED",
                    "refuse": True},
          "single": {"body": "FAILED", "refuse": True}}, False,
         [FAILED_REASON, "The service refused a batch of 2 - sending it in batches of 1",
          FAILED_REASON],
         ["Last Response: FAILED | Last Message: " + FAILED_REASON] * 3, seconds=81),
    Case("ERROR 3", {"body": "ERROR", "refuse": True}, False,
         ["Unexpected handshake response - 1 responses received - ERROR 3",
          "Response is ERROR 3", "Response is ERROR 3"],
         ["Last Response: ERROR | Last Message: 3"] * 3, seconds=47),
    Case("HTML page", {"body": "html", "refuse": True}, False,
         ["unreadable (<html>"] * 3,
         [UNREADABLE] * 3, seconds=48),
    Case("HTML page with the answer in a script block", {"body": "wrapped"}, True,
         ["Unexpected handshake response - 6 responses received", BATCH_OK, SINGLE_OK],
         ["Last Response: <script>"] * 3, seconds=25, accepted=("batch", "single")),
    Case("CR LF line ends", {"crlf": True}, True,
         [HANDSHAKE_OK, BATCH_OK, SINGLE_OK],
         ["Conn. Status: Connected", ANSWERED_OK, ANSWERED_OK], seconds=25, accepted=KINDS),
    # The bytes come from the run's seed (--seed); none is zero and the first is not "<".
    Case("random bytes", {"random": 4096}, True,
         ["Unexpected handshake response", "Response is ", "Normal submission failed"],
         ["Conn. Status: Handshaking in", "Cached Files: 2", "Cached Files: 1"], seconds=49,
         lost=True),
    Case("empty body", {"body": "empty"}, True,
         [NOTHING_READ] * 3,
         [UNREADABLE] * 3, seconds=48, lost=True),
    # The answer followed by a megabyte of lines of text: an answer is read up to 64 KB, so a
    # longer one is unreadable, after the service recorded the plays.
    Case("1 MB body", {"pad": 1 << 20}, True,
         ["Last response from the server was unreadable ("] * 3,
         [UNREADABLE] * 3, seconds=48, lost=True),
    # Half of a handshake answer is its first two lines; half of "OK\nINTERVAL 1\n" still
    # holds the OK.
    Case("connection closed halfway through the answer", {"cut": True}, True,
         ["Unexpected handshake response - 2 responses received", BATCH_OK, SINGLE_OK],
         ["Conn. Status: Handshaking in", ANSWERED_OK, ANSWERED_OK], seconds=17,
         accepted=("batch", "single")),
    # Only the first byte comes: the OK is cut away.
    Case("connection closed before the OK", {"cut": 1}, True,
         ["Unexpected handshake response - 1 responses received - U", "Response is O,",
          "Normal submission failed"],
         ["Conn. Status: Handshaking in", "Cached Files: 2", "Cached Files: 1"], seconds=48,
         lost=True),
]


def group_of(cases, group, groups):
    """The cases of group `group` (from 1) of `groups`: the longest cases first, each into the
    group that has the least to run so far."""
    load = [0] * groups
    members = [[] for _ in range(groups)]
    for i, case in sorted(enumerate(cases, 1), key=lambda numbered: -numbered[1].seconds):
        lightest = load.index(min(load))
        load[lightest] += case.seconds
        members[lightest].append((i, case))
    return sorted(members[group - 1], key=lambda numbered: numbered[0])


def track(title):
    return "item SourceURL=C:\\Music\\%s.mp3|Author=Accounting|Title=%s|Album=Cases|Duration=30" % (
        re.sub(r"\W", "_", title), title)


class Conductor:
    """Runs the host, follows its output, and answers its cues."""

    def __init__(self, scenario, cases, seed):
        self.scenario, self.cases, self.seed = scenario, cases, seed
        self.cue_file = os.path.join(scenario.work, "cues.txt")
        self.output_file = os.path.join(scenario.work, "host.txt")
        self.offsets = {}  # cue name -> size of the debug log when it was answered
        self.actions = {}  # cue name -> what to do

    def log_size(self):
        try:
            return os.path.getsize(os.path.join(self.scenario.data_dir, "Harkvale.log.txt"))
        except OSError:
            return 0

    def cue(self, name, action=None):
        self.actions[name] = action
        return "cue " + name

    def arm(self, name, kind, case):
        def act():
            service = self.scenario.service
            if case.fault is None:
                service.stop()
                return
            fault = case.fault.get(kind, case.fault)
            fault = {key: value.replace("{tag}", name[:2]) if isinstance(value, str) else value
                     for key, value in fault.items()}
            fault = dict({"on": kind}, **fault, tag=name)
            if "random" in fault:
                fault["seed"] = "%d-%s" % (self.seed, name)
            with service.state.lock:
                service.state.faults.extend([fault,
                                             {"on": "any", "delay": HOLD_NEXT}])
        return self.cue(name, act)

    def restore(self, name):
        def act():
            if self.scenario.service.server is None:
                self.scenario.service.start()
        return self.cue(name, act)

    def script(self):
        lines = [self.scenario.log_line(), "cuefile " + windows_path(self.cue_file), "create",
                 "pace %d" % PACE, "setcore", "await 60 1 " + HANDSHAKE_OK]
        for i, case in self.cases:
            tag = "%02d" % i
            b1, b2, single = ("case %s batch 1" % tag, "case %s batch 2" % tag,
                              "case %s single" % tag)
            lines += [
                "note case %s: %s" % (tag, case.name),
                # The handshake: two plays are kept in the cache meanwhile, for the batch.
                "mark", self.arm(tag + "-handshake", "handshake", case), "forcecache 1",
                track(b1), "state 3", "reset", "await 100 1 " + ANSWERED,
                "status 15 " + case.status["handshake"],
                self.restore(tag + "-handshake-over"),
                "await 30 1 " + COUNTED, "state 1", track(b2), "state 3",
                "await 30 2 " + COUNTED, "state 1",
                # The batch of those two, let go only once its fault is armed.
                "mark", "reset", "await 60 1 " + HANDSHAKE_OK,
                self.arm(tag + "-batch", "batch", case), "forcecache 0",
                "await 100 2 " + ANSWERED,
                "status 15 " + case.status["batch"],
                self.restore(tag + "-batch-over"),
                "mark", "reset", "await 60 1 " + HANDSHAKE_OK, "status 90 " + DRAINED,
                # A single play. The plug-in sends a play on its own only once the service's
                # INTERVAL (1 s) has passed since its last answer; sooner, the play is cached
                # and goes in the next batch, and the single answer would go untested.
                "wait %d" % (INTERVAL + 1),
                "mark", self.arm(tag + "-single", "single", case), track(single), "state 3",
                "await 30 1 " + COUNTED, "state 1", "await 100 1 " + ANSWERED,
                "status 15 " + case.status["single"],
                self.restore(tag + "-single-over"),
                "mark", "reset", "await 60 1 " + HANDSHAKE_OK, "status 90 " + DRAINED,
            ]
        lines += ["setcore null", "release 5000", "unloadable 60"]
        return "\n".join(lines)

    def run(self, timeout):
        script = os.path.join(self.scenario.work, "script.txt")
        with open(script, "w", newline="\r\n") as f:
            f.write(self.script() + "\n")
        open(self.cue_file, "w").close()
        env = dict(os.environ, DISPLAY=self.scenario.xvfb.display)
        with open(self.output_file, "w") as output:
            host = subprocess.Popen(
                [self.scenario.args.wine_run, self.scenario.prefix, str(self.scenario.args.bits),
                 self.scenario.args.host, windows_path(script)],
                stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT, env=env)
        deadline = time.time() + timeout
        seen = 0
        cue_line = re.compile(r"^\[ *[0-9.]+ s\] cue (\S+)$")
        while True:
            finished = host.poll() is not None
            with open(self.output_file, errors="replace") as output:
                text = output.read()
            lines = text.splitlines()
            # A line is complete once its line end is written or the host has ended.
            complete = lines if finished or text.endswith("\n") else lines[:-1]
            for line in complete[seen:]:
                print(line, flush=True)
                match = cue_line.match(line)
                if match and match.group(1) in self.actions:
                    name = match.group(1)
                    self.offsets[name] = self.log_size()
                    if self.actions[name]:
                        self.actions[name]()
                    with open(self.cue_file, "a") as cues:
                        cues.write(name + "\n")
            seen = len(complete)
            if finished:
                return host.returncode, lines
            if time.time() > deadline:
                host.kill()
                raise scenarios.Failure("the host ran longer than %d s" % timeout)
            time.sleep(0.1)


def statuses(lines):
    return [re.match(r"^  status (held|missed): (.*)$", line).groups() for line in lines
            if re.match(r"^  status (held|missed): ", line)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--group", default="1/1",
                        help="K/N: the Kth of N runs of about equal length")
    for name in ("--address", "--wine-run", "--prefix", "--plugin", "--host"):
        parser.add_argument(name, required=True)
    parser.add_argument("--bits", type=int, default=64)
    parser.add_argument("--seed", type=int, default=random.randrange(1 << 31),
                        help="of the random answers (default: a new one each run)")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--case", action="append", default=[],
                        help="run only the case of this name (repeatable), in one run")
    args = parser.parse_args()
    print("random answers from seed %d (--seed %d gives the same bytes)" % (args.seed, args.seed),
          flush=True)
    group, groups = (int(n) for n in args.group.split("/"))
    args.scenario = "accounting-%d" % group
    scenarios.skip_unless_32bit_runs(args.bits, "32-bit Wine cannot run on this machine")
    cases = group_of(CASES, group, groups)
    if args.case:
        cases = [(i, case) for i, case in enumerate(CASES, 1) if case.name in args.case]
    run = scenarios.Scenario(args)
    try:
        run.set_up()
        run.service.start()
        run.register_with_account()
        conductor = Conductor(run, cases, args.seed)
        code, output = conductor.run(timeout=300 + 200 * len(cases))
        check(code == 0, "the host played every case of group %s" % args.group)
        return 0 if judge(run, conductor, cases, output) else 1
    except scenarios.Failure:
        return 1
    finally:
        run.tear_down()


def judge(run, conductor, cases, output):
    """Checks every case's outcome; all are checked even after one has failed."""
    log = run.log_text()
    counts = {}
    for record in run.service.records():
        counts[record["title"]] = counts.get(record["title"], 0) + 1
    requests = run.service.requests()
    # Per case, the status after each kind's answer and after each recovery, in script order.
    shown = iter(statuses(output))
    rows, good = [], True

    def verify(condition, what):
        nonlocal good
        try:
            check(condition, what)
        except scenarios.Failure:
            good = False

    for i, case in cases:
        tag = "%02d" % i
        for kind in KINDS:
            name = "%s-%s" % (tag, kind)
            # From the fault to the next request, which starts only after the recovery's cue:
            # the lines of the answer's handling may come after the status the host waited for.
            start = conductor.offsets.get(name, len(log))
            end = log.find(NEXT_REQUEST, conductor.offsets.get(name + "-over", len(log)))
            segment = log[start:end if end >= 0 else len(log)]

            def logged(line):
                # A single play's acceptance names the play, so it is looked for up to the end
                # of the log: a play never cached leaves the host nothing to wait for, and its
                # answer may be handled after the next case's first request.
                if kind == "single" and line == SINGLE_OK:
                    return "case %s %s" % (tag, SINGLE_OK) in log[start:]
                return line in segment
            held, status = next(shown, ("missed", "(not shown)"))
            plays = {"handshake": [], "batch": ["batch 1", "batch 2"], "single": ["single"]}[kind]
            sent = [counts.get("case %s %s" % (tag, play), 0) for play in plays]
            # Plays the service recorded before it spoilt the answer: only these may reach it
            # a second time.
            spoilt = [r for r in requests if r.get("fault", {}).get("tag") == name]
            recorded = bool(spoilt) and spoilt[0].get("verdict") == "OK"
            label = "case %s (%s), %s" % (tag, case.name, kind)
            for line in case.log[kind]:
                verify(logged(line), "%s: the debug log says %r" % (label, line))
            taken = kind in case.accepted
            if TAKEN_OK[kind] not in case.log[kind]:
                verify(logged(TAKEN_OK[kind]) == taken, "%s: the debug log %s %r"
                       % (label, "says" if taken else "does not say", TAKEN_OK[kind]))
            verify(held == "held", "%s: the status text shows %r (%s)"
                   % (label, case.status[kind], status))
            if plays:
                drained, status = next(shown, ("missed", "(not shown)"))
                verify(drained == "held", "%s: the cache drained afterwards (%s)" % (label, status))
                # A second copy only where the service recorded the plays and the plug-in could
                # not read that it had.
                twice = case.lost and recorded
                verify(all(n == 1 for n in sent) or (twice and all(1 <= n <= 2 for n in sent)),
                       "%s: each play reached the service once%s: %r"
                       % (label, ", or twice after its answer was lost" if twice else "", sent))
            rows.append((case.name, kind, case.log[kind][-1], case.status[kind], sent, recorded))
    leftover = os.path.exists(run.cache_file()) and os.path.getsize(run.cache_file()) > 0
    verify(not leftover, "no play is left in the cache file at the end")
    with run.service.state.lock:
        unused = list(run.service.state.faults)
    verify(not unused, "every fault armed met the request it was armed for: %r" % unused)
    broken = [r for r in requests if r.get("verdict") == "broken"]
    verify(not broken, "every request kept the encoding rules: %r" % broken[:1])
    print("\n| case | request | the debug log shows | the status text shows "
          "| times each play was recorded |")
    print("|---|---|---|---|---|")
    for name, kind, line, status, sent, recorded in rows:
        print("| %s | %s | %s | %s | %s |" % (
            name, kind, line.strip(), status.replace("|", "\\|"),
            "-" if not sent else ", ".join(map(str, sent))
            + (" (recorded, then the answer was lost)" if max(sent or [0]) > 1 else "")))
    return good


if __name__ == "__main__":
    sys.exit(main())
