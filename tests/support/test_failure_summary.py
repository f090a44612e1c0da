#!/usr/bin/env python3
"""The last lines of a failed ./dev test: each failure named with its preset and why."""

import importlib.machinery
import importlib.util
import io
import os
import tempfile
import unittest
from contextlib import redirect_stdout

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "failure-summary")
loader = importlib.machinery.SourceFileLoader("failure_summary", SCRIPT)
summary = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
loader.exec_module(summary)

# ctest's closing list, as build/PRESET.test.log ends.
CTEST_LOG = """\
 1/3 Test #1: wine-prefix ......................   Passed   29.79 sec
 2/3 Test #2: unit .............................***Failed   16.84 sec
 3/3 Test #3: e2e-play .........................***Timeout 600.01 sec

33% tests passed, 2 tests failed out of 3

The following tests FAILED:
\t  2 - unit (Failed)
\t  3 - e2e-play (Timeout)
Errors while running CTest
"""
DOCTEST_OUTPUT = """\
[doctest] doctest version is "2.4.9"
===============================================================================
tests/unit/MD5Test.cpp:8:
TEST CASE:  MD5 gives the RFC 1321 digests in lowercase hex

tests/unit/MD5Test.cpp:27: ERROR: CHECK( md5 == c.hex ) is NOT correct!
  values: CHECK( 900150983cd24fb0d6963f7d28e17f72 == 000150983cd24fb0d6963f7d28e17f72 )
  logged: std::string(c.text) := abc

===============================================================================
tests/unit/MD5Test.cpp:40: ERROR: a later failure
[doctest] test cases: 142 | 141 passed | 1 failed | 0 skipped
"""
E2E_OUTPUT = "".join("ok   [%4d.0 s] step %d\n" % (n, n) for n in range(20))
JUNIT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="3" failures="2">
  <testcase name="wine-prefix" status="run"><system-out>booted</system-out></testcase>
  <testcase name="unit" status="fail"><failure message=""/><system-out>{}</system-out></testcase>
  <testcase name="e2e-play" status="fail"><failure message=""/><system-out>{}</system-out></testcase>
</testsuite>
"""
BUILD_LOG = """\
[1/3] Building CXX object x.o
FAILED: x.o
src/core/x.cpp:3:5: error: expected ';' before '}' token
ninja: build stopped: subcommand failed.
"""


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


class FailureSummaryTest(unittest.TestCase):
    def run_summary(self, build_dir, *presets):
        out = io.StringIO()
        with redirect_stdout(out):
            self.assertEqual(summary.main([build_dir, *presets]), 0)
        return out.getvalue().splitlines()

    def test_each_failure_named_with_its_preset_and_why(self):
        with tempfile.TemporaryDirectory() as build:
            write(os.path.join(build, "win64.result"), "FAILED\n")
            write(os.path.join(build, "win64.test.log"), CTEST_LOG)
            write(os.path.join(build, "win64", "junit.xml"),
                  JUNIT.format(DOCTEST_OUTPUT.replace("<", "&lt;"), E2E_OUTPUT))
            write(os.path.join(build, "fuzz.build.log"), BUILD_LOG)
            write(os.path.join(build, "native-asan.result"), "passed\n")
            write(os.path.join(build, "native-asan.test.log"), "100% tests passed\n")
            lines = self.run_summary(build, "win64", "native-asan", "fuzz")
        self.assertEqual(lines[0], "")
        self.assertIn("what failed", lines[1])
        self.assertEqual(lines[2:], [
            "win64 unit (Failed)",
            "    TEST CASE:  MD5 gives the RFC 1321 digests in lowercase hex",
            "    tests/unit/MD5Test.cpp:27: ERROR: CHECK( md5 == c.hex ) is NOT correct!",
            "      values: CHECK( 900150983cd24fb0d6963f7d28e17f72 == "
            "000150983cd24fb0d6963f7d28e17f72 )",
            "      logged: std::string(c.text) := abc",
            # Nothing marks why a test that hung failed: its output's end shows how far it got.
            "win64 e2e-play (Timeout)",
        ] + ["    ok   [%4d.0 s] step %d" % (n, n) for n in range(14, 20)] + [
            "fuzz: the build FAILED (all of it in %s/fuzz.build.log)" % build,
            "    FAILED: x.o",
            "    src/core/x.cpp:3:5: error: expected ';' before '}' token",
            "    ninja: build stopped: subcommand failed.",
        ])

    def test_why_is_the_first_failure_in_each_kind_of_output(self):
        cases = [
            ("sanitizer", "start\n==12==ERROR: AddressSanitizer: heap-use-after-free on 0x1\n"
             "READ of size 8\n    #0 0x1 in Load\n",
             ["==12==ERROR: AddressSanitizer: heap-use-after-free on 0x1", "READ of size 8",
              "#0 0x1 in Load"]),
            ("thread sanitizer", "WARNING: ThreadSanitizer: data race (pid=9)\n  Write of size 4\n",
             ["WARNING: ThreadSanitizer: data race (pid=9)", "Write of size 4"]),
            ("a check of the Python tests", "ok   [ 1.0 s] started\nFAIL [ 2.0 s] the play was "
             "accepted once\nTraceback (most recent call last):\n",
             ["FAIL [ 2.0 s] the play was accepted once", "Traceback (most recent call last):"]),
            ("an exception", "Traceback (most recent call last):\n  File \"t.py\", line 3\n"
             "    main()\nKeyError: 'artist'\nafter\n",
             ["File \"t.py\", line 3", "main()", "KeyError: 'artist'"]),
            ("nothing that says why", "one\n\ntwo\n", ["one", "two"]),
        ]
        for name, output, why in cases:
            with self.subTest(name):
                self.assertEqual([line.strip() for line in summary.first_lines_of_why(output)],
                                 why)

    def test_a_run_that_passed_prints_nothing(self):
        with tempfile.TemporaryDirectory() as build:
            write(os.path.join(build, "win64.result"), "passed\n")
            self.assertEqual(self.run_summary(build, "win64"), [])


if __name__ == "__main__":
    unittest.main()
