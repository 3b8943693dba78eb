# SPDX-License-Identifier: GPL-3.0-or-later
"""ad_publish and ad_collect against a real mosquitto on loopback: the
collected file is the recorded one, byte for byte, through broker restarts,
kills of either program and a dropped link; bad input and bad credentials
are refused with a clear line."""

import base64
import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fleet_support import (DOCS, Broker, Grower, Process, Proxy, Workdir, record, same_file,  # noqa: E402
                           wait_for)

SECONDS = 20  # of each recording, and of its growth in real time
RECORDINGS = [  # name, inputs, rate, format: 1 kSPS x 4 and 30 kSPS x 1, CSV and binary
    ("four.csv", "0,1,2,3", 1000, "csv"),
    ("four.bin", "0,1,2,3", 1000, "binary"),
    ("one.csv", "0", 30000, "csv"),
    ("one.bin", "0", 30000, "binary"),
]
_made = {}


def recordings():
    if not _made:
        w = Workdir("recordings")
        try:
            for name, inputs, rate, fmt in RECORDINGS:
                _made[name] = record(w(name), inputs, rate, SECONDS, fmt)
        finally:
            w.remove()
    return _made


class Fleet(unittest.TestCase):
    """Four recordings growing in real time, one publisher each, one
    collector; `disturb` does its harm meanwhile."""

    def setUp(self):
        self.w = Workdir(self.id().rsplit(".", 1)[-1])
        os.makedirs(self.w("pi"))
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.proc and p.alive():
                p.kill()
        for b in getattr(self, "brokers", []):
            b.stop()
        if os.environ.get("FLEET_KEEP"):
            print("kept", self.w.path)
        else:
            self.w.remove()

    def broker(self, **kw):
        b = Broker(self.w.path, **kw)
        self.brokers = getattr(self, "brokers", []) + [b]
        b.start()
        return b

    def publisher(self, name, url, *extra, tag=""):
        p = Process("ad_publish", ["-b", url, "--device-id", "pi1", "-q", *extra, name], self.w("pi"),
                    "publish-" + name + tag)
        self.procs.append(p)
        return p.start()

    def collector(self, url, *extra):
        p = Process("ad_collect", ["-b", url, "-d", self.w("server"), "--client-id", "server1", *extra],
                    self.w.path, "collect")
        self.procs.append(p)
        return p.start()

    def run_fleet(self, disturb=None, proxied=False, persistence=False):
        data = recordings()
        broker = self.broker(persistence=persistence)
        proxy = Proxy(broker.port) if proxied else None
        url = proxy.url() if proxy else broker.url()
        collector = self.collector(broker.url())
        publishers = {}
        growers = []
        for name, *_ in RECORDINGS:
            g = Grower(self.w("pi", name), data[name], SECONDS)
            growers.append(g)
            publishers[name] = self.publisher(name, url)
            g.start()
        ctx = dict(broker=broker, proxy=proxy, collector=collector, publishers=publishers, test=self, url=url)
        if disturb:
            disturb(ctx)
        for g in growers:
            g.join()

        def collected():
            return all(same_file(self.w("pi", n), self.w("server", "pi1", n)) for n, *_ in RECORDINGS)
        done = wait_for(collected, 90, 0.5)
        for name, *_ in RECORDINGS:
            got = self.w("server", "pi1", name)
            size = os.path.getsize(got) if os.path.exists(got) else -1
            self.assertTrue(same_file(self.w("pi", name), got),
                            f"{name}: collected {size} bytes of {len(data[name])}, not the same;\n"
                            + ctx["collector"].errors()[-2000:] + ctx["publishers"][name].errors()[-2000:])
        self.assertTrue(done)
        for name, p in ctx["publishers"].items():
            self.assertEqual(p.stop(), 0, p.errors())
        self.assertEqual(ctx["collector"].stop(), 0, ctx["collector"].errors())
        if proxy:
            proxy.close()
        return ctx


class Collected(Fleet):
    def test_collected_file_is_the_recorded_file(self):
        ctx = self.run_fleet()
        # Nothing was asked twice on a quiet run.
        self.assertNotIn("refused a message", ctx["collector"].errors())
        self.assertNotIn("asking", ctx["collector"].errors())


