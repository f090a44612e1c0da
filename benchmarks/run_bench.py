#!/usr/bin/env python3
"""Runs every benchmark of the bench build and prints one table: each figure, its limit measured
or set in the same run, and the ratio. Each timed figure is measured in several rounds, the
product and its limit alternately within each; the table shows the median and, beside the ratio,
the least and greatest of the rounds. Used by ./dev bench (and, --brief, by ./dev test, which
only checks that everything runs); docs/performance.md explains the rows.

    run_bench.py --build build/bench [--wine-build build/win64] [--markdown] [--rounds N]
                 [--wine-rounds N] [--brief]
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

MS = 1e6  # nanoseconds
US = 1e3


def run(command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs).stdout


def stats(values):
    """(median, min, max) of the rounds' values."""
    ordered = sorted(values)
    return ordered[len(ordered) // 2], ordered[0], ordered[-1]


def google_benchmarks(build, rounds, min_time):
    """Each benchmark's rounds (repetitions): real time in nanoseconds, or for the paired ones
    (the product's figure and its limit, timed alternately) the pair of medians of the round."""
    out = run([os.path.join(build, "benchmarks"), "--benchmark_format=json",
               "--benchmark_repetitions=%d" % rounds, "--benchmark_min_time=%g" % min_time])
    results = {}
    scale = {"ns": 1, "us": US, "ms": MS, "s": 1e9}
    for entry in json.loads(out)["benchmarks"]:
        if entry.get("run_type") != "iteration":
            continue
        if "figure_ns" in entry:
            value = (entry["figure_ns"], entry["limit_ns"])
        else:
            value = entry["real_time"] * scale[entry["time_unit"]]
        results.setdefault(entry["run_name"], []).append(value)
    return results


def hour_of_listening(build):
    figures = {}
    for line in run([os.path.join(build, "HourOfListening")]).splitlines():
        name, value, _unit = line.split()
        figures[name] = float(value)
    return figures


def instructions(build, part, brief):
    """Instructions callgrind counts between the program's marks, every thread included. Brief:
    the part runs once without callgrind (a sanitizer build cannot run under it), and None."""
    program = os.path.join(os.path.abspath(build), "HourOfListening")
    if brief:
        print(run([program, part]).strip())
        return None
    if not shutil.which("valgrind"):
        return None
    with tempfile.TemporaryDirectory() as scratch:
        out_file = os.path.join(scratch, "callgrind.out")
        out = run(["valgrind", "--tool=callgrind", "--instr-atstart=no",
                   "--callgrind-out-file=" + out_file, program, part], cwd=scratch)
        total = 0
        with open(out_file) as f:
            for line in f:
                match = re.match(r"(?:summary|totals):\s+(\d+)", line)
                if match:
                    total = max(total, int(match.group(1)))
        # The program names what ran between the marks: "ticks N" or "requests N".
        return total, int(out.split()[-1])


def commit():
    """The commit measured, marked when the tree has changes of its own."""
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        head = run(["git", "-C", here, "rev-parse", "--short", "HEAD"]).strip()
        dirty = run(["git", "-C", here, "status", "--porcelain", "--untracked-files=no"]).strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"
    return head + (" with changes" if dirty else "")


def time_text(ns):
    if ns is None:
        return "-"
    if ns >= MS:
        return "%.2f ms" % (ns / MS)
    if ns >= US:
        return "%.2f us" % (ns / US)
    return "%.0f ns" % ns


def bytes_text(n):
    if abs(n) >= 1024 * 1024:
        return "%.2f MB" % (n / 1048576)
    if abs(n) >= 1024:
        return "%.0f KB" % (n / 1024)
    return "%d B" % n


def ratio_text(ratios):
    """The median ratio of the rounds, with their least and greatest when there were several."""
    median, least, most = stats(ratios)
    return "%.2f" % median if least == most else "%.2f (%.2f, %.2f)" % (median, least, most)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build/bench")
    parser.add_argument("--wine-build", help="also measure the player's thread under Wine")
    parser.add_argument("--markdown", action="store_true", help="print the table as Markdown")
    parser.add_argument("--rounds", type=int, default=5,
                        help="rounds of each timed figure; the table shows their median")
    parser.add_argument("--wine-rounds", type=int, default=3,
                        help="rounds of the player's thread under Wine (each takes about a minute)")
    parser.add_argument("--brief", action="store_true",
                        help="one short round of everything, to show that it runs (./dev test)")
    args = parser.parse_args()
    if args.brief:
        args.rounds = args.wine_rounds = 1

    rows = []  # (figure, value text, limit text, ratio text, goal text)

    def row(name, value, limit, ratios, goal):
        rows.append((name, value, limit, "-" if ratios is None else ratio_text(ratios), goal))

    load_before = os.getloadavg()
    started = time.strftime("%Y-%m-%d %H:%M", time.gmtime())
    bench = google_benchmarks(args.build, args.rounds, 0.01 if args.brief else 0.5)
    for name, label in [("AddToCacheAgainstDisk/%d" % n,
                         "AddSubmission, %d cached (rewrite + flush + replace)" % n)
                        for n in (0, 49, 999)] + [("LoadAgainstDisk",
                                                   "Load of 1000 records (803,000 bytes)")]:
        pairs = bench[name]
        row(label, time_text(stats([f for f, _ in pairs])[0]),
            time_text(stats([l for _, l in pairs])[0]) + " raw", [f / l for f, l in pairs],
            "<= 1.5")
    row("Debug log line, written (the tick flushes)", time_text(stats(bench["LogLine"])[0]), "-",
        None, "-")
    row("Debug log line below the level", time_text(stats(bench["DroppedLogLine"])[0]), "-", None,
        "-")

    hours = [hour_of_listening(args.build) for _ in range(args.rounds)]
    hour = hours[0]  # the counts and the heap are the same in every round
    tick_ir = instructions(args.build, "--tick", args.brief)
    hour_ir = instructions(args.build, "--hour", args.brief)
    ticks = [h["tick_playing"] for h in hours]
    row("Tick, track playing, nothing to do (time)", time_text(stats(ticks)[0]), "10 us",
        [t / (10 * US) for t in ticks], "< 1")
    if tick_ir is not None:
        per_tick = tick_ir[0] / tick_ir[1]
        row("Tick, track playing (instructions)", "%.0f" % per_tick, "10,000 (10 us at 1/ns)",
            [per_tick / 10000], "< 1")
    budget = 3600e9 * 0.0001  # 0.01% of one core over an hour, in nanoseconds
    cpu = [h["hour_cpu_apart_from_flushes"] for h in hours]
    row("Hour of listening, CPU apart from flushes", time_text(stats(cpu)[0]), "360 ms (0.01%)",
        [c / budget for c in cpu], "< 1")
    if hour_ir is not None:
        row("Hour of listening (instructions, %d requests)" % hour_ir[1],
            "{:,}".format(hour_ir[0]), "360,000,000 (360 ms at 1/ns)", [hour_ir[0] / 360e6], "< 1")
    row("Hour: disk flushes (count, wall time)",
        "%d, %s" % (hour["hour_flushes"], time_text(stats([h["hour_flush_wall"] for h in hours])[0])),
        "-", None, "on their own")
    four_mb = 4 * 1048576
    for key, name in (("heap_after_start", "Heap after start (native)"),
                      ("heap_with_1000_cached", "Heap with 1000 cached plays (native)"),
                      ("heap_after_hour", "Heap after an hour (native)")):
        row(name, bytes_text(hour[key]), "4 MB", [hour[key] / four_mb], "< 1")
    row("Heap growth over a second hour (native)", bytes_text(hour["heap_growth_second_hour"]),
        "0", None, "flat")

    if args.wine_build:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import player_thread
        rows.extend(player_thread.measure(args.wine_build, args.wine_rounds, args.brief))
        # What the adapters' overridable call table costs the product: it is folded away.
        import call_table
        name, value, limit, _, goal = call_table.row(
            os.path.join(args.wine_build, "src", "plugin", "wmp_zimbler.dll"))
        row(name, value, limit, None, goal)

    headers = ("figure", "value", "limit", "ratio", "goal")
    if args.rounds > 1 or args.wine_rounds > 1:
        headers = ("figure", "value (median)", "limit", "ratio: median (min, max)", "goal")
    if args.markdown:
        print("| " + " | ".join(headers) + " |")
        print("|" + "---|" * len(headers))
        for r in rows:
            print("| " + " | ".join(r) + " |")
    else:
        widths = [max(len(str(r[i])) for r in rows + [headers]) for i in range(len(headers))]
        for r in [headers] + rows:
            print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())
    print("\n%d rounds (%d under Wine), commit %s, %s to %s UTC, load average %.1f before and "
          "%.1f after" % (args.rounds, args.wine_rounds if args.wine_build else 0, commit(),
                          started, time.strftime("%Y-%m-%d %H:%M", time.gmtime()),
                          load_before[0], os.getloadavg()[0]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
