#!/usr/bin/env python3
"""Runs every benchmark of the bench build and prints one table: each figure, its limit measured
or set in the same run, and the ratio. Used by ./dev bench; docs/performance.md explains the rows.

    run_bench.py --build build/bench [--wine-build build/win64] [--markdown]
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

MS = 1e6  # nanoseconds
US = 1e3


def run(command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs).stdout


def google_benchmarks(build):
    """Median real time in nanoseconds of each benchmark, three repetitions."""
    out = run([os.path.join(build, "benchmarks"), "--benchmark_format=json",
               "--benchmark_repetitions=3", "--benchmark_min_time=0.5",
               "--benchmark_report_aggregates_only=true"])
    medians = {}
    scale = {"ns": 1, "us": US, "ms": MS, "s": 1e9}
    for entry in json.loads(out)["benchmarks"]:
        if entry.get("aggregate_name") == "median":
            name = entry["run_name"]
            medians[name] = entry["real_time"] * scale[entry["time_unit"]]
            # Paired benchmarks: the product's figure and its limit, measured alternately.
            if "figure_ns" in entry:
                medians[name] = (entry["figure_ns"], entry["limit_ns"])
    return medians


def hour_of_listening(build):
    figures = {}
    for line in run([os.path.join(build, "HourOfListening")]).splitlines():
        name, value, _unit = line.split()
        figures[name] = float(value)
    return figures


def instructions(build, part):
    """Instructions callgrind counts between the program's marks, every thread included."""
    if not shutil.which("valgrind"):
        return None
    with tempfile.TemporaryDirectory() as scratch:
        out_file = os.path.join(scratch, "callgrind.out")
        out = run(["valgrind", "--tool=callgrind", "--instr-atstart=no",
             "--callgrind-out-file=" + out_file, os.path.join(os.path.abspath(build), "HourOfListening"), part],
            cwd=scratch)
        total = 0
        with open(out_file) as f:
            for line in f:
                match = re.match(r"(?:summary|totals):\s+(\d+)", line)
                if match:
                    total = max(total, int(match.group(1)))
        # The program names what ran between the marks: "ticks N" or "requests N".
        return total, int(out.split()[-1])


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build/bench")
    parser.add_argument("--wine-build", help="also measure the player's thread under Wine")
    parser.add_argument("--markdown", action="store_true", help="print the table as Markdown")
    args = parser.parse_args()

    rows = []  # (figure, value text, limit text, ratio or None, goal text)

    def row(name, value, limit, ratio, goal):
        rows.append((name, value, limit, "-" if ratio is None else "%.2f" % ratio, goal))

    bench = google_benchmarks(args.build)
    for cached in (0, 49, 999):
        figure, limit = bench["AddToCacheAgainstDisk/%d" % cached]
        row("AddSubmission, %d cached (rewrite + flush + replace)" % cached, time_text(figure),
            time_text(limit) + " raw", figure / limit, "<= 1.5")
    figure, limit = bench["LoadAgainstDisk"]
    row("Load of 1000 records (803,000 bytes)", time_text(figure), time_text(limit) + " raw",
        figure / limit, "<= 1.5")
    row("Debug log line, flushed", time_text(bench["LogLine"]), "-", None, "-")
    row("Debug log line below the level", time_text(bench["DroppedLogLine"]), "-", None,
        "-")

    hour = hour_of_listening(args.build)
    tick_ir = instructions(args.build, "--tick")
    hour_ir = instructions(args.build, "--hour")
    row("Tick, track playing, nothing to do (time)", time_text(hour["tick_playing"]), "10 us",
        hour["tick_playing"] / (10 * US), "< 1")
    if tick_ir is not None:
        per_tick = tick_ir[0] / tick_ir[1]
        row("Tick, track playing (instructions)", "%.0f" % per_tick, "10,000 (10 us at 1/ns)",
            per_tick / 10000, "< 1")
    budget = 3600e9 * 0.0001  # 0.01% of one core over an hour, in nanoseconds
    row("Hour of listening, CPU apart from flushes", time_text(hour["hour_cpu_apart_from_flushes"]),
        "360 ms (0.01%)", hour["hour_cpu_apart_from_flushes"] / budget, "< 1")
    if hour_ir is not None:
        row("Hour of listening (instructions, %d requests)" % hour_ir[1],
            "{:,}".format(hour_ir[0]), "360,000,000 (360 ms at 1/ns)", hour_ir[0] / 360e6, "< 1")
    row("Hour: disk flushes (count, wall time)",
        "%d, %s" % (hour["hour_flushes"], time_text(hour["hour_flush_wall"])), "-", None,
        "on their own")
    four_mb = 4 * 1048576
    for key, name in (("heap_after_start", "Heap after start (native)"),
                      ("heap_with_1000_cached", "Heap with 1000 cached plays (native)"),
                      ("heap_after_hour", "Heap after an hour (native)")):
        row(name, bytes_text(hour[key]), "4 MB", hour[key] / four_mb, "< 1")
    row("Heap growth over a second hour (native)", bytes_text(hour["heap_growth_second_hour"]),
        "0", None, "flat")

    if args.wine_build:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import player_thread
        rows.extend(player_thread.measure(args.wine_build))

    headers = ("figure", "value", "limit", "ratio", "goal")
    if args.markdown:
        print("| " + " | ".join(headers) + " |")
        print("|" + "---|" * len(headers))
        for r in rows:
            print("| " + " | ".join(r) + " |")
    else:
        widths = [max(len(str(r[i])) for r in rows + [headers]) for i in range(len(headers))]
        for r in [headers] + rows:
            print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())
    return 0


if __name__ == "__main__":
    sys.exit(main())