class Outages(Fleet):
    def _broker_down(self, ctx):
        time.sleep(4)
        ctx["broker"].stop()
        time.sleep(10)
        # The collector comes back last: what the publishers send first
        # finds its session (persistence) or nobody (none).
        ctx["collector"].proc.send_signal(signal.SIGSTOP)
        ctx["broker"].start()
        time.sleep(4)
        ctx["collector"].proc.send_signal(signal.SIGCONT)

    def test_broker_restart_without_persistence(self):
        self.run_fleet(self._broker_down, persistence=False)

    def test_broker_restart_with_persistence(self):
        self.run_fleet(self._broker_down, persistence=True)

    def test_link_dropped_for_ten_seconds(self):
        def drop(ctx):
            time.sleep(4)
            ctx["proxy"].drop()
            time.sleep(10)
            ctx["proxy"].restore()
        ctx = self.run_fleet(drop, proxied=True)
        self.assertIn("lost", ctx["publishers"]["one.csv"].errors())


class Kills(Fleet):
    def test_publisher_killed_and_started_again(self):
        def kill(ctx):
            for when in (3, 5):
                time.sleep(when)
                for name, p in ctx["publishers"].items():
                    p.kill()
                    time.sleep(0.5)
                    p.start()
        ctx = self.run_fleet(kill)
        for name, p in ctx["publishers"].items():
            self.assertEqual(p.errors().count("resuming"), 2, p.errors())

    def test_collector_killed_and_started_again(self):
        def kill(ctx):
            for when in (3, 5):
                time.sleep(when)
                ctx["collector"].kill()
                time.sleep(1)
                ctx["collector"].start()
        self.run_fleet(kill)


def pub(broker, topic, payload):
    subprocess.run(["mosquitto_pub", "-p", str(broker.port), "-h", "127.0.0.1", "-q", "1", "-t", topic, "-s"],
                   input=payload, check=True, timeout=30)


class BadInput(Fleet):
    def test_each_refused_with_a_line_none_corrupts(self):
        broker = self.broker()
        collector = self.collector(broker.url())
        data = recordings()["four.csv"]
        head = data.split(b"\n")
        first = b"\n".join(head[:10]) + b"\n"
        src = self.w("pi", "four.csv")
        with open(src, "wb") as f:
            f.write(first)
        p = self.publisher("four.csv", broker.url())
        got = self.w("server", "pi1", "four.csv")
        self.assertTrue(wait_for(lambda: same_file(src, got), 30), collector.errors())
        p.stop()

        def block(**over):
            line = head[10] + b"\n"
            b = {"schema": "ads1256-block/1", "device": "pi1", "recording": "four.csv", "format": "csv",
                 "offset": len(first), "length": len(line), "first_sweep": 6, "sweeps": 1,
                 "data": base64.b64encode(line).decode()}
            b.update(over)
            return json.dumps(b).encode()
        topic = "ads1256/pi1/four.csv/block"
        cases = [
            (b"this is not JSON {", "not JSON"),
            (b'{"schema": "something-else/1"}', "not a block of the schema"),
            (block(first_sweep=2), "going backwards"),
            (block(length=3), "where the block says"),
            (block(data="!!!!"), "not base64"),
            (block(device="../../etc"), "no plain file name"),
            (block(data=base64.b64encode(b"5,0.1,1,2").decode(), length=9), "whole row"),
            (b"[" + b"1," * (9 << 20) + b"1]", "more than the"),
        ]
        for payload, why in cases:
            pub(broker, topic, payload)
        self.assertTrue(wait_for(lambda: collector.errors().count("refused a message") >= len(cases), 60),
                        collector.errors())
        errs = collector.errors()
        for _, why in cases:
            self.assertIn(why, errs)
        self.assertTrue(collector.alive())
        self.assertTrue(same_file(src, got))
        self.assertFalse(os.path.exists(self.w("etc")))
        # ... and the rest still comes, after the garbage.
        with open(src, "wb") as f:
            f.write(data)
        p = self.publisher("four.csv", broker.url())
        self.assertTrue(wait_for(lambda: same_file(src, got), 60), collector.errors())
        self.assertEqual(p.stop(), 0)
        self.assertEqual(collector.stop(), 0)


