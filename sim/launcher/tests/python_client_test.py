#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""python_client_test.py PI_EMULATOR KERNEL_EMULATOR LINES_DIR: Python clients under
the launchers. The emulated machines tell a program which Pi it runs on as
a Pi does (the device tree's model and revision, /proc/cpuinfo's Revision),
and Debian's gpiozero (python3-gpiozero) believes them; on the emulated Pi
gpiozero's native pin factory either drives an LED and reads DRDY, or is
refused as the emulation refuses what it does not emulate: one line, status
69, the report written. On the kernel devices a client on gpiozero's
SPIDevice reads the converter's identity and an exact code. A client reaches this machine's network only when the setting
says so, and the report then says so too."""

import os
import platform
import socket
import subprocess
import sys
import tempfile
import unittest

PYTHON = "/usr/bin/python3"
LAUNCHERS = {}
LINES_DIR = []

# Model, revision code and processor of each emulated Pi.
BOARDS = {
    1: ("Raspberry Pi Model B Plus Rev 1.2", "900032", "BCM2835"),
    2: ("Raspberry Pi 2 Model B Rev 1.1", "a01041", "BCM2836"),
    3: ("Raspberry Pi 3 Model B Rev 1.2", "a02082", "BCM2837"),
    4: ("Raspberry Pi 4 Model B Rev 1.4", "c03114", "BCM2711"),
    5: ("Raspberry Pi 5 Model B Rev 1.0", "c04170", "BCM2712"),
}

IDENTITY = r"""
import re
dt = open("/proc/device-tree/model", "rb").read()
assert dt.endswith(b"\0"), dt
rev = open("/proc/device-tree/system/linux,revision", "rb").read()
cpu = re.search(r"^Revision\s*:\s*(\w+)$", open("/proc/cpuinfo").read(), re.M).group(1)
print(dt[:-1].decode(), rev.hex(), cpu)
try:
    # What gpiozero reads, without a pin factory (the kernel devices may have
    # none that this release's gpiozero can use).
    from gpiozero.pins.local import get_pi_revision
    from gpiozero.pins.data import pi_info
except ImportError:
    print("no gpiozero")
else:
    info = pi_info(get_pi_revision())
    print("gpiozero", info.revision, info.soc)
"""

# An LED on GPIO 5, then DRDY read until it has gone low and high twice
# (RESET high, chip select an output, as a client of the converter sets them).
NATIVE = r"""
import warnings
warnings.simplefilter("ignore")
from gpiozero import LED, Device
led = LED(5)
assert type(Device.pin_factory).__name__ == "NativeFactory", Device.pin_factory
led.on()
print("lit", led.is_lit)
LED(18).on()
Device.pin_factory.pin(22).function = "output"
drdy = Device.pin_factory.pin(17)
drdy.function = "input"
seen = []
for i in range(200000):
    state = drdy.state
    if not seen or seen[-1] != state:
        seen.append(state)
    if len(seen) == 4:
        break
