# SPDX-License-Identifier: GPL-3.0-or-later
"""Tests of tools/plot_log: its reader, time placement, picture data, and the program itself."""

import importlib.machinery
import importlib.util
import io
import math
import os
import subprocess
import sys
import shutil
import tempfile
import unittest

import numpy as np

sys.dont_write_bytecode = True

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "plot_log")
SCRIPT = os.path.normpath(SCRIPT)


def _load():
    loader = importlib.machinery.SourceFileLoader("plot_log", SCRIPT)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("plot_log", loader))
    sys.modules["plot_log"] = module
    loader.exec_module(module)
    return module


pl = _load()
HAVE_MATPLOTLIB = importlib.util.find_spec("matplotlib") is not None
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


class Collect:
    """A reader's sink that keeps every placed row: (run, ms within the run, channel, mV, row)."""

    def __init__(self):
        self.rows = []

    def add(self, run, times_ms, channels, values, rows):
        for i in range(len(times_ms)):
            self.rows.append((run.number, float(times_ms[i]), int(channels[i]), float(values[i]),
                              None if rows is None else int(rows[i])))
        return False

    def times(self, channel):
        return [r[1] for r in self.rows if r[2] == channel]

    def values(self, channel):
        return [r[3] for r in self.rows if r[2] == channel]


def parse(text, piece=None, sink=None):
    """Read log text (one string, a missing final newline kept) fed in pieces of `piece` bytes."""
    data = text.encode("latin-1") if isinstance(text, str) else text
    sink = sink if sink is not None else Collect()
    reader = pl.LogReader("log.csv", sink)
    step = piece or max(len(data), 1)
    for i in range(0, len(data), step):
        reader.feed(data[i:i + step])
    reader.finish()
    return reader, sink


# Two channels, a full block of 4 sweeps closed at 40 ms and a shorter final
# block of 2 sweeps closed at 100 ms.
TWO_COLUMN = (
    "0,1.000000\n1,-1.000000\n"
    "0,2.000000\n1,-2.000000\n"
    "0,3.000000\n1,-3.000000\n"
    "0,4.000000\n1,-4.000000\n"
    ",,40\n"
    "0,5.000000\n1,-5.000000\n"
    "0,6.000000\n1,-6.000000\n"
    ",,100\n"
)

# The same shape in three columns: 3 sweeps to 30 ms, then 3 more to 90 ms.
THREE_COLUMN = (
    "0,0,0.500000\n1,0,-0.500000\n"
    "0,1,1.500000\n1,1,-1.500000\n"
    "0,2,2.500000\n1,2,-2.500000\n"
    ",,30\n"
    "0,3,3.500000\n1,3,-3.500000\n"
    "0,4,4.500000\n1,4,-4.500000\n"
    "0,5,5.500000\n1,5,-5.500000\n"
    ",,90\n"
)


def block_log(blocks, sweeps=1000, channels=1, spike=None, ms_per_block=10000):
    """A two-column log of constant 1 mV readings; spike = (block, sweep, channel, text) replaces one row."""
    rows = b"".join(b"%d,1.000000\n" % c for c in range(channels)) * sweeps
    parts = []
    for b in range(blocks):
        if spike and spike[0] == b:
            lines = rows.split(b"\n")
            lines[spike[1] * channels + spike[2]] = b"%d,%s" % (spike[2], spike[3].encode())
            parts.append(b"\n".join(lines))
        else:
            parts.append(rows)
        parts.append(b",,%d\n" % ((b + 1) * ms_per_block))
    return b"".join(parts)