if __name__ == "__main__":
    unittest.main()


class Security(Fleet):
    """TLS verified by default, client certificates, a password from a file;
    bad credentials: a clear line, a retry with back-off, the recording
    untouched."""

    def setUp(self):
        super().setUp()
        os.makedirs(self.w("certs"))
        from fleet_support import make_certificates
        self.certs = make_certificates(self.w("certs"))
        data = recordings()["four.csv"]
        self.data = data[:data.index(b"\n", 50000) + 1]
        with open(self.w("pi", "four.csv"), "wb") as f:
            f.write(self.data)
        with open(self.w("password"), "w") as f:
            f.write("right horse\n")
        with open(self.w("wrong"), "w") as f:
            f.write("wrong horse\n")

    def untouched(self):
        with open(self.w("pi", "four.csv"), "rb") as f:
            self.assertEqual(f.read(), self.data)
        self.assertFalse(os.path.exists(self.w("pi", "four.csv.publish-state")))

    def test_tls_with_client_certificates_and_password(self):
        c = self.certs
        broker = self.broker(tls=(c["ca"], c["server"], c["server_key"]), require_certificate=True)
        tls = ["--ca-file", c["ca"], "--cert", c["client"], "--key", c["client_key"]]
        collector = self.collector(broker.url(), *tls)
        p = self.publisher("four.csv", broker.url(), *tls)
        got = self.w("server", "pi1", "four.csv")
        self.assertTrue(wait_for(lambda: same_file(self.w("pi", "four.csv"), got), 30),
                        collector.errors() + p.errors())
        self.assertEqual(p.stop(), 0)
        self.assertEqual(collector.stop(), 0)

    def test_bad_credentials_a_clear_line_and_a_retry(self):
        c = self.certs
        tls = (c["ca"], c["server"], c["server_key"])
        cases = [  # broker, publisher's options, what it says
            (dict(tls=tls), ["--ca-file", c["otherca"]],
             "certificate verify failed: self-signed certificate in certificate chain"),
            (dict(tls=(c["ca"], c["expired"], c["server_key"])), ["--ca-file", c["ca"]],
             "certificate verify failed: certificate has expired"),
            # The system's CAs know no test CA (the broker sends it along).
            (dict(tls=tls), [], "certificate verify failed: self-signed certificate in certificate chain"),
            (dict(passwords={"pi1": "right horse"}), ["-u", "pi1", "--password-file", self.w("wrong")],
             "not authorised"),
            (dict(passwords={"pi1": "right horse"}), [], "not authorised"),
        ]
        for i, (broker_kw, args, says) in enumerate(cases):
            with self.subTest(says=says, args=args):
                broker = self.broker(**broker_kw)
                # The tries counted on their way in.
                proxy = Proxy(broker.port)
                url = broker.url().replace(str(broker.port), str(proxy.port))
                p = self.publisher("four.csv", url, *args, tag=str(i))
                self.assertTrue(wait_for(lambda: says in p.errors(), 15), p.errors())
                self.assertIn("trying again in 1 s", p.errors())
                # Tried again after 1 s, then 2 s, 4 s: the reason said once.
                before = proxy.accepted
                self.assertTrue(wait_for(lambda: proxy.accepted >= before + 2, 15), p.errors())
                proxy.close()
                self.assertEqual(p.errors().count(says), 1, p.errors())
                self.assertTrue(p.alive())
                self.assertEqual(p.stop(), 0)
                broker.stop()
                self.untouched()

    def test_no_broker_then_one(self):
        broker = Broker(self.w.path, passwords={"pi1": "right horse"})
        self.brokers = [broker]
        collector_args = ["-u", "pi1", "--password-file", self.w("password")]
        p = self.publisher("four.csv", broker.url(), *collector_args)
        self.assertTrue(wait_for(lambda: "Connection refused" in p.errors(), 10), p.errors())
        self.untouched()
        broker.start()
        collector = self.collector(broker.url(), *collector_args)
        got = self.w("server", "pi1", "four.csv")
        self.assertTrue(wait_for(lambda: same_file(self.w("pi", "four.csv"), got), 40),
                        collector.errors() + p.errors())
        self.assertEqual(p.stop(), 0)
        self.assertEqual(collector.stop(), 0)

    def test_options_refused_before_any_connection(self):
        with open(self.w("empty"), "w"):
            pass
        cases = [
            (["-b", "mqtt://192.0.2.1", "-u", "pi1", "--password-file", self.w("password")], "in clear"),
            (["--password", "secret"], "no password on the command line"),
            (["--passw=secret"], "no password on the command line"),
            (["--password-file", self.w("nothing-here")], "No such file"),
            (["--password-file", self.w("empty")], "holds no password"),
            (["-b", "mqtt://127.0.0.1:1883", "--ca-file", self.certs["ca"]], "need an mqtts:// broker"),
            (["-b", "http://example"], "not a broker"),
            (["--cert", self.certs["client"]], "go together"),
            (["--qos", "2"], "0 or 1"),
            (["--block", "0"], "1 to 60000"),
        ]
        for args, says in cases:
            with self.subTest(args=args):
                r = subprocess.run([os.path.join(os.environ.get("FLEET_BUILD_DIR", ""), "ad_publish"), *args,
                                    self.w("pi", "four.csv")], capture_output=True, text=True, timeout=10)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(says, r.stderr)
        self.untouched()


