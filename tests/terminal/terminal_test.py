#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The live displays as a real terminal shows them.

Each case runs one program on the simulated board inside a private tmux
server (its own socket, a fixed 100 x 40 window, no status line), types at it
with send-keys, and reads the screen back with capture-pane. Standard output is
then a tty, as on the Pi: stdio is line-buffered, the dialogue is read from a
terminal in canonical mode, and what counts is where the cursor-up sequences
leave the text, not the bytes written.

    terminal_test.py CASE --scan PATH --logger PATH --logger3 PATH [--record PATH]

Exit status 0 when the case passes, 1 when it fails, 77 when tmux cannot be
started here (CTest reports that as skipped).
"""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
WIDTH, HEIGHT = 100, 40
# Bound of every wait for the screen. A pass takes far less; on a loaded
# machine a three-column logger once took over 10 s to redraw its
# live line three times.
WAIT_S = 30.0
POLL_S = 0.02

SCAN_ROW = re.compile(r"^([0-7]) (\d\.\d{6})$")
# The logger's live line: "<pair> <mV> mV    <count>", with a leading space
# during recording. Nothing clears the line before it is rewritten, so a
# shorter line can leave the tail of a longer one behind it; only the start
# is exact.
LIVE_ROW = re.compile(r"^ ?([0-3]) (-?\d+\.\d{6}) mV {4}\d+$")
# The terminal echoes a Ctrl-C as "^C" either before or after the program's
# banner, so it may start the shell's row.
EXIT_ROW = re.compile(r"^(?:\^C)?exit=(\d+)$")
COUNT_PROMPT = " Introduce the number of channels to read (1-4):"
CONTINUE_PROMPT = " Continue calibration (y/n)?"


class Skip(Exception):
    pass


class Failure(Exception):
    pass


class Terminal:
    """One program in a pane of a tmux server of its own."""

    def __init__(self, workdir, command, env):
        self.dir = workdir
        self.sock = os.path.join(workdir, "tmux.sock")
        conf = os.path.join(workdir, "tmux.conf")
        with open(conf, "w") as f:
            f.write("set -g status off\n"
                    "set -g history-limit 100000\n")
        self.base = ["tmux", "-S", self.sock, "-f", conf]
        run_dir = os.path.join(workdir, "run")
        os.mkdir(run_dir)
        # A shell around the program reports its exit status on the screen
        # and then holds the pane open, so that tmux reads every byte the
        # program wrote before it ended (a pane whose process has gone may
        # drop the tail). The shell catches SIGINT, so that Ctrl-C ends only
        # the program; a caught signal is back to its default in the program.
        full = ["sh", "-c", 'trap : INT; "$@"; echo "exit=$?"; exec sleep 30', "sh", "env"]
        full += ["%s=%s" % kv for kv in env.items()] + command
        server_env = {k: v for k, v in os.environ.items() if not k.startswith(("ADS1256_SIM_", "TMUX"))}
        server_env.setdefault("TERM", "xterm")
        try:
            r = subprocess.run(self.base + ["new-session", "-d", "-s", "t", "-x", str(WIDTH), "-y", str(HEIGHT),
                                            "-c", run_dir, shlex.join(full)],
                               env=server_env, capture_output=True, text=True, timeout=10)
        except (OSError, subprocess.TimeoutExpired) as e:
            raise Skip("tmux cannot start: %s" % e)
        if r.returncode != 0:
            raise Skip("tmux cannot start: %s" % r.stderr.strip())
        self.last = []
        # Kept for a failure report: the server may be gone by then.
        self.pane_pid = self.info("#{pane_pid}")

    def tmux(self, *args):
        r = subprocess.run(self.base + list(args), capture_output=True, text=True, timeout=10)
        if r.returncode != 0:
            raise Failure("tmux %s: %s" % (" ".join(args), r.stderr.strip()))
        return r.stdout

    def screen(self):
        """The visible rows, exactly HEIGHT of them, trailing blanks dropped."""
        rows = [row.rstrip() for row in self.tmux("capture-pane", "-p", "-t", "t").split("\n")[:HEIGHT]]
        self.last = rows + [""] * (HEIGHT - len(rows))
        return self.last

    def info(self, fmt):
        return self.tmux("display-message", "-p", "-t", "t", fmt).strip()

    def history(self):
        """Rows that have scrolled off the top of the screen."""
        return int(self.info("#{history_size}"))

    def exit_status(self, rows=None):
        """None while the program runs, its exit status once it has ended."""
        for r in self.screen() if rows is None else rows:
            m = EXIT_ROW.match(r)
            if m:
                return int(m.group(1))
        return None

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "t", *keys)

    def wait(self, what, predicate):
        """Polls the screen until predicate(rows) is true; returns its value."""
        deadline = time.monotonic() + WAIT_S
        while True:
            got = predicate(self.screen())
            if got:
                return got
            if time.monotonic() > deadline:
                raise Failure("waited %.0f s for %s" % (WAIT_S, what))
            time.sleep(POLL_S)

    def wait_exit(self):
        deadline = time.monotonic() + WAIT_S
        while True:
            status = self.exit_status()
            if status is not None:
                return status
            if time.monotonic() > deadline:
                server = "running" if subprocess.run(self.base + ["has-session", "-t", "t"],
                                                      capture_output=True, timeout=10).returncode == 0 else "gone"
                raise Failure("the program did not end within %.0f s (tmux server %s)\n%s"
                              % (WAIT_S, server, self.processes()))
            time.sleep(POLL_S)

    def processes(self):
        """What the pane's processes are doing, for a failure report."""
        out = []
        pids = [self.pane_pid]
        while pids:
            pid = pids.pop()
            try:
                with open("/proc/%s/cmdline" % pid) as f:
                    cmd = f.read().replace("\0", " ").strip()
                with open("/proc/%s/wchan" % pid) as f:
                    wchan = f.read()
                with open("/proc/%s/status" % pid) as f:
                    fields = dict(line.split(":", 1) for line in f if ":" in line)
            except OSError:
                continue
            sig = " ".join("%s=%s" % (k, fields[k].strip()) for k in ("State", "SigPnd", "ShdPnd", "SigBlk", "SigIgn", "SigCgt"))
            out.append("pid %s %s, waiting in %s: %s" % (pid, sig, wchan or "-", cmd[:120]))
            try:
                with open("/proc/%s/task/%s/children" % (pid, pid)) as f:
                    pids += f.read().split()
            except OSError:
                pass
        return "\n".join(out)

    def close(self):
        subprocess.run(self.base + ["kill-server"], capture_output=True, timeout=10)


