# SPDX-License-Identifier: GPL-3.0-or-later
"""run.sh as CI and a Pi user start it, with the machine faked around it.

run.sh is copied with CMakePresets.json, cmake/board.cmake and the tools it
starts into a scratch tree and run with stand-ins first on PATH: a cmake whose workflows write the
JUnit file of a made-up ctest run into the preset's binaryDir (read from
CMakePresets.json, so that run.sh must find the same directory), and
dpkg-query, dpkg, dpkg-deb, apt-cache, apt-get and sudo that report, refuse
or record. The Pi is faked through the device tree model file that
cmake/board.cmake reads, the release through the os-release file run.sh
reads, and the other release's root through mmdebstrap and unshare
stand-ins: the one makes an empty root, the other plays the suites run in
it by writing their counts where run.sh reads them.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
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
def binary_dir(preset):
    # Its own, or that of the first preset it inherits from that has one.
    if "binaryDir" in preset:
        return preset["binaryDir"]
    inherits = preset.get("inherits", [])
    for parent in [inherits] if isinstance(inherits, str) else inherits:
        found = binary_dir(configure[parent])
        if found:
            return found
    return None
binary = binary_dir(configure[name]).replace("${sourceDir}", source).replace("${presetName}", name)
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
    # Every package is installed, for the architecture asked (a bare name:
    # "all", which stands for the machine's own as well).
    "dpkg-query": '#!/bin/sh\necho "$3" >>"$FAKE_QUERIES"\n'
                  'case "$3" in *:*) echo "${3#*:} ii " ;; *) echo "all ii " ;; esac\n',
    # The machine's architecture is FAKE_ARCH; the others are there already.
    "dpkg": '#!/bin/sh\ncase "$1" in\n'
            '  --print-architecture) echo "$FAKE_ARCH" ;;\n'
            '  --print-foreign-architectures) printf "amd64\\narmhf\\narm64\\n" | grep -vx "$FAKE_ARCH" ;;\n'
            '  *) echo "dpkg $*" >>"$FAKE_LOG" ;;\nesac\n',
    # The archive has libbcm2835-dev 1.75 for every architecture; apt-get
    # only downloads it.
    "apt-cache": '#!/bin/sh\necho "Package: libbcm2835-dev"\necho "Version: 1.75+ds-1"\n',
    "apt-get": '#!/bin/sh\nfor a; do last=$a; done\ncase " $* " in\n'
               '  *" download "*) echo "apt-get download $last" >>"$FAKE_LOG"\n'
               '    a=${last%%=*}; touch "libbcm2835-dev_1.75+ds-1_${a#*:}.deb" ;;\n'
               '  *) echo "apt-get must not run: $*" >&2; exit 99 ;;\nesac\n',
    "dpkg-deb": '#!/bin/sh\n[ "$1" = -x ] || exit 99\nmkdir -p "$3/usr/include"\n'
                'touch "$3/usr/include/bcm2835.h"\n',
    "sudo": '#!/bin/sh\necho "sudo $*" >>"$FAKE_LOG"\ncase "$1" in */ad_scan) exit 0 ;; esac\nexec "$@"\n',
    # mmdebstrap [options] SUITE TARGET: an empty root (with a gpiodetect, as
    # an unpacked client root has), or none (FAKE_MMDEBSTRAP_FAILS).
    "mmdebstrap": '#!/bin/sh\nset -e\n[ -z "$FAKE_MMDEBSTRAP_FAILS" ] || { echo "E: no network" >&2; exit 1; }\n'
                  'set -- $(for a; do case $a in --*) echo "option $a" >>"$FAKE_MM" ;; *) echo "$a" ;; esac; done)\n'
                  'echo "mmdebstrap $1 DEBIAN_FRONTEND=$DEBIAN_FRONTEND" >>"$FAKE_LOG"\nmkdir -p "$2/etc" "$2/usr/bin"\n'
                  'touch "$2/usr/bin/gpiodetect"; chmod +x "$2/usr/bin/gpiodetect"\n',
    # unshare ... /bin/sh -euc SCRIPT sh ROOT COMMAND...: the suites in the
    # root, which leave their counts for run.sh in the tree's copy there.
    # FAKE_ROOT_HOLD=path: says it is in the root (path.in) and stays there
    # until path.go exists.
    "unshare": '#!/bin/sh\nif [ -n "${FAKE_ROOT_HOLD:-}" ]; then : >"$FAKE_ROOT_HOLD.in"\n'
               '  while [ ! -e "$FAKE_ROOT_HOLD.go" ]; do sleep 0.05; done; fi\n'
               'while [ "$1" != sh ]; do shift; done\nroot=$2\nshift 2\n'
               'for a; do last=$a; done\necho "in root: $last" >>"$FAKE_LOG"\n'
               'copy=$root/src/ads1256\ntest -x "$copy/run.sh"\n'
               'mkdir -p "$copy/build-logs"\necho "$FAKE_ROOT_COUNTS" >"$copy/build-logs/summary"\n',
}


class RunSh(unittest.TestCase):
    def _settle(self):
        # After the test and its tearDown the result holds its failures:
        # the fake machine is kept, and named, for one that failed.
        result = self._outcome.result
        if any(test is self or getattr(test, "test_case", None) is self
               for test, _ in result.failures + result.errors):
            print("Kept for the failure: %s" % self.root, file=sys.stderr)
        else:
            shutil.rmtree(self.root, ignore_errors=True)

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="ads1256-test-run-sh-")
        self.addCleanup(self._settle)
        tree = os.path.join(self.root, "tree")
        os.makedirs(os.path.join(tree, "cmake"))
        os.makedirs(os.path.join(tree, "tools"))
        for f in ("run.sh", "CMakePresets.json", "cmake/board.cmake", "tools/run-common.sh",
                  "tools/other-release", "tools/junit-totals"):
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
        self.os_release = os.path.join(self.root, "os-release")
        self.set_release("bookworm")
        self.roots = os.path.join(self.root, "roots")
        self.env = dict(os.environ, PATH=shims + ":" + os.environ["PATH"], FAKE_LOG=self.log,
                        FAKE_QUERIES=self.queries, FAKE_ARCH="amd64", FAKE_MM=os.path.join(self.root, "mm"),
                        FAKE_ROOT_COUNTS="40 0 2", REAL_CMAKE=REAL_CMAKE, ADS1256_DEVICE_TREE_MODEL=self.model,
                        ADS1256_OS_RELEASE_FILE=self.os_release, ADS1256_ROOTS_DIR=self.roots,
                        ADS1256_OTHER_RELEASE="skip")
        for name in ("CI", "ADS1256_ROOT_MAX_AGE_DAYS", "ADS1256_ROOT_MIRROR"):
            self.env.pop(name, None)

    def set_release(self, codename):
        with open(self.os_release, "w") as f:
            f.write('PRETTY_NAME="Debian GNU/Linux"\nVERSION_CODENAME=%s\n' % codename)

    def run_sh(self, command, pi=False, results=None, arch=None, model=b"Raspberry Pi 4 Model B Rev 1.4",
               **settings):
        with open(self.model, "wb") as f:
            # The device tree's string ends in a NUL.
            f.write((model if pi else b"QEMU Virtual Machine") + b"\0")
        env = dict(self.env, FAKE_RESULTS=json.dumps(results or {}), **settings)
        if arch:
            env["FAKE_ARCH"] = arch
        open(self.log, "w").close()
        open(self.queries, "w").close()
        r = subprocess.run([os.path.join(self.tree, "run.sh"), command], env=env, cwd=self.root,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
        with open(self.log) as f:
            calls = f.read().splitlines()
        return r, calls

    def closing(self, out):
        # The very last line, as CI reads it.
        lines = out.splitlines()
        self.assertTrue(lines and lines[-1].startswith("tests: "), out)
        return lines[-1]

    @staticmethod
    def workflows(calls):
        return [c for c in calls if c.startswith("workflow ")]

    def releases(self, out):
        # The line before it names the releases tested.
        lines = out.splitlines()
        self.assertGreaterEqual(len(lines), 2, out)
        return lines[-2]

    ALL_SUITES = ["workflow " + p for p in ("native", "asan", "armhf", "arm64")]

    def test_every_suite_runs_and_is_counted_on_a_pi_and_elsewhere(self):
        results = {"native": {"tests": 90, "skipped": 1, "disabled": 1}, "asan": {"tests": 88, "skipped": 2},
                   "armhf": {"tests": 91}, "arm64": {"tests": 92}}
        for pi in (False, True):
            with self.subTest(pi=pi):
                r, calls = self.run_sh("test", pi=pi, results=results)
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertEqual(self.workflows(calls), self.ALL_SUITES)
                # 88 + 86 + 91 + 92; 4 skipped or disabled.
                self.assertEqual(self.closing(r.stdout), "tests: 357 passed, 0 failed, 4 skipped")
                self.assertNotIn("no test results", r.stdout)

    def test_a_pi_builds_its_own_architecture_with_its_own_compiler(self):
        # A 64-bit Raspberry Pi OS: the arm64 suites need no cross toolchain
        # (Debian has none for the machine's own architecture) and no
        # foreign architecture; armhf is cross-built as elsewhere.
        r, calls = self.run_sh("test", pi=True, arch="arm64")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(self.workflows(calls), self.ALL_SUITES)
        with open(self.queries) as f:
            queried = f.read().split()
        self.assertIn("crossbuild-essential-armhf", queried)
        self.assertIn("libgtest-dev:armhf", queried)
        self.assertNotIn("crossbuild-essential-arm64", queried)
        self.assertNotIn("libgtest-dev:arm64", queried)
        # armhf's bcm2835 library unpacked; arm64's is the machine's own.
        self.assertIn("apt-get download libbcm2835-dev:armhf=1.75+ds-1", calls)
        self.assertNotIn("apt-get download libbcm2835-dev:arm64=1.75+ds-1", calls)

    def test_foreign_bcm2835_libraries_are_unpacked_once_and_never_installed(self):
        # Debian 13's libbcm2835-dev cannot be installed for two
        # architectures at once: each foreign one is unpacked into
        # build-deps/<arch>, where the cross presets look, and a second run
        # finds it there.
        r, calls = self.run_sh("test")
        self.assertEqual(r.returncode, 0, r.stdout)
        downloads = [c for c in calls if c.startswith("apt-get download")]
        self.assertEqual(downloads, ["apt-get download libbcm2835-dev:armhf=1.75+ds-1",
                                     "apt-get download libbcm2835-dev:arm64=1.75+ds-1"])
        presets = json.load(open(os.path.join(self.tree, "CMakePresets.json")))
        configure = {p["name"]: p for p in presets["configurePresets"]}
        for arch in ("armhf", "arm64"):
            deps = configure[arch]["cacheVariables"]["ADS1256_CROSS_DEPS_DIR"]
            self.assertTrue(os.path.isfile(os.path.join(deps.replace("${sourceDir}", self.tree),
                                                        "usr/include/bcm2835.h")), deps)
            self.assertIn("cross", configure[arch]["inherits"])
        with open(self.queries) as f:
            self.assertNotIn("libbcm2835-dev:armhf", f.read().split())
        r, calls = self.run_sh("test")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual([c for c in calls if c.startswith("apt-get")], [])

    def test_arm_client_roots_are_unpacked_once_for_the_release_and_named_to_the_presets(self):
        r, calls = self.run_sh("test-arm")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual([c.split(" DEBIAN")[0] for c in calls if c.startswith("mmdebstrap")],
                         ["mmdebstrap bookworm"] * 2)
        with open(self.env["FAKE_MM"]) as f:
            options = f.read().splitlines()
        for arch in ("armhf", "arm64"):
            self.assertIn("option --architectures=" + arch, options)
        self.assertIn("option --variant=extract", options)
        self.assertIn("option --include=gpiod,python3,python3-libgpiod,python3-spidev,libstdc++6", options)
        presets = json.load(open(os.path.join(self.tree, "CMakePresets.json")))
        configure = {p["name"]: p for p in presets["configurePresets"]}
        for arch in ("armhf", "arm64"):
            root = configure[arch]["cacheVariables"]["ADS1256_CLIENT_ROOT"]
            root = root.replace("${sourceDir}", self.tree)
            self.assertTrue(os.access(os.path.join(root, "usr/bin/gpiodetect"), os.X_OK), root)
            # No device nodes: the clients use the machine's /dev.
            self.assertFalse(os.path.exists(os.path.join(root, "dev")), root)
        # Current: kept.
        r, calls = self.run_sh("test-arm")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual([c for c in calls if c.startswith("mmdebstrap")], [])

    def test_failing_suites_are_counted_and_the_rest_still_run(self):
        results = {"native": {"tests": 10}, "asan": {"tests": 10, "failures": 2, "skipped": 1},
                   "armhf": {"build_fails": True}}
        r, calls = self.run_sh("test", results=results)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(self.workflows(calls), self.ALL_SUITES)
        # Passed: 10 + 7, and 3 in arm64, which ran after it; failed: 2 tests
        # and the suite that never tested.
        self.assertEqual(self.closing(r.stdout), "tests: 20 passed, 3 failed, 1 skipped")
        self.assertIn("failed suites: asan armhf", r.stdout)
        self.assertIn("suite armhf: no test results", r.stdout)

    def test_the_other_release_is_tested_in_a_root_made_once_and_kept_while_current(self):
        for host, other in (("bookworm", "trixie"), ("trixie", "bookworm")):
            with self.subTest(host=host):
                self.set_release(host)
                root = os.path.join(self.roots, other)
                r, calls = self.run_sh("test", ADS1256_OTHER_RELEASE="", FAKE_ROOT_COUNTS="40 1 2 kernel")
                self.assertNotEqual(r.returncode, 0, r.stdout)
                # Without questions (CI has no terminal), for the Pi 5's arm64 too.
                self.assertIn("mmdebstrap %s DEBIAN_FRONTEND=noninteractive" % other, calls)
                with open(self.env["FAKE_MM"]) as f:
                    self.assertIn("option --architectures=amd64,arm64", f.read().splitlines())
                self.assertEqual(calls[-1], "in root: test-release")
                # 12 on this machine, 40 + 1 + 2 there; the suite that failed there by its release.
                self.assertEqual(self.closing(r.stdout), "tests: 52 passed, 1 failed, 2 skipped")
                self.assertEqual(self.releases(r.stdout),
                                 "releases: %s (this machine), %s (root %s)" % (host, other, root))
                self.assertIn("failed suites: %s:kernel" % other, r.stdout)

                # Current: used again, with a fresh copy of the tree.
                r, calls = self.run_sh("test", ADS1256_OTHER_RELEASE="")
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertFalse([c for c in calls if c.startswith("mmdebstrap")], calls)
                self.assertEqual(calls[-1], "in root: test-release")
                self.assertEqual(self.closing(r.stdout), "tests: 52 passed, 0 failed, 2 skipped")

                # Too old: made anew.
                stamp = os.path.join(root, "etc", "ads1256-root")
                old = os.stat(stamp).st_mtime - 8 * 86400
                os.utime(stamp, (old, old))
                r, calls = self.run_sh("test", ADS1256_OTHER_RELEASE="")
                self.assertIn("mmdebstrap %s DEBIAN_FRONTEND=noninteractive" % other, calls)

    def test_a_second_run_waits_for_the_one_that_uses_the_root(self):
        with open(self.model, "wb") as f:
            f.write(b"QEMU Virtual Machine\0")
        hold = os.path.join(self.root, "hold")
        env = dict(self.env, ADS1256_OTHER_RELEASE="", FAKE_RESULTS="{}")

        def start(name, **more):
            out = open(os.path.join(self.root, name), "w+")
            self.addCleanup(out.close)
            return subprocess.Popen([os.path.join(self.tree, "run.sh"), "test"], env=dict(env, **more),
                                    cwd=self.root, stdout=out, stderr=subprocess.STDOUT, text=True), out

        def until(what, cond):
            for _ in range(1200):
                if cond():
                    return
                time.sleep(0.05)
            self.fail("waited a minute for " + what)

        def root_entries():
            with open(self.log) as f:
                return [c for c in f.read().splitlines() if c.startswith("in root:")]

        first, out1 = start("first.out", FAKE_ROOT_HOLD=hold)
        until("the first run in the root", lambda: os.path.exists(hold + ".in"))
        second, out2 = start("second.out")
        until("the second run's message", lambda: "waiting for the other run" in open(out2.name).read())
        time.sleep(0.5)
        self.assertEqual(root_entries(), [], "the second run entered the root while the first held it")
        open(hold + ".go", "w").close()
        for p, out in ((first, out1), (second, out2)):
            self.assertEqual(p.wait(timeout=120), 0)
            out.seek(0)
            self.assertEqual(self.closing(out.read()), "tests: 52 passed, 0 failed, 2 skipped")
        self.assertEqual(len(root_entries()), 2)

    def test_a_machine_that_cannot_make_the_root_says_so_and_fails_unless_skipped(self):
        r, calls = self.run_sh("test", ADS1256_OTHER_RELEASE="", FAKE_MMDEBSTRAP_FAILS="1")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("cannot make the trixie root", r.stdout)
        self.assertIn("ADS1256_OTHER_RELEASE=skip", r.stdout)
        # The ARM client roots could not be unpacked either: one failure each.
        self.assertIn("mmdebstrap could not unpack the armhf clients", r.stdout)
        self.assertIn("failed suites: armhf-clients arm64-clients trixie", r.stdout)
        self.assertEqual(self.closing(r.stdout), "tests: 12 passed, 3 failed, 0 skipped")
        self.assertFalse(os.path.exists(os.path.join(self.roots, "trixie")))

        r, _ = self.run_sh("test")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(self.releases(r.stdout), "releases: bookworm (this machine), no other"
                                                  " (ADS1256_OTHER_RELEASE=skip)")

        # A release it does not know has no "other": it says what to set.
        self.set_release("forky")
        r, calls = self.run_sh("test", ADS1256_OTHER_RELEASE="")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn('runs "forky", neither bookworm nor trixie', r.stdout)
        # No root is made (the client roots are this machine's release's).
        self.assertNotIn("making the", r.stdout)
        self.assertFalse([c for c in calls if c.startswith("in root")], calls)

    def test_a_release_runs_the_native_build_and_the_arm64_kernel_board_and_counts_both(self):
        # The kernel board's tests of the arm64 build: their results are in
        # that build's folder, not one named after the workflow.
        r, calls = self.run_sh("test-release", results={"native": {"tests": 10}, "arm64-kernel": {"tests": 5}})
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(self.workflows(calls), ["workflow native", "workflow arm64-kernel"])
        self.assertEqual(self.closing(r.stdout), "tests: 15 passed, 0 failed, 0 skipped")

    def test_stale_results_of_an_earlier_run_are_not_counted(self):
        self.run_sh("test")
        r, _ = self.run_sh("test", results={"native": {"build_fails": True}})
        self.assertEqual(self.closing(r.stdout), "tests: 9 passed, 1 failed, 0 skipped")

    def test_scan_on_a_pi_runs_the_real_board_build_as_root(self):
        r, calls = self.run_sh("scan", pi=True)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(calls, ["workflow programs",
                                 "sudo " + os.path.join(self.tree, "build", "hardware", "ad_scan")])

    def test_scan_on_a_pi_5_runs_the_kernel_board_build_without_root(self):
        r, calls = self.run_sh("scan", pi=True, model=b"Raspberry Pi 5 Model B Rev 1.0")
        self.assertEqual(calls, ["workflow programs"])
        self.assertIn(os.path.join(self.tree, "build", "kernel", "ad_scan"), r.stdout)

    def test_package_builds_both_boards_for_all_three_architectures(self):
        r, calls = self.run_sh("package")
        self.assertEqual(self.workflows(calls), ["workflow " + p for p in ("package", "armhf-package", "arm64-package")])


if __name__ == "__main__":
    unittest.main(verbosity=2)