def logger_log(sweeps=2500, channels=4, three=False):
    """A MyFile2.csv as the loggers write it: channel rows, a trailer after
    each block of 1000 sweeps."""
    out = []
    for s in range(sweeps):
        for ch in range(channels):
            mv = 12.5 * ch - 24.999995 + s * 1e-6
            out.append(f"{ch},{s},{mv:.6f}\n" if three else f"{ch},{mv:.6f}\n")
        if s % 1000 == 999 or s == sweeps - 1:
            out.append(f",,{(s + 1) * 5}\n")
    return "".join(out).encode()


class Payloads(Fleet):
    """Every message against its JSON Schema in docs/, Home Assistant's
    discovery messages against its documented fields, and the loggers'
    MyFile2.csv collected too."""

    def test_payloads_match_the_schemas_and_discovery_home_assistant(self):
        import jsonschema
        schemas = {}
        for kind in ("block", "status", "summary"):
            with open(os.path.join(DOCS, f"ads1256-{kind}.schema.json")) as f:
                schemas[kind] = json.load(f)
        try:  # jsonschema 4.18 and later (Debian 13)
            import referencing
            registry = referencing.Registry().with_resources(
                (s["$id"], referencing.Resource.from_contents(s, referencing.jsonschema.DRAFT202012))
                for s in schemas.values())
            validators = {k: jsonschema.Draft202012Validator(s, registry=registry) for k, s in schemas.items()}
        except ImportError:  # Debian 12's 4.10
            store = {s["$id"]: s for s in schemas.values()}
            validators = {k: jsonschema.Draft202012Validator(s, resolver=jsonschema.RefResolver.from_schema(
                s, store=store)) for k, s in schemas.items()}
        for s in schemas.values():
            jsonschema.Draft202012Validator.check_schema(s)

        data = recordings()
        files = {"four.csv": data["four.csv"], "one.bin": data["one.bin"][:64 + 12 * 90000],
                 "MyFile2.csv": logger_log(), "three.csv": logger_log(three=True)}
        for name, content in files.items():
            with open(self.w("pi", name), "wb") as f:
                f.write(content)
        broker = self.broker()
        with open(self.w("sub.txt"), "w") as out:
            sub = subprocess.Popen(["mosquitto_sub", "-p", str(broker.port), "-h", "127.0.0.1", "-t", "#", "-F",
                                    "%t %p"], stdout=out, stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.3)
            collector = self.collector(broker.url())
            pubs = [self.publisher(n, broker.url(), "--summary-every", "1") for n in files]
            for n in files:
                got = self.w("server", "pi1", n)
                self.assertTrue(wait_for(lambda: same_file(self.w("pi", n), got), 30), collector.errors())
            for p in pubs:
                self.assertEqual(p.stop(), 0, p.errors())
            time.sleep(0.5)
        finally:
            sub.terminate()
            sub.wait(5)
        seen = {"block": 0, "status": 0, "summary": 0, "config": 0}
        lost_entries = 0
        with open(self.w("sub.txt")) as f:
            for line in f:
                topic, payload = line.rstrip("\n").split(" ", 1)
                kind = topic.rsplit("/", 1)[-1]
                message = json.loads(payload)
                if kind in validators:
                    errors = list(validators[kind].iter_errors(message))
                    self.assertEqual(errors, [], topic)
                    seen[kind] += 1
                    lost_entries += len(message.get("lost", []))
                    if kind == "block" and message["format"] != "logger":
                        for row in message["rows"]:
                            # The codes give the volts back exactly.
                            gain = message["run"]["gain"]
                            for v, c in zip(row["volts"], row["codes"]):
                                self.assertEqual(round(v * gain * 8388607 / 5), c)
                elif kind == "config":
                    seen["config"] += 1
                    self.check_discovery(topic, message)
        for kind, n in seen.items():
            self.assertGreater(n, 0, kind)
        # What a subscriber that comes later gets: the status (offline now)
        # and the discovery messages, retained.
        r = subprocess.run(["mosquitto_sub", "-p", str(broker.port), "-h", "127.0.0.1", "-t", "#", "-F", "%t %p",
                            "--retained-only", "-W", "2"], capture_output=True, text=True)
        kept = dict(line.split(" ", 1) for line in r.stdout.splitlines())
        for name in files:
            self.assertEqual(json.loads(kept[f"ads1256/pi1/{name}/status"])["state"], "offline")
        configs = [t for t in kept if t.endswith("/config")]
        self.assertEqual(len(configs), 4 + 1, kept.keys())  # four.csv's four inputs, one.bin's one
        self.assertEqual(collector.stop(), 0)

    def check_discovery(self, topic, config):
        # <discovery_prefix>/<component>/[<node_id>/]<object_id>/config
        parts = topic.split("/")
        self.assertEqual(parts[0], "homeassistant")
        self.assertEqual(parts[1], "sensor")
        self.assertIn(len(parts), (4, 5))
        for part in parts[2:-1]:
            self.assertRegex(part, r"^[a-zA-Z0-9_-]+$")
        for field in ("name", "state_topic", "unique_id", "value_template", "unit_of_measurement", "device"):
            self.assertIn(field, config, topic)
        self.assertEqual(config["device_class"], "voltage")
        # The units Home Assistant accepts for a voltage sensor.
        self.assertIn(config["unit_of_measurement"], ("V", "mV", "µV", "kV", "MV"))
        self.assertIn(config["state_class"], ("measurement", "total", "total_increasing"))
        self.assertTrue(config["device"]["identifiers"])
        self.assertTrue(config["state_topic"].endswith("/summary"))
        self.assertRegex(config["value_template"], r"^\{\{ value_json\.mean_[0-7] \}\}$")
        self.assertEqual((config["payload_available"], config["payload_not_available"]), ("online", "offline"))