def check(cond, message):
    if not cond:
        raise Failure(message)


def rows_equal(rows, text):
    return [i for i, r in enumerate(rows) if r == text]


def end_with_ctrl_c(term):
    """Ctrl-C as a key: the end banner on screen and exit status 0."""
    term.keys("C-c")
    status = term.wait_exit()
    # The banner starts a fresh row; a longer line that was there before
    # may show past its eighteen spaces.
    check(any(r == "END" or r.startswith("END ") for r in term.last), "no END row after Ctrl-C")
    check(status == 0, "exit status %d after Ctrl-C" % status)


def scan_rows(rows):
    """Row numbers and values of the scanner's eight lines, or None."""
    found = [(i, SCAN_ROW.match(r)) for i, r in enumerate(rows)]
    found = [(i, m) for i, m in found if m]
    if len(found) != 8:
        return None
    return found


def case_scan(term):
    """Eight value lines that stay on their rows while their values move."""
    first = term.wait("the eight scan lines", scan_rows)
    rows = [i for i, _ in first]
    check([m.group(1) for _, m in first] == [str(n) for n in range(8)], "inputs out of order: %s" % rows)
    check(rows == list(range(rows[0], rows[0] + 8)), "the eight lines are not adjacent: %s" % rows)
    check(rows[0] == 3, "the eight lines start on row %d, not below the three start-up lines" % rows[0])
    check(term.last[:3] == ["demo", "bcm2835 init success !!!", "ID Read success"],
          "start-up lines moved: %s" % term.last[:3])
    seen = {first[0][1].group(2)}
    for _ in range(10):
        time.sleep(0.05)
        now = scan_rows(term.screen())
        check(now is not None, "not eight scan lines on the screen")
        check([i for i, _ in now] == rows, "the scan lines moved: %s -> %s" % (rows, [i for i, _ in now]))
        seen.add(now[0][1].group(2))
        # AIN1..AIN7 have no signal: their lines read 0 V throughout.
        check(all(m.group(2) == "0.000000" for _, m in now[1:]), "an idle input reads non-zero")
    check(len(seen) >= 3, "input 0 carries a 5 Hz sine but showed only %s" % sorted(seen))
    check(term.history() == 0, "the screen scrolled")
    end_with_ctrl_c(term)


