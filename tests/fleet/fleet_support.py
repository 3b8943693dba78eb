# SPDX-License-Identifier: GPL-3.0-or-later
"""What the fleet tests share: a real mosquitto on a free loopback port with a
configuration of its own, a TCP proxy the test can cut, recordings made by
ad_record on the simulated board, a writer that grows a file in real time,
and ad_publish / ad_collect as processes."""

import os
import pwd
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

BUILD = os.environ.get("FLEET_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
DOCS = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs"))
MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"


def program(name):
    return os.path.join(BUILD, name)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def default_signals():
    # A shell's background job would start us with SIGINT and SIGQUIT
    # ignored; the programs under test are signalled, so they get the
    # defaults back.
    for sig in (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_DFL)


def wait_for(what, timeout, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if what():
            return True
        time.sleep(step)
    return what()


class Broker:
    """Debian's mosquitto, never the system's service: a process of the test
    with its own configuration, on a port of its own."""

    def __init__(self, workdir, persistence=False, tls=None, passwords=None, require_certificate=False,
                 extra=""):
        self.dir = workdir
        self.port = free_port()
        self.persistence = persistence
        self.tls = tls  # (ca, cert, key)
        self.passwords = passwords  # {user: password}
        self.require_certificate = require_certificate
        self.extra = extra
        self.proc = None
        self.log = os.path.join(workdir, "mosquitto.log")
        self.conf = os.path.join(workdir, "mosquitto.conf")
        self._write_conf()

    def _write_conf(self):
        lines = [f"listener {self.port} 127.0.0.1",
                 f"persistence {'true' if self.persistence else 'false'}",
                 f"persistence_location {self.dir}/",
                 "autosave_interval 1",
                 # As root it would become the user mosquitto, who may not
                 # read the test's files.
                 f"user {pwd.getpwuid(os.getuid()).pw_name}",
                 "max_queued_messages 100000",
                 "log_dest stderr", "log_type error", "log_type warning", "log_type notice"]
        if self.passwords:
            pw = os.path.join(self.dir, "passwords")
            open(pw, "w").close()
            for user, password in self.passwords.items():
                subprocess.run(["mosquitto_passwd", "-b", pw, user, password], check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.chmod(pw, 0o600)
            lines += ["allow_anonymous false", f"password_file {pw}"]
        else:
            lines.append("allow_anonymous true")
        if self.tls:
            ca, cert, key = self.tls
            lines += [f"cafile {ca}", f"certfile {cert}", f"keyfile {key}"]
            if self.require_certificate:
                lines += ["require_certificate true", "use_identity_as_username true"]
        lines.append(self.extra)
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")

    def url(self, scheme=None):
        return f"{scheme or ('mqtts' if self.tls else 'mqtt')}://127.0.0.1:{self.port}"

    def start(self):
        logf = open(self.log, "a")
        self.proc = subprocess.Popen([MOSQUITTO, "-c", self.conf], stdout=logf, stderr=logf,
                                     preexec_fn=default_signals)
        logf.close()

        def listening():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return True
            except OSError:
                return False
        if not wait_for(listening, 10, 0.05):
            raise RuntimeError("mosquitto did not start: " + open(self.log).read())

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc = None

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Proxy:
    """A TCP proxy between the clients and the broker: drop() closes every
    connection and refuses new ones (the network gone), restore() lets them
    through again."""

    def __init__(self, target_port):
        self.target = target_port
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(64)
        self.port = self.server.getsockname()[1]
        self.up = True
        self.lock = threading.Lock()
        self.pairs = []
        self.accepted = 0
        self.closing = False
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self):
        return f"mqtt://127.0.0.1:{self.port}"

    def _accept(self):
        while not self.closing:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            self.accepted += 1
            if not self.up:
                client.close()
                continue
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target))
            except OSError:
                client.close()
                continue
            with self.lock:
                self.pairs.append((client, upstream))
            threading.Thread(target=self._pump, args=(client, upstream), daemon=True).start()

    def _pump(self, a, b):
        socks = [a, b]
        try:
            while True:
                ready, _, _ = select.select(socks, [], [], 0.5)
                if not self.up:
                    break
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        raise OSError
                    (b if s is a else a).sendall(data)
        except OSError:
            pass
        for s in socks:
            try:
                s.close()
            except OSError:
                pass

    def drop(self):
        self.up = False
        with self.lock:
            for a, b in self.pairs:
                for s in (a, b):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
            self.pairs = []

    def restore(self):
        self.up = True

    def close(self):
        self.closing = True
        self.drop()
        self.server.close()