class Services(unittest.TestCase):
    """ads1256-publisher and ads1256-collector as systemd rates them: an
    exposure of at most 2.5, no capability, not root, the network of MQTT
    only."""

    def test_exposure_and_rights(self):
        import shutil
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze not installed")
        for unit in ("ads1256-publisher", "ads1256-collector"):
            with self.subTest(unit=unit):
                path = os.path.join(os.environ["FLEET_BUILD_DIR"], "fleet", unit + ".service")
                r = subprocess.run(["systemd-analyze", "security", "--offline=true", path], capture_output=True,
                                   text=True, env=dict(os.environ, LC_ALL="C", SYSTEMD_UTF8="0"))
                m = re.search(r"Overall exposure level for [^:]*: ([0-9.]+)", r.stdout + r.stderr)
                self.assertIsNotNone(m, r.stdout + r.stderr)
                self.assertLessEqual(float(m.group(1)), 2.5, r.stdout)
                failed = [line for line in r.stdout.splitlines() if line.startswith("- ")]
                for line in failed:
                    self.assertNotRegex(line, r"^- (CapabilityBoundingSet|User=/DynamicUser|AmbientCapabilities)")
                with open(path) as f:
                    text = f.read()
                self.assertIn("RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n", text)
                self.assertIn("LoadCredential=mqtt-password:", text)
                self.assertNotIn("@ADS1256", text)