class ParseFormats(unittest.TestCase):
    def test_two_column_sweeps_spread_between_trailers(self):
        reader, got = parse(TWO_COLUMN)
        self.assertEqual(reader.warnings, [])
        self.assertEqual(len(reader.runs), 1)
        run = reader.runs[0]
        self.assertEqual((run.columns, run.blocks, run.sweeps, run.end_ms), (2, 2, 6, 100))
        # Each sweep sits where it completed: the block's last one on its trailer.
        self.assertEqual(got.times(0), [10, 20, 30, 40, 70, 100])
        self.assertEqual(got.times(1), got.times(0))
        self.assertEqual(got.values(0), [1, 2, 3, 4, 5, 6])
        self.assertEqual(got.values(1), [-1, -2, -3, -4, -5, -6])

    def test_three_column_rows_and_times(self):
        reader, got = parse(THREE_COLUMN)
        self.assertEqual(reader.warnings, [])
        self.assertEqual(len(reader.runs), 1)
        self.assertEqual(reader.runs[0].columns, 3)
        self.assertEqual(got.times(0), [10, 20, 30, 50, 70, 90])
        self.assertEqual([r[4] for r in got.rows if r[2] == 1], [0, 1, 2, 3, 4, 5])
        self.assertEqual(got.values(1), [-0.5, -1.5, -2.5, -3.5, -4.5, -5.5])

    def test_one_channel_sweeps_and_long_row_numbers(self):
        for big in (2 ** 31 - 2, 10 ** 8 - 2, 2 ** 40, 10 ** 16 - 4, 2 ** 62):
            with self.subTest(row=big):
                text = "".join("0,%d,%d.000000\n" % (big + i, i) for i in range(4)) + ",,8\n"
                reader, got = parse(text)
                self.assertEqual(reader.warnings, [])
                self.assertEqual([r[4] for r in got.rows], [big, big + 1, big + 2, big + 3])
                self.assertEqual(got.times(0), [2, 4, 6, 8])

    def test_two_column_incomplete_sweep_is_its_own_sweep(self):
        # Three channels but the block was cut after channel 0 of the third
        # sweep and still closed: channel order alone delimits sweeps.
        reader, got = parse("0,1\n1,2\n2,3\n0,4\n1,5\n2,6\n0,7\n,,30\n")
        self.assertEqual([(r[1], r[2], r[3]) for r in got.rows],
                         [(10, 0, 1), (10, 1, 2), (10, 2, 3), (20, 0, 4), (20, 1, 5), (20, 2, 6),
                          (30, 0, 7)])

    def test_values_exactly_as_printf_wrote_them(self):
        # The loggers' own form goes through the bulk parse, the other printf
        # forms through the line rules: both give what float() gives.
        texts = ["-0.000001", "12", "-nan", "inf", "0.000000", "-0.000000", "78.124999",
                 "-78.125000", "12345678.999999", "123456789.000001", "1e3x"]
        log = "".join("0,%s\n" % t for t in texts) + ",,11\n"
        reader, got = parse(log)
        self.assertEqual(len(reader.warnings), 1)
        self.assertIn("log.csv:11: malformed line skipped: '0,1e3x'", reader.warnings[0])
        for text, value in zip(texts, got.values(0)):
            expected = float(text)
            if math.isnan(expected):
                self.assertTrue(math.isnan(value), text)
            else:
                self.assertEqual((value, math.copysign(1, value)), (expected, math.copysign(1, expected)),
                                 text)

    def test_same_result_whatever_the_chunk_boundaries(self):
        # Runs, a cut block, malformed lines, a CR line end and a cut last line,
        # fed whole and in pieces that split lines and fields everywhere.
        text = (THREE_COLUMN + "0,6,1.0\n0,6,oops\n" + THREE_COLUMN + "0,9\r\n,,95\n"
                + TWO_COLUMN + "0,7.0\n0,1.5")
        whole_reader, whole = parse(text)
        self.assertEqual(len(whole_reader.runs), 4)
        self.assertEqual(len(whole_reader.warnings), 4)
        for piece in (1, 2, 7, 64):
            with self.subTest(piece=piece):
                reader, got = parse(text, piece)
                self.assertEqual(got.rows, whole.rows)
                self.assertEqual(reader.warnings, whole_reader.warnings)
                self.assertEqual(reader.runs, whole_reader.runs)
                self.assertEqual(reader.lines, whole_reader.lines)


    def test_long_stretch_without_trailer_waits_outside_memory(self):
        # Rows beyond the in-memory limit wait in a temporary file: the same
        # rows, times and messages as with everything in memory.
        # Three blocks of 2100 rows; a cut three-column block whose last line
        # runs into the next run's first; that run; 500 rows without trailer.
        text = (block_log(3, sweeps=700, channels=3).decode() + THREE_COLUMN[:60] + TWO_COLUMN
                + "0,5.0\n" * 500)
        whole_reader, whole = parse(text)
        default = pl.PENDING_ROWS
        pl.PENDING_ROWS = 50
        try:
            got = Collect()
            reader = pl.LogReader("log.csv", got)
            data = text.encode()
            spilled = False
            for i in range(0, len(data), 300):
                reader.feed(data[i:i + 300])
                self.assertLessEqual(reader._pending.in_memory, 50)
                spilled |= reader._pending.file is not None
            reader.finish()
        finally:
            pl.PENDING_ROWS = default
        self.assertTrue(spilled)
        self.assertEqual(got.rows, whole.rows)
        self.assertEqual(reader.warnings, whole_reader.warnings)
        self.assertEqual(reader.warnings[-1], "plot_log: log.csv:6322-6821: 500 rows after the last trailer line "
                                              "(unfinished block, no time) skipped")
        self.assertEqual(reader.runs, whole_reader.runs)