def record(path, inputs, rate, seconds, fmt, *extra):
    """A recording by ad_record on the simulated board (or, in the kernel
    board's build, on the emulated kernel devices), in virtual time."""
    env = {"PATH": "/usr/bin:/bin", "ADS1256_SIM_TIME": "virtual", "ADS1256_SIM_NOISE": "30",
           "ADS1256_SIM_INPUTS": "AIN0=sine:1:0.5:7,AIN1=0.25,AIN2=-0.0123,AIN3=sine:0:1:3"}
    launcher = [os.environ["FLEET_RECORD_LAUNCHER"]] if os.environ.get("FLEET_RECORD_LAUNCHER") else []
    if os.environ.get("FLEET_BOARD") == "kernel" and not launcher:
        # Never the machine's own SPI and GPIO devices.
        raise RuntimeError("the kernel board's ad_record runs under kernel_emulator only")
    r = subprocess.run(launcher + [program("ad_record"), "--inputs", inputs, "--rate", str(rate), "--duration",
                        str(seconds), "--format", fmt, "-q", "-o", path, *extra], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=300)
    if r.returncode != 0:
        raise RuntimeError(r.stderr.decode())
    with open(path, "rb") as f:
        return f.read()


class Grower(threading.Thread):
    """Writes a recording's bytes to `path` over `seconds` of real time, a
    piece about every `every` seconds, cut anywhere (a line or a record may
    end in the next piece, as after a cut write)."""

    def __init__(self, path, data, seconds, every=0.25):
        super().__init__(daemon=True)
        self.path, self.data, self.seconds, self.every = path, data, seconds, every
        self.appended = []  # (monotonic time, size after the append)

    def run(self):
        start = time.monotonic()
        written = 0
        with open(self.path, "ab", buffering=0) as f:
            while written < len(self.data):
                time.sleep(self.every)
                t = time.monotonic() - start
                upto = len(self.data) if t >= self.seconds else int(len(self.data) * t / self.seconds)
                if upto > written:
                    f.write(self.data[written:upto])
                    written = upto
                    self.appended.append((time.monotonic(), written))


class Process:
    """A program of ours as a process, its standard error in a file."""

    def __init__(self, name, args, workdir, tag):
        self.name, self.args, self.workdir = name, args, workdir
        self.err = os.path.join(workdir, tag + ".err")
        self.proc = None

    def start(self):
        errf = open(self.err, "a")
        self.proc = subprocess.Popen([program(self.name)] + self.args, cwd=self.workdir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=errf, preexec_fn=default_signals)
        errf.close()
        return self

    def kill(self):
        self.proc.kill()
        self.proc.wait(10)

    def stop(self, timeout=20):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout)

    def alive(self):
        return self.proc.poll() is None

    def errors(self):
        with open(self.err, errors="replace") as f:
            return f.read()


def same_file(a, b):
    try:
        with open(a, "rb") as f, open(b, "rb") as g:
            return f.read() == g.read()
    except OSError:
        return False


class Workdir:
    def __init__(self, tag):
        self.path = tempfile.mkdtemp(prefix=f"fleet-{tag}-")

    def __call__(self, *parts):
        return os.path.join(self.path, *parts)

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


def make_certificates(d):
    """A test CA and what it signs with openssl: the broker's certificate for
    127.0.0.1 (and one that expired in 2020), a client's, and a second CA
    that signed none of them."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(os.path.join(d, "ca.cnf"), "w") as f:
        f.write("[ca]\ndefault_ca = d\n[d]\ndir = .\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\n"
                "default_md = sha256\npolicy = p\ncopy_extensions = copy\n[p]\ncommonName = supplied\n")
    open(os.path.join(d, "index.txt"), "w").close()
    with open(os.path.join(d, "serial"), "w") as f:
        f.write("01\n")
    for ca in ("ca", "otherca"):
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca + ".key", "-out", ca + ".pem", "-days", "30",
            "-subj", "/CN=" + ca)
    for name, cn in (("server", "localhost"), ("client", "pi1")):
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + cn,
            "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost")
    sign = ["ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key", "-notext"]
    run(*sign, "-in", "server.csr", "-out", "server.pem", "-days", "30")
    run(*sign, "-in", "client.csr", "-out", "client.pem", "-days", "30")
    # The same request again for the expired one (a second entry of the
    # same name in the CA's database is allowed by unique_subject = no).
    with open(os.path.join(d, "index.txt.attr"), "w") as f:
        f.write("unique_subject = no\n")
    run(*sign, "-in", "server.csr", "-out", "expired.pem", "-startdate", "20200101000000Z", "-enddate",
        "20200102000000Z")
    return {k: os.path.join(d, v) for k, v in dict(
        ca="ca.pem", otherca="otherca.pem", server="server.pem", server_key="server.key", expired="expired.pem",
        client="client.pem", client_key="client.key").items()}
