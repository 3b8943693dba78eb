# SPDX-License-Identifier: GPL-3.0-or-later
"""Every test of a build says what kind of test it is (docs/testing.md).

    labels_test.py CTEST BUILD_DIR

lists the build's tests with their properties (ctest --show-only=json-v1)
and fails, naming them, if any test carries none of the kind labels, or
not exactly one board label: a test registered without one would be left
out of every subset chosen by kind or by board (`ctest -L '^kernel$'`, the
arm64 kernel board's suite).
"""
import json
import subprocess
import sys

KINDS = {"unit", "process", "terminal", "package", "project"}
BOARDS = {"sim", "kernel", "hardware"}

ctest, build = sys.argv[1:3]
listing = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"], stdout=subprocess.PIPE,
                         check=True, text=True)
tests = json.loads(listing.stdout)["tests"]
unlabelled = []
boardless = []
for test in tests:
    labels = set()
    for prop in test.get("properties", []):
        if prop["name"] == "LABELS":
            labels.update(prop["value"])
    named = "%s (labels: %s)" % (test["name"], " ".join(sorted(labels)) or "none")
    if not labels & KINDS:
        unlabelled.append(named)
    if len(labels & BOARDS) != 1:
        boardless.append(named)
if not tests:
    sys.exit("no tests listed in " + build)
if unlabelled:
    sys.exit("tests without a kind label (%s):\n  %s" % (" ".join(sorted(KINDS)), "\n  ".join(unlabelled)))
if boardless:
    sys.exit("tests without exactly one board label (%s):\n  %s" % (" ".join(sorted(BOARDS)), "\n  ".join(boardless)))
print("%d tests, each with a kind label and a board label" % len(tests))