class ParseRuns(unittest.TestCase):
    def test_smaller_trailer_starts_a_new_run(self):
        reader, got = parse(TWO_COLUMN + "0,9.000000\n1,-9.000000\n0,8.000000\n1,-8.000000\n,,30\n")
        self.assertEqual([r.number for r in reader.runs], [1, 2])
        self.assertEqual([r.end_ms for r in reader.runs], [100, 30])
        self.assertEqual([r.offset_ms for r in reader.runs], [0, 100])
        # The new run counts from its own start, not from the last trailer.
        self.assertEqual([r[1] for r in got.rows if r[0] == 2 and r[2] == 0], [15, 30])

    def test_run_boundaries_without_a_smaller_trailer(self):
        cases = {
            # three-column row numbers back to 0, trailer larger than the last
            "row numbers restart": THREE_COLUMN + "0,0,7.000000\n1,0,-7.000000\n,,500\n",
            # the row format changes between blocks
            "format changes": TWO_COLUMN + "0,0,7.000000\n1,0,-7.000000\n,,500\n",
        }
        for name, text in cases.items():
            with self.subTest(name):
                reader, got = parse(text)
                self.assertEqual(reader.warnings, [])
                self.assertEqual(len(reader.runs), 2)
                self.assertEqual(reader.runs[1].columns, 3)
                self.assertEqual([r[1] for r in got.rows if r[0] == 2], [500, 500])

    def test_cut_off_block_before_next_run_is_dropped(self):
        # Run 1 was interrupted while writing its second block: lines 6-7 have
        # no trailer. Run 2 follows with row numbers from 0.
        head = "0,0,1.0\n1,0,1.0\n0,1,1.0\n1,1,1.0\n,,30\n"   # lines 1-5
        cases = {
            "rows go back": "0,2,9.0\n1,2,9.0\n",
            "same row number, channel goes back": "0,0,9.0\n1,0,9.0\n",
            "format changes": "0,9.0\n1,9.0\n",
        }
        for name, cut in cases.items():
            with self.subTest(name):
                reader, got = parse(head + cut + "0,0,2.0\n1,0,2.0\n0,1,2.0\n1,1,2.0\n,,600\n")
                self.assertEqual(len(reader.warnings), 1, reader.warnings)
                self.assertIn("log.csv:6-7: 2 rows of an unfinished block", reader.warnings[0])
                self.assertEqual(len(reader.runs), 2)
                self.assertEqual(got.values(1), [1, 1, 2, 2])
                self.assertEqual([r[1] for r in got.rows if r[0] == 2 and r[2] == 0], [300, 600])

    def test_points_lay_runs_end_to_end(self):
        picture = pl.Picture()
        parse(TWO_COLUMN + "0,9.0\n0,8.0\n,,30\n", sink=picture)
        self.assertFalse(picture.binned)
        t, v = picture.points(0)
        self.assertEqual(list(t[:6]), [0.01, 0.02, 0.03, 0.04, 0.07, 0.1])
        # The break between runs, then run 2 offset by run 1's end.
        self.assertTrue(math.isnan(v[6]))
        self.assertEqual([round(x, 9) for x in t[7:]], [0.115, 0.13])
        self.assertEqual(list(v[7:]), [9.0, 8.0])
        # Channel 1 is missing from run 2: no break, no points.
        t1, _ = picture.points(1)
        self.assertEqual(len(t1), 6)
        self.assertEqual(sorted(picture.present), [0, 1])

    def test_channel_selection(self):
        picture = pl.Picture(channels=[1])
        parse(TWO_COLUMN, sink=picture)
        self.assertEqual(sorted(picture.present), [1])
        self.assertEqual(list(picture.points(1)[1]), [-1, -2, -3, -4, -5, -6])


class ParseDamage(unittest.TestCase):
    def test_truncated_last_line_skipped(self):
        # Cut mid-field: "0,4.0" would parse, but without its newline the
        # number may be incomplete, so it is never taken.
        for tail in ["0,4.0", "0,2,4.00", ",,12", "0"]:
            with self.subTest(tail=tail):
                reader, got = parse(TWO_COLUMN + tail)
                self.assertEqual(len(reader.warnings), 1)
                self.assertIn("log.csv:15: truncated last line", reader.warnings[0])
                self.assertEqual(got.times(0), [10, 20, 30, 40, 70, 100])

    def test_rows_after_last_trailer_reported_and_skipped(self):
        reader, got = parse(TWO_COLUMN + "0,7.0\n1,-7.0\n0,8.0\n")
        self.assertEqual(len(reader.warnings), 1)
        self.assertIn("log.csv:15-17: 3 rows after the last trailer line", reader.warnings[0])
        self.assertEqual(got.values(0), [1, 2, 3, 4, 5, 6])

    def test_malformed_lines_reported_with_line_number(self):
        bad_lines = ["0,abc", "1,2,3,4", "", ",,", "0;1.0", "x", "-1,2.0", "7,1.0", "12,1.000000",
                     "0,1.0,", ",,1.5", "0,\xff1.0", "0,1.0.0", "0,,1.000000", ",0,1.000000",
                     "0,-,1.000000", "0,1.000000\r\r", ",,-"]
        for bad in bad_lines:
            with self.subTest(line=bad):
                text = "0,1.0\n0,2.000000\n" + bad + "\n0,3.0\n,,30\n"
                reader, got = parse(text)
                self.assertEqual(len(reader.warnings), 1, reader.warnings)
                self.assertTrue(reader.warnings[0].startswith("plot_log: log.csv:3: "), reader.warnings[0])
                self.assertEqual(got.values(0), [1, 2, 3])
                self.assertEqual(got.times(0), [10, 20, 30])

    def test_over_long_line_is_one_malformed_line(self):
        long = "9" * (pl.LONG_LINE * 3)
        for piece in (None, 1000):
            with self.subTest(piece=piece):
                reader, got = parse(TWO_COLUMN + long + "\n" + TWO_COLUMN, piece)
                self.assertEqual(reader.warnings,
                                 ["plot_log: log.csv:15: malformed line skipped: %r" % (long[:60] + "...")])
                self.assertEqual(len(got.rows), 24)
                self.assertEqual(reader.lines, 29)

    def test_trailer_without_rows_skipped(self):
        reader, _ = parse(TWO_COLUMN + ",,120\n")
        self.assertEqual(len(reader.warnings), 1)
        self.assertIn("log.csv:15: trailer line without sample rows", reader.warnings[0])
        self.assertEqual(reader.runs[0].end_ms, 100)

    def test_problems_beyond_the_first_ones_counted(self):
        reader, _ = parse(TWO_COLUMN + "x\n" * (pl.MAX_WARNINGS + 7))
        self.assertEqual(len(reader.warnings), pl.MAX_WARNINGS)
        self.assertEqual(reader.problems, pl.MAX_WARNINGS + 7)