def live_rows(rows, below):
    return [i for i, r in enumerate(rows) if i > below and LIVE_ROW.match(r)]


def case_logger_dialogue(term):
    """4 channels, y, then n: prompts take send-keys, the live line stays one
    row through calibration and all of recording, and the run ends normally."""
    term.wait("the channel-count prompt", lambda s: rows_equal(s, COUNT_PROMPT))
    check(not rows_equal(term.last, " Starting calibration mode..."), "calibration started before the reply")
    term.keys("4", "Enter")
    term.wait("the first continue prompt", lambda s: len(rows_equal(s, CONTINUE_PROMPT)) == 1)
    start = rows_equal(term.last, " Starting calibration mode...")
    check(rows_equal(term.last, " 4") and start, "the reply 4 was not taken")
    prompt = rows_equal(term.last, CONTINUE_PROMPT)[0]
    # 1000 readings of four pairs, all on the one row above the prompt: the
    # prompt came after the fourth pair's reading.
    check(live_rows(term.last[:prompt], start[0]) == [prompt - 1], "calibration display is not one row")
    check(term.last[prompt - 1].startswith("3 "), "last reading before the prompt: %r" % term.last[prompt - 1])
    check(term.history() == 0, "the screen scrolled during calibration")
    check(term.exit_status() is None, "the logger ended at the prompt")

    term.keys("y", "Enter")
    term.wait("the second continue prompt", lambda s: len(rows_equal(s, CONTINUE_PROMPT)) == 2)
    second = rows_equal(term.last, CONTINUE_PROMPT)[1]
    check(live_rows(term.last[:second], prompt) == [second - 1], "second calibration display is not one row")
    check(not [r for r in term.last if r.startswith(" offset:")], "y ended calibration")

    term.keys("n", "Enter")
    offset = term.wait("the offset line", lambda s: [i for i, r in enumerate(s) if r.startswith(" offset: ")])[0]
    # While recording runs, its display is one row under the offset line.
    while True:
        rows = term.screen()
        if term.exit_status(rows) is not None or any(r.startswith(" Time spent:") for r in rows):
            break
        live = live_rows(rows, offset)
        check(len(live) <= 1 and all(i == offset + 1 for i in live), "recording display is not one row: %s" % live)
        check(term.history() == 0, "the screen scrolled during recording")
        time.sleep(POLL_S)
    status = term.wait_exit()
    rows = term.last
    check(status == 0, "exit status %d after the time report" % status)
    check(term.history() == 0, "the screen scrolled")
    check(rows[offset].startswith(" offset: "), "the offset line moved")
    check(LIVE_ROW.match(rows[offset + 1]) and rows[offset + 1].startswith(" 3 "),
          "last recording reading: %r" % rows[offset + 1])
    check(re.match(r"^ Time spent: \d+\.\d{6} s$", rows[offset + 2]), "time report: %r" % rows[offset + 2])
    check(re.match(r"^ \d+\.00$", rows[offset + 3]), "wall-clock seconds: %r" % rows[offset + 3])
    check(rows[offset + 4] == "exit=0", "nothing may follow the time report: %r" % rows[offset + 4])


