# SPDX-License-Identifier: GPL-3.0-or-later
"""run.sh as CI and a Pi user start it, with the machine faked around it.

run.sh is copied with CMakePresets.json and cmake/board.cmake into a scratch
tree and run with stand-ins first on PATH: a cmake whose workflows write the
JUnit file of a made-up ctest run into the preset's binaryDir (read from
CMakePresets.json, so that run.sh must find the same directory), and
dpkg-query, dpkg, apt-get and sudo that report, refuse or record. The Pi is
faked through the device tree model file that cmake/board.cmake reads.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("ADS1256_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
REAL_CMAKE = os.environ.get("ADS1256_CMAKE", shutil.which("cmake") or "cmake")

FAKE_CMAKE = r'''#!/usr/bin/env python3
import json, os, sys
args = sys.argv[1:]
if args and args[0] == "-P":
    os.execv(os.environ["REAL_CMAKE"], [os.environ["REAL_CMAKE"]] + args)
if args[:2] != ["--workflow", "--preset"] or len(args) != 3:
    sys.exit("fake cmake: unexpected arguments %r" % args)
preset = args[2]
with open(os.environ["FAKE_LOG"], "a") as log:
    log.write("workflow %s\n" % preset)
source = os.getcwd()
presets = json.load(open(os.path.join(source, "CMakePresets.json")))
configure = {p["name"]: p for p in presets["configurePresets"]}
workflow = {p["name"]: p for p in presets["workflowPresets"]}[preset]
name = workflow["steps"][0]["name"]
binary = configure[name]["binaryDir"].replace("${sourceDir}", source).replace("${presetName}", name)
result = json.loads(os.environ.get("FAKE_RESULTS", "{}")).get(preset, {})
if result.get("build_fails"):
    print("make: *** [all] Error 2")
    sys.exit(2)
os.makedirs(binary, exist_ok=True)
if any(s["type"] == "test" for s in workflow["steps"]):
    tests, failures = result.get("tests", 3), result.get("failures", 0)
    skipped, disabled = result.get("skipped", 0), result.get("disabled", 0)
    with open(os.path.join(binary, "ctest-junit.xml"), "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="(empty)"\n'
                '\ttests="%d"\n\tfailures="%d"\n\tdisabled="%d"\n\tskipped="%d"\n\thostname=""\n\t>\n'
                '</testsuite>\n' % (tests, failures, disabled, skipped))
    print("Test project " + binary)
sys.exit(8 if result.get("failures") else 0)
'''

SHIMS = {
    "dpkg-query": '#!/bin/sh\necho "$3" >>"$FAKE_QUERIES"\nprintf "install ok installed"\n',
    # The machine's architecture is FAKE_ARCH; the others are there already.
    "dpkg": '#!/bin/sh\ncase "$1" in\n'
            '  --print-architecture) echo "$FAKE_ARCH" ;;\n'
            '  --print-foreign-architectures) printf "amd64\\narmhf\\narm64\\n" | grep -vx "$FAKE_ARCH" ;;\n'
            '  *) echo "dpkg $*" >>"$FAKE_LOG" ;;\nesac\n',
    "apt-get": '#!/bin/sh\necho "apt-get must not run: $*" >&2\nexit 99\n',
    "sudo": '#!/bin/sh\necho "sudo $*" >>"$FAKE_LOG"\n',
}


class RunSh(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="run-sh-test.")
        self.addCleanup(shutil.rmtree, self.root)
        tree = os.path.join(self.root, "tree")
        os.makedirs(os.path.join(tree, "cmake"))
        for f in ("run.sh", "CMakePresets.json", "cmake/board.cmake"):
            shutil.copy(os.path.join(SOURCE, f), os.path.join(tree, f))
        self.tree = tree
        shims = os.path.join(self.root, "shims")
        os.makedirs(shims)
        for name, text in dict(SHIMS, cmake=FAKE_CMAKE).items():
            path = os.path.join(shims, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        self.log = os.path.join(self.root, "log")
        open(self.log, "w").close()
        self.queries = os.path.join(self.root, "queries")
        self.model = os.path.join(self.root, "model")
        self.env = dict(os.environ, PATH=shims + ":" + os.environ["PATH"], FAKE_LOG=self.log,
                        FAKE_QUERIES=self.queries, FAKE_ARCH="amd64",
                        REAL_CMAKE=REAL_CMAKE, ADS1256_DEVICE_TREE_MODEL=self.model)

    def run_sh(self, command, pi=False, results=None, arch=None, model=b"Raspberry Pi 4 Model B Rev 1.4"):
        with open(self.model, "wb") as f:
            # The device tree's string ends in a NUL.
            f.write((model if pi else b"QEMU Virtual Machine") + b"\0")
        env = dict(self.env, FAKE_RESULTS=json.dumps(results or {}))
        if arch:
            env["FAKE_ARCH"] = arch
        open(self.queries, "w").close()
        r = subprocess.run([os.path.join(self.tree, "run.sh"), command], env=env, cwd=self.root,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
        with open(self.log) as f:
            calls = f.read().splitlines()
        return r, calls

    def closing(self, out):
        lines = [l for l in out.splitlines() if l.startswith("tests: ")]
        self.assertTrue(lines, out)
        return lines[-1]

    ALL_SUITES = ["workflow " + p for p in
                  ("hardware", "kernel", "sim", "asan", "armhf-hardware", "armhf-kernel", "armhf",
                   "arm64-hardware", "arm64-kernel", "arm64")]

    def test_every_suite_runs_and_is_counted_on_a_pi_and_elsewhere(self):
        results = {"sim": {"tests": 90, "skipped": 1, "disabled": 1}, "hardware": {"tests": 20, "skipped": 2},
                   "asan": {"tests": 88}, "armhf": {"tests": 91}, "arm64": {"tests": 92}}
        for pi in (False, True):
            with self.subTest(pi=pi):
                open(self.log, "w").close()
                r, calls = self.run_sh("test", pi=pi, results=results)
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertEqual(calls, self.ALL_SUITES)
                # 88 + 18 + 88 + 91 + 92, and 3 each in the other five; 4 skipped or disabled.
                self.assertEqual(self.closing(r.stdout), "tests: 392 passed, 0 failed, 4 skipped")
                self.assertNotIn("no test results", r.stdout)

    def test_a_pi_builds_its_own_architecture_with_its_own_compiler(self):
        # A 64-bit Raspberry Pi OS: the arm64 suites need no cross toolchain
        # (Debian has none for the machine's own architecture) and no
        # foreign architecture; armhf is cross-built as elsewhere.
        r, calls = self.run_sh("test", pi=True, arch="arm64")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(calls, self.ALL_SUITES)
        with open(self.queries) as f:
            queried = f.read().split()
        self.assertIn("crossbuild-essential-armhf", queried)
        self.assertIn("libgtest-dev:armhf", queried)
        self.assertNotIn("crossbuild-essential-arm64", queried)
        self.assertNotIn("libgtest-dev:arm64", queried)

    def test_failing_suites_are_counted_and_the_rest_still_run(self):
        results = {"sim": {"tests": 10}, "asan": {"tests": 10, "failures": 2, "skipped": 1},
                   "armhf": {"build_fails": True}}
        r, calls = self.run_sh("test", results=results)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(calls, self.ALL_SUITES)
        # Passed: 10 + 7, and 3 each in the other seven that ran; failed: 2 tests
        # and the suite that never tested.
        self.assertEqual(self.closing(r.stdout), "tests: 38 passed, 3 failed, 1 skipped")
        self.assertIn("failed suites: asan armhf", r.stdout)
        self.assertIn("suite armhf: no test results", r.stdout)

    def test_stale_results_of_an_earlier_run_are_not_counted(self):
        self.run_sh("test")
        r, _ = self.run_sh("test", results={"hardware": {"build_fails": True}})
        self.assertEqual(self.closing(r.stdout), "tests: 27 passed, 1 failed, 0 skipped")

    def test_scan_on_a_pi_runs_the_real_board_build_as_root(self):
        r, calls = self.run_sh("scan", pi=True)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(calls, ["workflow hardware-programs",
                                 "sudo " + os.path.join(self.tree, "build-hardware", "ad_scan")])

    def test_scan_on_a_pi_5_runs_the_kernel_board_build_without_root(self):
        r, calls = self.run_sh("scan", pi=True, model=b"Raspberry Pi 5 Model B Rev 1.0")
        self.assertEqual(calls, ["workflow kernel-programs"])
        self.assertIn(os.path.join(self.tree, "build-kernel", "ad_scan"), r.stdout)

    def test_package_builds_both_boards_for_all_three_architectures(self):
        r, calls = self.run_sh("package")
        self.assertEqual(calls, ["workflow " + p for p in ("package", "kernel-package", "armhf-package",
                                                          "armhf-kernel-package", "arm64-package",
                                                          "arm64-kernel-package")])


if __name__ == "__main__":
    unittest.main(verbosity=2)