class Envelope(unittest.TestCase):
    def test_single_row_spike_kept_in_a_million_rows(self):
        # 1000 blocks of 1000 sweeps; one reading differs. Its column's max
        # (or min) is the spike; every other column is exactly 1 mV.
        cases = [
            # block, sweep, channel, value, channels
            (0, 0, 0, "75.123456", 1),          # first row of the file
            (517, 321, 0, "-66.000001", 1),     # inside
            (999, 999, 0, "9.5", 1),            # last row: the last column's edge
            (200, 10, 2, "-0.25", 4),           # one channel of four
        ]
        for block, sweep, channel, text, channels in cases:
            with self.subTest(spike=text):
                blocks = 1000 // channels
                picture = pl.Picture(bins=500)
                reader, _ = parse(block_log(blocks, channels=channels,
                                            spike=(block, sweep, channel, text)), sink=picture)
                self.assertEqual(reader.warnings, [])
                self.assertEqual(picture.count[channel], blocks * 1000)
                self.assertTrue(picture.binned)
                x, lo, hi, mean = picture.envelope(channel)
                self.assertLessEqual(len(x), 500)
                spike = float(text)
                t = (block * 1000 + sweep + 1) * 10.0 / 1000       # seconds
                at = int(np.floor((t - picture.origin) / picture.base)) // picture.factor
                extreme = hi if spike > 1 else lo
                other = lo if spike > 1 else hi
                self.assertEqual(extreme[at], spike)
                self.assertEqual(np.count_nonzero(extreme != 1.0), 1)
                self.assertTrue((other == 1.0).all())
                self.assertGreater(abs(mean[at] - 1.0), 0)
                self.assertEqual(picture.vmax[channel] if spike > 1 else picture.vmin[channel], spike)

    def test_columns_match_a_direct_computation(self):
        # Irregular blocks and values; the columns merge several times as the
        # log grows. Each column must hold the min, max and mean of exactly
        # the readings whose times fall into it.
        rng = np.random.default_rng(5)
        lines, ms = [], 0
        for _ in range(300):
            sweeps = int(rng.integers(1, 40))
            lines += ["0,%.6f\n1,%.6f\n" % tuple(rng.normal(0, 10, 2)) for _ in range(sweeps)]
            ms += int(rng.integers(0, 3000))
            lines.append(",,%d\n" % ms)
        text = "".join(lines)
        picture = pl.Picture(bins=37)
        parse(text, 4096, sink=picture)
        _, rows = parse(text)
        self.assertTrue(picture.binned)
        self.assertGreater(picture.factor, 4)
        width = picture.base * picture.factor
        for c in (0, 1):
            t = np.array(rows.times(c)) / 1000.0
            v = np.array(rows.values(c))
            column = np.floor((t - picture.origin) / picture.base).astype(np.int64) // picture.factor
            x, lo, hi, mean = picture.envelope(c)
            self.assertLessEqual(len(x), 37)
            self.assertAlmostEqual(x[0], picture.origin + width / 2)
            for i in range(len(x)):
                mine = v[column == i]
                if len(mine) == 0:
                    self.assertTrue(math.isnan(lo[i]) and math.isnan(hi[i]) and math.isnan(mean[i]))
                else:
                    self.assertEqual((lo[i], hi[i]), (mine.min(), mine.max()))
                    self.assertAlmostEqual(mean[i], mine.mean(), places=9)
            self.assertEqual(picture.count[c], len(v))

    def test_short_log_drawn_point_by_point_until_more_readings_than_columns(self):
        for sweeps, binned in ((10, False), (11, True)):
            with self.subTest(sweeps=sweeps):
                picture = pl.Picture(bins=10)
                parse(block_log(1, sweeps=sweeps, channels=2), sink=picture)
                self.assertEqual(picture.binned, binned)
                if not binned:
                    self.assertEqual(len(picture.points(1)[0]), sweeps)


class Window(unittest.TestCase):
    # Three runs of two blocks, 10 sweeps a block, one channel: run 1 spans
    # 0-2 s, run 2 2-4 s, run 3 4-6 s; a sweep's value is its time in ms.
    @staticmethod
    def log():
        parts = []
        for run in range(3):
            for block in range(2):
                for k in range(10):
                    ms = block * 1000 + (k + 1) * 100
                    parts.append("0,%d.000000\n" % (run * 2000 + ms))
                parts.append(",,%d\n" % ((block + 1) * 1000))
        return "".join(parts)

    def picked(self, **bounds):
        picture = pl.Picture(window=pl.Window(**bounds))
        reader, _ = parse(self.log(), 64, sink=picture)
        t, v = picture.points(0)
        return reader, picture, [x for x in v if not math.isnan(x)]

    def test_from_and_to_pick_the_right_rows(self):
        ms = lambda a, b: [float(x) for x in range(a, b + 1, 100)]
        cases = [
            (dict(from_s=1.5, to_s=2.5), ms(1500, 2500)),             # bounds included, across runs
            (dict(from_s=5.95), ms(6000, 6000)),
            (dict(to_s=0.1), ms(100, 100)),
            (dict(from_run=2, to_run=2), ms(2100, 4000)),
            (dict(from_run=3), ms(4100, 6000)),
            (dict(to_run=1), ms(100, 2000)),
            (dict(from_s=3.05, to_run=2), ms(3100, 4000)),
            (dict(from_run=2, to_s=2.3), ms(2100, 2300)),
        ]
        for bounds, expected in cases:
            with self.subTest(**bounds):
                _, picture, values = self.picked(**bounds)
                self.assertEqual(values, expected)
                self.assertEqual(picture.count[0], len(expected))

    def test_reading_stops_after_the_window(self):
        reader, picture, _ = self.picked(to_run=1)
        self.assertTrue(reader.stopped)
        self.assertEqual(sorted(picture.runs), [1])
        reader, _, _ = self.picked(from_run=3)
        self.assertFalse(reader.stopped)
        picture = pl.Picture(window=pl.Window(to_s=1.0), stop_after_window=False)
        reader, _ = parse(self.log(), sink=picture)
        self.assertFalse(reader.stopped)
        self.assertEqual(len(reader.runs), 3)

    def test_window_with_both_ends_binned_over_exactly_that_part(self):
        picture = pl.Picture(bins=4, window=pl.Window(from_s=1.0, to_s=3.0))
        parse(self.log(), sink=picture)
        x, lo, hi, mean = picture.envelope(0)
        self.assertEqual(list(x), [1.25, 1.75, 2.25, 2.75])
        # The column edges are the window's quarters; the end is included.
        self.assertEqual(list(lo), [1000, 1500, 2000, 2500])
        self.assertEqual(list(hi), [1400, 1900, 2400, 3000])