def case_logger_ctrl_c(term):
    """Ctrl-C at a continue prompt, after a y: END and status 0, no log."""
    term.wait("the channel-count prompt", lambda s: rows_equal(s, COUNT_PROMPT))
    term.keys("1", "Enter")
    term.wait("the first continue prompt", lambda s: rows_equal(s, CONTINUE_PROMPT))
    term.keys("y", "Enter")
    term.wait("the second continue prompt", lambda s: len(rows_equal(s, CONTINUE_PROMPT)) == 2)
    end_with_ctrl_c(term)
    check(not os.path.exists(os.path.join(term.dir, "run", "MyFile2.csv")), "a log without recording")


def case_logger3_recording(term):
    """The three-column logger records until Ctrl-C: its live line changes in
    place, and Ctrl-C in the middle of recording ends it with END."""
    term.wait("the channel-count prompt", lambda s: rows_equal(s, COUNT_PROMPT))
    term.keys("2", "Enter")
    term.wait("the continue prompt", lambda s: rows_equal(s, CONTINUE_PROMPT))
    term.keys("n", "Enter")
    offset = term.wait("the offset line", lambda s: [i for i, r in enumerate(s) if r.startswith(" offset: ")])[0]
    seen = set()
    deadline = time.monotonic() + WAIT_S
    while len(seen) < 3:
        check(time.monotonic() < deadline, "the recording display did not change: %s" % sorted(seen))
        rows = term.screen()
        live = live_rows(rows, offset)
        check(live in ([], [offset + 1]), "recording display is not one row under the offset: %s" % live)
        if live:
            seen.add(rows[offset + 1])
        time.sleep(POLL_S)
    check(term.history() == 0, "the screen scrolled during recording")
    end_with_ctrl_c(term)


# Elapsed time, bytes in the file, readings/s, lost, sweeps.
RECORD_STATUS = re.compile(r"^\d+:\d\d:\d\d [\d.]+ [kMG]?B, (\d+\.\d) readings/s, lost \d+, (\d+) sweeps$")
RECORD_SUMMARY = re.compile(r"^ad_record: (\d+) sweeps in [\d.]+ s, [\d.]+ readings/s, lost \d+$")


def threads_cannot_run(program):
    """Why a threaded program cannot run under this suite's emulator ("" when it can): Debian 12's
    qemu-user (7.2) hangs dynamically linked guests that start a thread."""
    emulator = os.environ.get("TEST_PROGRAM_EMULATOR")
    if not emulator:
        return ""
    with open(program, "rb") as f:
        elf = f.read(1 << 16)
    if elf[:4] != b"\x7fELF":
        return ""
    import struct
    is64 = elf[4] == 2
    phoff, phentsize, phnum = (struct.unpack_from("<Q", elf, 0x20)[0], *struct.unpack_from("<HH", elf, 0x36)) if is64 \
        else (struct.unpack_from("<I", elf, 0x1C)[0], *struct.unpack_from("<HH", elf, 0x2A))
    dynamic = any(struct.unpack_from("<I", elf, phoff + i * phentsize)[0] == 3 for i in range(phnum))
    if not dynamic:
        return ""
    m = re.search(r"version (\d+)\.", subprocess.run([emulator, "--version"], capture_output=True, text=True).stdout)
    if not m or int(m.group(1)) >= 8:
        return ""
    return "%s (qemu %s) hangs dynamically linked programs that start a thread" % (emulator, m.group(1))