class Forms(Fleet):
    """What a file may hold besides plain rows: a second run appended to a
    CSV file, lost conversions (CSV's comment line, binary's INT32_MIN
    records), a line cut by a power loss and mended by the next run. Each
    comes back byte for byte, and its blocks tell it."""

    def test_runs_gaps_and_cut_lines(self):
        import struct
        two_runs = self.w("pi", "two-runs.csv")
        record(two_runs, "0-1,2-3,7", 500, 2, "csv", "--unix-time")
        record(two_runs, "0-1,2-3,7", 500, 2, "csv", "--unix-time")
        rows = recordings()["four.csv"].split(b"\n")
        gap_csv = b"\n".join(rows[:30]) + b"\n# lost 3 conversions before sweep 26\n" + b"\n".join(rows[30:])
        binary = bytearray(recordings()["one.bin"][:64 + 12 * 40000])
        for k in (100, 101, 30000):  # records 100, 101 and 30000 lost
            binary[64 + 12 * k + 8:64 + 12 * k + 12] = struct.pack("<i", -2**31)
        cut = logger_log(1200) + b"2,-0.0001" + b"\n" + logger_log(300)
        files = {"gap.csv": gap_csv, "gap.bin": bytes(binary), "MyFile2.csv": cut}
        for name, content in files.items():
            with open(self.w("pi", name), "wb") as f:
                f.write(content)
        files["two-runs.csv"] = open(two_runs, "rb").read()
        broker = self.broker()
        with open(self.w("sub.txt"), "w") as out:
            sub = subprocess.Popen(["mosquitto_sub", "-p", str(broker.port), "-h", "127.0.0.1", "-t", "+/+/+/block"],
                                   stdout=out, stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.3)
            collector = self.collector(broker.url())
            pubs = [self.publisher(n, broker.url()) for n in files]
            for n in files:
                got = self.w("server", "pi1", n)
                self.assertTrue(wait_for(lambda: same_file(self.w("pi", n), got), 30), n + collector.errors())
            for p in pubs:
                self.assertEqual(p.stop(), 0, p.errors())
        finally:
            sub.terminate()
            sub.wait(5)
        # At least once: a block whose acknowledgement came late is sent
        # again, and the subscriber sees it twice. One of each offset.
        blocks, seen = {}, set()
        with open(self.w("sub.txt")) as f:
            for line in f:
                b = json.loads(line)
                if (b["recording"], b["offset"]) not in seen:
                    seen.add((b["recording"], b["offset"]))
                    blocks.setdefault(b["recording"], []).append(b)
        # Two runs, the second without a column line of its own: no block
        # holds rows of both, and each names the inputs and its own start.
        starts = set()
        for b in blocks["two-runs.csv"]:
            self.assertEqual([i["name"] for i in b["run"]["inputs"]], ["AIN0-AIN1", "AIN2-AIN3", "AIN7-AINCOM"])
            self.assertTrue(all(len(r["volts"]) == 3 and "unix_time_s" in r for r in b["rows"]), b["run"])
            starts.add(b["run"]["start"])
        self.assertEqual(len(starts), 2)
        lost = [g for b in blocks["gap.csv"] for g in b["lost"]]
        self.assertEqual([(g["before_sweep"], g["conversions"]) for g in lost], [(26, 3)])
        lost = [g for b in blocks["gap.bin"] for g in b["lost"]]
        self.assertEqual([(g["before_sweep"], g["conversions"]) for g in lost], [(102, 2), (30001, 1)])
        # The sweeps of a binary block count its lost records: record k is conversion k.
        self.assertEqual(sum(b["sweeps"] for b in blocks["gap.bin"]), 40000)
        self.assertEqual(collector.stop(), 0)
        self.assertNotIn("refused a message", collector.errors())