class ProgressLine(unittest.TestCase):
    class Terminal(io.StringIO):
        def __init__(self, tty):
            super().__init__()
            self.tty = tty

        def isatty(self):
            return self.tty

    def test_shown_on_a_terminal_after_a_while_and_erased(self):
        now = [0.0]
        out = self.Terminal(True)
        meter = pl.Progress("big.csv", 200_000_000, out, after_s=2.0, clock=lambda: now[0])
        meter.update(10_000_000)
        now[0] = 1.9
        meter.update(20_000_000)
        self.assertEqual(out.getvalue(), "")
        now[0] = 2.5
        meter.update(50_000_000)
        self.assertEqual(out.getvalue(), "\rplot_log: big.csv: 25% read (50 of 200 MB)\x1b[K")
        now[0] = 2.6
        meter.update(60_000_000)      # not more often than four times a second
        now[0] = 3.0
        meter.update(100_000_000)
        meter.done()
        self.assertEqual(out.getvalue().split("\r")[2:], ["plot_log: big.csv: 50% read (100 of 200 MB)\x1b[K",
                                                          "\x1b[K"])

    def test_silent_when_not_a_terminal(self):
        out = self.Terminal(False)
        now = [0.0]
        meter = pl.Progress("big.csv", 100, out, after_s=0, clock=lambda: now[0])
        now[0] = 10
        meter.update(50)
        meter.done()
        self.assertEqual(out.getvalue(), "")