def case_record_status(term):
    """ad_record's status line on a terminal: rewritten in place, then the summary below it."""
    def status(rows):
        found = [(i, RECORD_STATUS.match(r)) for i, r in enumerate(rows)]
        found = [(i, m) for i, m in found if m and int(m.group(2)) > 0]
        return found[0] if found else None
    first_row, first = term.wait("the status line", status)
    later_row, later = term.wait("the status line with more rows",
                                 lambda rows: (lambda f: f if f and int(f[1].group(2)) > int(first.group(2))
                                               else None)(status(rows)))
    check(later_row == first_row, "the status line moved from row %d to %d" % (first_row, later_row))
    # Real time, 1000 SPS, one input: at most about a thousand readings a
    # second (fewer only on a host too busy to keep up, which then counts
    # its lost conversions).
    check(100 <= float(later.group(1)) <= 1100, "readings/s %s, not up to 1000" % later.group(1))
    term.keys("C-c")
    check(term.wait_exit() == 0, "exit status not 0 after Ctrl-C")
    summary = [r for r in term.last if RECORD_SUMMARY.match(r)]
    check(len(summary) == 1, "no summary line after Ctrl-C")


CASES = {
    "scan": ("scan", {"ADS1256_SIM_TIME": "real", "ADS1256_SIM_INPUTS": "AIN0=sine:2.5:1:5"}, case_scan),
    "logger_dialogue": ("logger", {"ADS1256_SIM_TIME": "virtual",
                                   "ADS1256_SIM_INPUTS": "AIN0=sine:0:0.05:0.5,AIN2=0.03"}, case_logger_dialogue),
    "logger_ctrl_c": ("logger", {"ADS1256_SIM_TIME": "virtual"}, case_logger_ctrl_c),
    "logger3_recording": ("logger3", {"ADS1256_SIM_TIME": "virtual",
                                      "ADS1256_SIM_INPUTS": "AIN0=sine:0:0.05:0.5,AIN2=0.03"},
                          case_logger3_recording),
    "record_status": ("record", {"ADS1256_SIM_TIME": "real", "ADS1256_SIM_INPUTS": "AIN0=0.5"}, case_record_status,
                      ["--inputs", "0", "--rate", "1000", "-o", "rec.csv"]),
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("case", choices=sorted(CASES))
    ap.add_argument("--scan", required=True)
    ap.add_argument("--logger", required=True)
    ap.add_argument("--logger3", required=True)
    ap.add_argument("--record")
    ap.add_argument("--preload", help="emulated devices the programs must run on (the kernel board)")
    args = ap.parse_args()
    program, env, body, *program_args = CASES[args.case]
    env = dict(env)
    if getattr(args, program) is None:
        print("SKIP: no --%s program given" % program)
        return SKIP
    if program == "record" and threads_cannot_run(args.record):
        print("SKIP: %s" % threads_cannot_run(args.record))
        return SKIP
    if shutil.which("tmux") is None:
        print("SKIP: tmux is not installed")
        return SKIP
    # The case's directory is removed when it passes (or skips) and kept,
    # named, when it fails.
    d = tempfile.mkdtemp(prefix="ads1256-test-term-")
    failed = True
    try:
        term = None
        try:
            command = [os.path.abspath(getattr(args, program))] + (program_args[0] if program_args else [])
            # A cross build's programs run under its user-mode emulator.
            emulator = os.environ.get("TEST_PROGRAM_EMULATOR")
            if args.preload:
                if not os.access(args.preload, os.R_OK):
                    raise Failure("the emulated devices are missing: %s" % args.preload)
                # Under the emulator the preload goes to the program only.
                if emulator:
                    command = ["-E", "LD_PRELOAD=" + args.preload] + command
                else:
                    env["LD_PRELOAD"] = args.preload
            if emulator:
                command.insert(0, emulator)
            term = Terminal(d, command, env)
            body(term)
        except Skip as e:
            print("SKIP: %s" % e)
            failed = False
            return SKIP
        except Failure as e:
            print("FAIL %s: %s" % (args.case, e))
            if term is not None:
                print("last screen:\n" + "\n".join("%2d|%s" % (i, r) for i, r in enumerate(term.last)))
            return 1
        finally:
            if term is not None:
                term.close()
        failed = False
    finally:
        if failed:
            print("Kept for the failure: %s" % d)
        else:
            shutil.rmtree(d, ignore_errors=True)
    print("PASS %s" % args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