print("drdy", seen)
"""


def run(launcher, script, model, workdir, **settings):
    env = dict(os.environ, ADS1256_SIM_TIME="virtual", ADS1256_SIM_PI=str(model),
               ADS1256_SIM_REPORT=os.path.join(workdir, "report.txt"), **settings)
    return subprocess.run([LAUNCHERS[launcher], PYTHON, "-c", script], env=env, capture_output=True,
                          text=True, timeout=120)


def gpiozero_version():
    r = subprocess.run([PYTHON, "-c", "import importlib.metadata as m; print(m.version('gpiozero'))"],
                       capture_output=True, text=True)
    return tuple(int(p) for p in r.stdout.strip().split(".")[:2]) if r.returncode == 0 else None


class BoardIdentity(unittest.TestCase):
    def test_every_model_answers_as_its_pi(self):
        version = gpiozero_version()
        for launcher, models in (("pi_emulator", (1, 2, 3, 4)), ("kernel_emulator", (1, 2, 3, 4, 5))):
            for model in models:
                with self.subTest(launcher=launcher, model=model), tempfile.TemporaryDirectory() as d:
                    name, revision, soc = BOARDS[model]
                    r = run(launcher, IDENTITY, model, d)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    lines = r.stdout.splitlines()
                    self.assertEqual(lines[0], "%s %08x %s" % (name, int(revision, 16), revision))
                    # gpiozero 1.6 (bookworm's) knows no Pi 5.
                    if version is None:
                        self.assertEqual(lines[1], "no gpiozero")
                    elif model < 5 or version >= (2, 0):
                        self.assertEqual(lines[1], "gpiozero %s %s" % (revision, soc))

    def test_native_factory_drives_an_led_and_reads_drdy_on_the_emulated_pi(self):
        if gpiozero_version() is None:
            self.skipTest("python3-gpiozero is not installed")
        for model in (1, 2, 3, 4):
            with self.subTest(model=model), tempfile.TemporaryDirectory() as d:
                r = run("pi_emulator", NATIVE, model, d, ADS1256_SIM_TRACE=os.path.join(d, "trace.txt"),
                        ADS1256_SIM_TRACE_REGISTERS="1")
                # On x86-64 the launcher keeps the C library's copies to plain
                # moves, which the emulation decodes: there it must work.
                if r.returncode == 0 or platform.machine() == "x86_64":
                    self.assertEqual(r.stdout, "lit True\ndrdy [True, False, True, False]\n", r.stderr)
                    with open(os.path.join(d, "trace.txt")) as f:
                        self.assertRegex(f.read(), r"REG +GPSET0 w 0x00000020\n")
                else:
                    own = [l for l in r.stderr.splitlines() if l.startswith("ads1256 emulator: ")]
                    self.assertEqual(r.returncode, 69, r.stderr)
                    self.assertEqual(len(own), 1, r.stderr)
                    self.assertRegex(own[0], r"^ads1256 emulator: instruction not emulated: .+ \(([0-9a-f]{2} ?)+ "
                                             r"at 0x[0-9a-f]+, address 0x[0-9a-f]+\)$")
                    with open(os.path.join(d, "report.txt")) as f:
                        self.assertIn("faults: ", f.read())


class GpiozeroSpi(unittest.TestCase):
    def test_a_client_on_spidevice_reads_the_identity_and_an_exact_code(self):
        if gpiozero_version() is None:
            self.skipTest("python3-gpiozero is not installed")
        client = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gpiozero_spi_client.py")
        for model in (1, 4, 5):
            with self.subTest(model=model), tempfile.TemporaryDirectory() as d:
                env = dict(os.environ, ADS1256_SIM_TIME="virtual", ADS1256_SIM_PI=str(model),
                           ADS1256_SIM_INPUTS="AIN0=1.25", ADS1256_SIM_REPORT=os.path.join(d, "report.txt"))
                r = subprocess.run([LAUNCHERS["kernel_emulator"], PYTHON, client, LINES_DIR[0]], env=env,
                                   capture_output=True, text=True, timeout=120)
                # 1.25 V of the 5 V full scale at gain 1: 2^21.
                self.assertEqual((r.returncode, r.stdout), (0, "identity 0x30\ncode 2097152\n"), r.stderr)
                with open(os.path.join(d, "report.txt")) as f:
                    report = f.read()
                self.assertIn("results read: 1\n", report)
                self.assertIn("breaches: 0\n", report)


# A server of the user's on this machine's loopback, and a client that
# connects to it.
CONNECT = r"""
import socket, sys
try:
    socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10).close()
    print("connected")
except OSError as e:
    print("refused" if isinstance(e, ConnectionRefusedError) else repr(e))
"""


class Network(unittest.TestCase):
    def test_the_host_network_only_when_asked_for_and_the_report_says_so(self):
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(16)
        port = str(server.getsockname()[1])
        with server:
            for launcher in LAUNCHERS:
                for setting, answer, noted in ((None, "refused", False), ("loopback", "refused", False),
                                               ("host", "connected", True)):
                    with self.subTest(launcher=launcher, setting=setting), tempfile.TemporaryDirectory() as d:
                        extra = {"ADS1256_SIM_NETWORK": setting} if setting else {}
                        env = dict(os.environ, ADS1256_SIM_TIME="virtual",
                                   ADS1256_SIM_REPORT=os.path.join(d, "report.txt"), **extra)
                        r = subprocess.run([LAUNCHERS[launcher], PYTHON, "-c", CONNECT, port], env=env,
                                           capture_output=True, text=True, timeout=120)
                        self.assertEqual((r.returncode, r.stdout), (0, answer + "\n"), r.stderr)
                        with open(os.path.join(d, "report.txt")) as f:
                            report = f.read()
                        line = "network: this machine's (ADS1256_SIM_NETWORK=host), with every daemon on its ports\n"
                        self.assertEqual(line in report, noted, report)
                        said = "%s: ADS1256_SIM_NETWORK=host: %s can reach this machine's network" % (launcher, PYTHON)
                        self.assertEqual(said in r.stderr, noted, r.stderr)

    def test_a_malformed_setting_stops_the_start(self):
        for launcher in LAUNCHERS:
            with self.subTest(launcher=launcher):
                env = dict(os.environ, ADS1256_SIM_NETWORK="everything")
                r = subprocess.run([LAUNCHERS[launcher], PYTHON, "-c", "print('ran')"], env=env,
                                   capture_output=True, text=True, timeout=120)
                self.assertEqual((r.returncode, r.stdout), (2, ""))
                self.assertEqual(r.stderr, "%s: ADS1256_SIM_NETWORK: bad value 'everything' (loopback or host)\n"
                                 % launcher)


if __name__ == "__main__":
    LAUNCHERS["pi_emulator"], LAUNCHERS["kernel_emulator"] = sys.argv[1:3]
    LINES_DIR.append(sys.argv[3])
    unittest.main(argv=sys.argv[:1] + sys.argv[4:])