class ScratchCase(unittest.TestCase):
    """A test with a scratch directory of its own: removed when the test passes, kept and named when it fails."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ads1256-test-plot_log-")
        self.addCleanup(self._settle)

    def _settle(self):
        # Cleanups run after the test and its tearDown, when the result holds
        # its failures and errors (and those of its subtests).
        result = self._outcome.result
        failed = any(test is self or getattr(test, "test_case", None) is self
                     for test, _ in result.failures + result.errors)
        if failed:
            print("Kept for the failure: %s" % self.dir, file=sys.stderr)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


class ProgramCase(ScratchCase):
    """The program itself, run in a scratch directory."""

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(text.encode("latin-1") if isinstance(text, str) else text)
        return path

    def env(self):
        return dict(os.environ, MPLBACKEND="Agg", MPLCONFIGDIR=self.dir)

    def run_tool(self, *args):
        return subprocess.run([sys.executable, SCRIPT, *args], cwd=self.dir, env=self.env(),
                              capture_output=True, text=True, timeout=120)

    def assert_png(self, path):
        self.assertTrue(os.path.isfile(path), path)
        with open(path, "rb") as f:
            self.assertEqual(f.read(8), PNG_MAGIC)



class Program(ProgramCase):
    @unittest.skipUnless(HAVE_MATPLOTLIB, "matplotlib is not installed")
    def test_default_input_and_output(self):
        self.write("MyFile2.csv", TWO_COLUMN)
        r = self.run_tool()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "MyFile2.png\n")
        self.assertEqual(r.stderr, "")
        self.assert_png(os.path.join(self.dir, "MyFile2.png"))

    @unittest.skipUnless(HAVE_MATPLOTLIB, "matplotlib is not installed")
    def test_damaged_two_run_file_still_plotted(self):
        text = (THREE_COLUMN + "0,6,oops\n"          # line 15 malformed
                + TWO_COLUMN + "0,1.5")              # run 2, truncated tail
        path = self.write("log.csv", text)
        out = os.path.join(self.dir, "out.png")
        r = self.run_tool(path, "-o", out, "-c", "0,1", "--title", "bench")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, out + "\n")
        self.assertIn("plot_log: %s:15: malformed line skipped: '0,6,oops'" % path, r.stderr)
        self.assertIn("%s:30: truncated last line" % path, r.stderr)
        self.assert_png(out)

    @unittest.skipUnless(HAVE_MATPLOTLIB, "matplotlib is not installed")
    def test_channel_selection(self):
        path = self.write("log.csv", TWO_COLUMN)
        r = self.run_tool(path, "-c", "1,3")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("no data for channel 3", r.stderr)
        self.assert_png(os.path.join(self.dir, "log.png"))

    def test_summary(self):
        # Run 1: 4 blocks of 1000 sweeps, two channels, a spike in channel 1;
        # run 2: the two-block three-column log.
        log = block_log(4, channels=2, spike=(2, 500, 1, "-40.5")) + THREE_COLUMN.encode()
        path = self.write("log.csv", log)
        r = self.run_tool(path, "--summary")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        self.assertEqual(r.stdout, (
            "%s: 8018 lines, 2 runs\n"
            "run 1: 2 columns, 4 blocks, 4000 sweeps, recorded 40.000 s, starts at 0.000 s\n"
            "run 2: 3 columns, 2 blocks, 6 sweeps, recorded 0.090 s, starts at 40.000 s\n"
            "channel 0: 4006 readings, min 0.500000 mV, max 5.500000 mV, mean 1.002996 mV\n"
            "channel 1: 4006 readings, min -40.500000 mV, max 1.000000 mV, mean 0.983650 mV\n"
        ) % path)
        self.assertEqual(os.listdir(self.dir), ["log.csv"])
        r = self.run_tool(path, "--summary", "--from", "run2", "-c", "1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines()[1:], [
            "part: from run 2 to the end",
            "run 2: 3 columns, 2 blocks, 6 sweeps, recorded 0.090 s, starts at 40.000 s",
            "channel 1: 6 readings, min -5.500000 mV, max -0.500000 mV, mean -3.000000 mV"])

    @unittest.skipUnless(HAVE_MATPLOTLIB, "matplotlib is not installed")
    def test_summary_and_picture_of_a_long_log(self):
        path = self.write("log.csv", block_log(20, channels=4, spike=(7, 3, 2, "50.0")))
        out = os.path.join(self.dir, "long.png")
        r = self.run_tool(path, "--summary", "-o", out, "--from", "10", "--to", "150")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[1:3], ["part: from 10.000 s to 150.000 s",
                                      # the whole run, though the part ends before it does
                                      "run 1: 2 columns, 20 blocks, 20000 sweeps, recorded 200.000 s, "
                                      "starts at 0.000 s"])
        self.assertIn("channel 2: 14001 readings, min 1.000000 mV, max 50.000000 mV, "
                      "mean 1.003500 mV", lines)
        self.assertEqual(lines[-1], out)
        self.assert_png(out)

    def test_unusable_input_fails(self):
        cases = {
            "missing": (None, "cannot read"),
            "empty": ("", "empty file"),
            "no trailer": ("0,1.0\n0,2.0\n", "no complete block"),
        }
        for name, (text, message) in cases.items():
            with self.subTest(name):
                path = os.path.join(self.dir, name + ".csv")
                if text is not None:
                    self.write(name + ".csv", text)
                r = self.run_tool(path)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, "")
                self.assertIn("plot_log: %s: %s" % (path, message), r.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.dir, name + ".png")))

    def test_nothing_to_draw_fails(self):
        path = self.write("log.csv", TWO_COLUMN)
        cases = [(["-c", "2"], "no data for channel 2"),
                 (["--from", "run3"], "no readings from run 3 to the end, nothing to plot"),
                 (["--from", "0.2", "--summary"], "no readings from 0.200 s to the end")]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.run_tool(path, *args)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, "")
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "log.png")))

    def test_help_names_the_forms_it_reads(self):
        r = self.run_tool("--help")
        self.assertEqual(r.returncode, 0, r.stderr)
        text = " ".join(r.stdout.split())
        for form in ('the loggers\' log file ("MyFile2.csv"', "ad_record's forms, its CSV and its binary file"):
            self.assertIn(form, text)

    def test_bad_usage(self):
        path = self.write("log.csv", TWO_COLUMN)
        for args in (["-c", "a"], ["-c", "8"], ["-c", ""], ["--bogus"], [path, path],
                     ["--from", "x"], ["--from", "run0"], ["--to", "nan"], ["--from", "5", "--to", "5"],
                     ["--from", "run3", "--to", "run2"], ["--bins", "1"], ["--bins", "many"]):
            with self.subTest(args=args):
                r = self.run_tool(path, *args) if args[0].startswith("-") else self.run_tool(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("usage: plot_log", r.stderr)



# --- ad_record's files --------------------------------------------------------

RECORD_CSV = (
    "# ad_record 1.0.0\n# start 2026-12-21T17:00:00Z\n"
    "# inputs AIN0-AIN1,AIN7-AINCOM, rate 1000 SPS, gain 1, buffer off, calibration on\n"
    "sweep,time_s,AIN0-AIN1_V,AIN7-AINCOM_V\n"
    "0,0.001000,0.25,1.2\n1,0.002000,0.5,1.1\n"
    "# lost 2 conversions before sweep 4\n"
    "4,0.005000,-0.125,1.0\n")


def record_binary(codes, times_ns, mux=(0x01,), volts_per_code=5.0 / 8388607, version=1):
    import struct
    n = len(mux)
    head = b"ADS1256R" + struct.pack("<IIddII", version, n, 30000.0, volts_per_code, 1, 2)
    head += bytes(list(mux) + [0] * (8 - n)) + struct.pack("<q", 0) + bytes(8)
    body = b"".join(struct.pack("<q", t) + struct.pack("<%di" % n, *c) for t, c in zip(times_ns, codes))
    return head + body


class RecordFiles(ScratchCase):
    """ad_record's CSV and binary files: volts against seconds, gaps and runs."""

    def read(self, data):
        fd, path = tempfile.mkstemp(dir=self.dir, prefix="rec-")
        with os.fdopen(fd, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        kind = pl.record_kind(path)
        sink = Collect()
        return kind, pl.read_record(path, kind, sink), sink

    def test_csv_values_inputs_and_gap(self):
        kind, reader, sink = self.read(RECORD_CSV)
        self.assertEqual(kind, "csv")
        self.assertEqual(reader.inputs, ["AIN0-AIN1", "AIN7-AINCOM"])
        self.assertEqual(reader.lost, 2)
        # The gap breaks the drawn line: a NaN sweep between sweeps 1 and 4.
        self.assertEqual(sink.times(0), [1.0, 2.0, 2.0, 5.0])
        v = sink.values(0)
        self.assertEqual([v[0], v[1], v[3]], [0.25, 0.5, -0.125])
        self.assertTrue(math.isnan(v[2]))
        self.assertEqual([x for x in sink.values(1) if not math.isnan(x)], [1.2, 1.1, 1.0])

    def test_csv_runs_end_to_end_and_bad_rows(self):
        kind, reader, sink = self.read(RECORD_CSV + "4,0.006\n" + RECORD_CSV)
        self.assertEqual([r.number for r in reader.runs], [1, 2])
        self.assertEqual(reader.runs[1].offset_ms, 5.0)
        self.assertEqual(reader.problems, 1)
        self.assertIn("not a row of 2 inputs", reader.warnings[0])
        self.assertEqual(len(sink.values(0)), 8)

    def test_binary_codes_gaps_and_a_cut_record(self):
        gap = -2 ** 31
        data = record_binary([(8388607, 100), (gap, gap), (-8388608, 0)], [0, 33333, 66666], mux=(0x01, 0x78))
        kind, reader, sink = self.read(data + b"\x01\x02\x03")
        self.assertEqual(kind, "binary")
        self.assertEqual(reader.inputs, ["AIN0-AIN1", "AIN7-AINCOM"])
        self.assertEqual(reader.lost, 1)
        self.assertEqual(reader.runs[0].sweeps, 2, "a lost conversion's record is no sweep")
        v = sink.values(0)
        self.assertAlmostEqual(v[0], 5.0, places=12)
        self.assertTrue(math.isnan(v[1]))
        self.assertAlmostEqual(v[2], -8388608 * 5.0 / 8388607, places=12)
        self.assertEqual(sink.times(1), [0.0, 0.033333, 0.066666])
        self.assertEqual(reader.problems, 1)
        self.assertIn("cut short", reader.warnings[0])

    def test_files_it_refuses(self):
        for data, message in ((record_binary([], [], version=2), "not a binary recording"),
                              (b"ADS1256R" + bytes(10), "header is cut short"),
                              ("# ad_record 1.0.0\nsweep,time_s,AIN0-AINCOM_V\n", "no sweep")):
            with self.subTest(message=message):
                with self.assertRaises(pl.LogError) as e:
                    self.read(data)
                self.assertIn(message, str(e.exception))


def record_csv(rows, gain=1, header="sweep,time_s,AIN0-AINCOM_V", comments=()):
    """One run of ad_record's CSV: its comment lines (and any further ones), the header, the rows."""
    head = ["# ad_record 1.0.0", "# start 2026-12-21T17:00:00.000000Z",
            "# inputs AIN0-AINCOM, rate 1000 SPS, gain %d, buffer off, calibration on" % gain]
    return "\n".join(head + list(comments) + [header] + list(rows)) + "\n"


class RecordCsvBulk(ScratchCase):
    """ad_record's CSV taken apart in bulk: every value as written, columns by name, damage line by line."""

    def read(self, text, chunk=None):
        saved = pl.CHUNK_BYTES
        try:
            if chunk:
                pl.CHUNK_BYTES = chunk
            return RecordFiles.read(self, text)[1:]
        finally:
            pl.CHUNK_BYTES = saved

    def test_values_exactly_as_ad_record_wrote_them(self):
        # Codes at both ends, around zero and at random, at every gain: the
        # shortest text of code * 5 / (gain * 8388607), which std::to_chars
        # and Python's repr write alike (exponent forms among them), read back
        # as that very double.
        rng = np.random.default_rng(7)
        edge = [0, 1, -1, 2, -3, 10, -100, 8388607, -8388608, 4194304, 123456]
        for gain in (1, 2, 4, 8, 16, 32, 64):
            with self.subTest(gain=gain):
                codes = edge + rng.integers(-8388608, 8388608, 3000).tolist()
                volts = [c * 5.0 / (gain * 8388607.0) for c in codes]
                rows = ["%d,%.6f,%r" % (i, i / 1000.0, v) for i, v in enumerate(volts)]
                self.assertTrue(any("e-" in r for r in rows))
                reader, sink = self.read(record_csv(rows, gain))
                self.assertEqual(reader.problems, 0, reader.warnings)
                self.assertEqual(sink.values(0), volts)
                self.assertEqual(sink.times(0), [i * 1.0 for i in range(len(codes))])

    def test_values_without_a_gain_and_off_the_grid(self):
        # No gain in the comments, or values no code gives: the text's value
        # to twelve digits and more.
        values = [0.25, -1.2, 3.000000000001, 4.2e-05, 7e-09, 0.0, 1.0, 9.87654321]
        rows = ["%d,%.6f,%r" % (i, i / 1000.0, v) for i, v in enumerate(values)]
        for text in (record_csv(rows).replace(", gain 1", ""), record_csv(rows)):
            reader, sink = self.read(text)
            self.assertEqual(reader.problems, 0)
            for got, want in zip(sink.values(0), values):
                self.assertAlmostEqual(got, want, delta=abs(want) * 1e-12)

    def test_columns_found_by_name_others_passed_over(self):
        header = "sweep,time_s,unix_time_s,AIN2-AIN3_V,note,AIN0-AINCOM_V"
        rows = ["0,0.001000,1798131600.001000,0.5,x,-0.25", "1,0.002000,1798131600.002000,0.75,y,-0.125"]
        comments = ["# start_unix_ns 1798131600000000000", "# host pi"]
        reader, sink = self.read(record_csv(rows, header=header, comments=comments))
        self.assertEqual(reader.inputs, ["AIN2-AIN3", "AIN0-AINCOM"])
        self.assertEqual(reader.problems, 0, reader.warnings)
        self.assertEqual(sink.values(0), [0.5, 0.75])
        self.assertEqual(sink.values(1), [-0.25, -0.125])
        self.assertEqual(sink.times(1), [1.0, 2.0])

    def test_damaged_rows_skipped_with_their_line_numbers_whatever_the_chunks(self):
        rows = ["%d,%.6f,%r" % (i, i / 1000.0, 0.5) for i in range(40)]
        rows[3] = "3,0.003000"                      # a field missing
        rows[7] = "7,0.007000,0.5,9"                # one too many
        rows[11] = "11,0.011000,volts"              # not a number
        rows[15] = "15,0.015,0.5"                   # forms float() takes: kept
        rows[16] = "16,0.016000,+5E-1"
        rows[20] = "20,0.020000,0.5\r"              # a CRLF line end
        text = record_csv(rows)
        for chunk in (None, 7, 64):
            with self.subTest(chunk=chunk):
                reader, sink = self.read(text, chunk)
                self.assertEqual(reader.problems, 3, reader.warnings)
                self.assertEqual([w.split(": ", 2)[2][:7] for w in reader.warnings],
                                 ["line 8:", "line 12", "line 16"])
                self.assertEqual(len(sink.values(0)), 37)
                self.assertEqual(set(sink.values(0)), {0.5})
                self.assertEqual(reader.runs[0].sweeps, 37)

    def test_gaps_and_runs_in_bulk(self):
        rows = ["%d,%.6f,%r" % (i, i / 1000.0, 0.5) for i in range(1000)]
        text = record_csv(rows[:500] + ["# lost 3 conversions before sweep 503"] + rows[503:]) + record_csv(rows)
        for chunk in (None, 100):
            with self.subTest(chunk=chunk):
                reader, sink = self.read(text, chunk)
                self.assertEqual(reader.lost, 3)
                self.assertEqual([r.sweeps for r in reader.runs], [997, 1000])
                self.assertEqual(reader.runs[1].offset_ms, 999.0)
                # The gap's break: a NaN at the last time before it.
                nan = [t for (run, t, _, v, _) in sink.rows if run == 1 and math.isnan(v)]
                self.assertEqual(nan, [499.0])


class RecordProgram(ProgramCase):
    @unittest.skipUnless(HAVE_MATPLOTLIB, "matplotlib is not installed")
    def test_draws_both_forms_and_sums_them_up(self):
        for name, data in (("rec.csv", RECORD_CSV),
                           ("rec.bin", record_binary([(c,) for c in range(5000)], range(0, 5000 * 33333, 33333)))):
            with self.subTest(name=name):
                path = self.write(name, data)
                r = self.run_tool(path)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assert_png(os.path.splitext(path)[0] + ".png")
                s = self.run_tool(path, "--summary")
                self.assertEqual(s.returncode, 0, s.stderr)
                self.assertIn("ad_record, 1 run", s.stdout)
                self.assertIn("AIN0-A", s.stdout)
        s = self.run_tool(os.path.join(self.dir, "rec.csv"), "--summary", "-c", "1")
        self.assertIn("AIN7-AINCOM: 3 readings, min 1 V, max 1.2 V", s.stdout)
        self.assertNotIn("AIN0-AIN1:", s.stdout)


class Memory(ProgramCase):
    @unittest.skipUnless(HAVE_MATPLOTLIB, "matplotlib is not installed")
    def test_memory_stays_bounded_as_the_file_grows(self):
        # Peak memory of the whole program (reading and drawing) on a log and
        # on one four times its size: under the bound, and the same for both.
        # One block repeated with growing trailers: one run.
        block = block_log(1, channels=4)[:-len(b",,10000\n")]
        peaks = []
        for blocks in (250, 1000):
            path = os.path.join(self.dir, "log%d.csv" % blocks)
            with open(path, "wb") as f:
                for b in range(blocks):
                    f.write(block + b",,%d\n" % ((b + 1) * 10000))
            # Started from a small Python of its own: a child forked from this
            # test process would count this process's pages in its peak.
            r = subprocess.run([sys.executable, "-c", MEASURE, path + ".peak", sys.executable, SCRIPT, path,
                                "--summary", "-o", path + ".png"],
                               env=self.env(), capture_output=True, timeout=300)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(b"channel 3: %d readings" % (blocks * 1000), r.stdout)
            self.assert_png(path + ".png")
            with open(path + ".peak") as f:
                peaks.append(int(f.read()) / 1024.0)      # kilobytes on Linux
            os.remove(path)
        small, large = peaks
        self.assertLess(large, 200, peaks)
        self.assertLess(large - small, 10, peaks)
        # Not one trailer in 4 million rows: the unfinished block waits outside memory.
        path = os.path.join(self.dir, "untimed.csv")
        with open(path, "wb") as f:
            for b in range(1000):
                f.write(block)
        r = subprocess.run([sys.executable, "-c", MEASURE, path + ".peak", sys.executable, SCRIPT, path],
                           env=self.env(), capture_output=True, timeout=300)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"no complete block", r.stderr)
        with open(path + ".peak") as f:
            untimed = int(f.read()) / 1024.0
        # At most the rows kept in memory (18 bytes each) above the timed log's peak.
        self.assertLess(untimed - small, pl.PENDING_ROWS * 18 / 2 ** 20 + 12, (untimed, peaks))


# Runs argv[2:] and writes the child's peak resident size (ru_maxrss) to argv[1].
MEASURE = """
import resource, subprocess, sys
status = subprocess.run(sys.argv[2:]).returncode
with open(sys.argv[1], "w") as f:
    f.write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
sys.exit(status)
"""


if __name__ == "__main__":
    unittest.main()
