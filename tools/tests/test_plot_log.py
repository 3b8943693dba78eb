# SPDX-License-Identifier: GPL-3.0-or-later
"""Tests of tools/plot_log: its parser and time placement, and the program itself."""

import importlib.machinery
import importlib.util
import math
import os
import subprocess
import sys
import tempfile
import unittest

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


def parse(text):
    """Parse log text given as one string, keeping a missing final newline."""
    return pl.parse_lines(text.encode("latin-1").splitlines(keepends=True), "log.csv")


def times(log):
    return [s.time_ms for run in log.runs for b in run.blocks for s in b.sweeps]


def values(log, channel):
    return [s.values.get(channel) for run in log.runs for b in run.blocks for s in b.sweeps]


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


class ParseFormats(unittest.TestCase):
    def test_two_column_sweeps_spread_between_trailers(self):
        log = parse(TWO_COLUMN)
        self.assertEqual(log.warnings, [])
        self.assertEqual(len(log.runs), 1)
        run = log.runs[0]
        self.assertEqual(run.columns, 2)
        self.assertEqual([b.trailer_ms for b in run.blocks], [40, 100])
        self.assertEqual([len(b.sweeps) for b in run.blocks], [4, 2])
        # Each sweep sits where it completed: the block's last one on its trailer.
        self.assertEqual(times(log), [10, 20, 30, 40, 70, 100])
        self.assertEqual(values(log, 0), [1, 2, 3, 4, 5, 6])
        self.assertEqual(values(log, 1), [-1, -2, -3, -4, -5, -6])
        self.assertEqual(log.channels(), [0, 1])

    def test_three_column_rows_and_times(self):
        log = parse(THREE_COLUMN)
        self.assertEqual(log.warnings, [])
        self.assertEqual(len(log.runs), 1)
        self.assertEqual(log.runs[0].columns, 3)
        self.assertEqual(times(log), [10, 20, 30, 50, 70, 90])
        rows = [s.row for b in log.runs[0].blocks for s in b.sweeps]
        self.assertEqual(rows, [0, 1, 2, 3, 4, 5])
        self.assertEqual(values(log, 1), [-0.5, -1.5, -2.5, -3.5, -4.5, -5.5])

    def test_one_channel_sweeps_and_64_bit_row_numbers(self):
        big = 2 ** 40
        text = "".join("0,%d,%d.000000\n" % (big + i, i) for i in range(4)) + ",,8\n"
        log = parse(text)
        self.assertEqual(log.warnings, [])
        block = log.runs[0].blocks[0]
        self.assertEqual([s.row for s in block.sweeps], [big, big + 1, big + 2, big + 3])
        self.assertEqual([s.time_ms for s in block.sweeps], [2, 4, 6, 8])

    def test_two_column_incomplete_sweep_is_its_own_sweep(self):
        # Three channels but the block was cut after channel 0 of the third
        # sweep and still closed: channel order alone delimits sweeps.
        log = parse("0,1\n1,2\n2,3\n0,4\n1,5\n2,6\n0,7\n,,30\n")
        self.assertEqual([s.values for s in log.runs[0].blocks[0].sweeps],
                         [{0: 1, 1: 2, 2: 3}, {0: 4, 1: 5, 2: 6}, {0: 7}])
        self.assertEqual(times(log), [10, 20, 30])

    def test_printf_value_forms(self):
        log = parse("0,-0.000001\n0,12\n0,-nan\n0,inf\n,,4\n")
        self.assertEqual(log.warnings, [])
        got = values(log, 0)
        self.assertEqual(got[:2], [-0.000001, 12.0])
        self.assertTrue(math.isnan(got[2]))
        self.assertEqual(got[3], math.inf)


class ParseRuns(unittest.TestCase):
    def test_smaller_trailer_starts_a_new_run(self):
        log = parse(TWO_COLUMN + "0,9.000000\n1,-9.000000\n0,8.000000\n1,-8.000000\n,,30\n")
        self.assertEqual([r.number for r in log.runs], [1, 2])
        self.assertEqual([r.end_ms for r in log.runs], [100, 30])
        # The new run counts from its own start, not from the last trailer.
        self.assertEqual([s.time_ms for s in log.runs[1].blocks[0].sweeps], [15, 30])

    def test_run_boundaries_without_a_smaller_trailer(self):
        cases = {
            # three-column row numbers back to 0, trailer larger than the last
            "row numbers restart": THREE_COLUMN + "0,0,7.000000\n1,0,-7.000000\n,,500\n",
            # the row format changes between blocks
            "format changes": TWO_COLUMN + "0,0,7.000000\n1,0,-7.000000\n,,500\n",
        }
        for name, text in cases.items():
            with self.subTest(name):
                log = parse(text)
                self.assertEqual(log.warnings, [])
                self.assertEqual(len(log.runs), 2)
                self.assertEqual(log.runs[1].columns, 3)
                self.assertEqual(log.runs[1].blocks[0].sweeps[0].time_ms, 500)

    def test_cut_off_block_before_next_run_is_dropped(self):
        # Run 1 was interrupted while writing its second block: lines 5-6 have
        # no trailer. Run 2 follows with row numbers from 0.
        head = "0,0,1.0\n1,0,1.0\n0,1,1.0\n1,1,1.0\n,,30\n"   # lines 1-5
        cases = {
            "rows go back": "0,2,9.0\n1,2,9.0\n",
            "same row number, channel goes back": "0,0,9.0\n1,0,9.0\n",
            "format changes": "0,9.0\n1,9.0\n",
        }
        for name, cut in cases.items():
            with self.subTest(name):
                log = parse(head + cut + "0,0,2.0\n1,0,2.0\n0,1,2.0\n1,1,2.0\n,,600\n")
                self.assertEqual(len(log.warnings), 1, log.warnings)
                self.assertIn("log.csv:6-7: 2 rows of an unfinished block", log.warnings[0])
                self.assertEqual(len(log.runs), 2)
                self.assertEqual(values(log, 1), [1, 1, 2, 2])
                self.assertEqual([s.time_ms for s in log.runs[1].blocks[0].sweeps], [300, 600])

    def test_series_lays_runs_end_to_end(self):
        log = parse(TWO_COLUMN + "0,9.0\n0,8.0\n,,30\n")
        series = pl.build_series(log)
        self.assertEqual(series.run_starts_s, [(1, 0.0), (2, 0.1)])
        self.assertAlmostEqual(series.end_s, 0.13)
        t0 = series.times_s[0]
        self.assertEqual(t0[:6], [0.01, 0.02, 0.03, 0.04, 0.07, 0.1])
        # The break between runs, then run 2 offset by run 1's end.
        self.assertTrue(math.isnan(series.values_mv[0][6]))
        self.assertEqual([round(t, 9) for t in t0[7:]], [0.115, 0.13])
        self.assertEqual(series.values_mv[0][7:], [9.0, 8.0])
        # Channel 1 is missing from run 2: it ends at the break.
        self.assertEqual(len(series.times_s[1]), 7)

    def test_series_channel_selection(self):
        series = pl.build_series(parse(TWO_COLUMN), [1])
        self.assertEqual(list(series.times_s), [1])
        self.assertEqual(series.values_mv[1], [-1, -2, -3, -4, -5, -6])


class ParseDamage(unittest.TestCase):
    def test_truncated_last_line_skipped(self):
        # Cut mid-field: "0,4.0" would parse, but without its newline the
        # number may be incomplete, so it is never taken.
        for tail in ["0,4.0", "0,2,4.00", ",,12", "0"]:
            with self.subTest(tail=tail):
                log = parse(TWO_COLUMN + tail)
                self.assertEqual(len(log.warnings), 1)
                self.assertIn("log.csv:15: truncated last line", log.warnings[0])
                self.assertEqual(times(log), [10, 20, 30, 40, 70, 100])

    def test_rows_after_last_trailer_reported_and_skipped(self):
        log = parse(TWO_COLUMN + "0,7.0\n1,-7.0\n0,8.0\n")
        self.assertEqual(len(log.warnings), 1)
        self.assertIn("log.csv:15-17: 3 rows after the last trailer line", log.warnings[0])
        self.assertEqual(values(log, 0), [1, 2, 3, 4, 5, 6])

    def test_malformed_lines_reported_with_line_number(self):
        bad_lines = ["0,abc", "1,2,3,4", "", ",,", "0;1.0", "x", "-1,2.0", "7,1.0",
                     "0,1.0,", ",,1.5", "0,\xff1.0"]
        for bad in bad_lines:
            with self.subTest(line=bad):
                text = "0,1.0\n0,2.0\n" + bad + "\n0,3.0\n,,30\n"
                log = parse(text)
                self.assertEqual(len(log.warnings), 1, log.warnings)
                self.assertTrue(log.warnings[0].startswith("plot_log: log.csv:3: "), log.warnings[0])
                self.assertEqual(values(log, 0), [1, 2, 3])
                self.assertEqual(times(log), [10, 20, 30])

    def test_trailer_without_rows_skipped(self):
        log = parse(TWO_COLUMN + ",,120\n")
        self.assertEqual(len(log.warnings), 1)
        self.assertIn("log.csv:15: trailer line without sample rows", log.warnings[0])
        self.assertEqual(log.runs[0].end_ms, 100)


class Program(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(text.encode("latin-1"))
        return path

    def run_tool(self, *args):
        env = dict(os.environ, MPLBACKEND="Agg", MPLCONFIGDIR=self.dir)
        return subprocess.run([sys.executable, SCRIPT, *args], cwd=self.dir, env=env,
                              capture_output=True, text=True, timeout=120)

    def assert_png(self, path):
        self.assertTrue(os.path.isfile(path), path)
        with open(path, "rb") as f:
            self.assertEqual(f.read(8), PNG_MAGIC)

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

    def test_no_data_for_selected_channels_fails(self):
        path = self.write("log.csv", TWO_COLUMN)
        r = self.run_tool(path, "-c", "2")
        self.assertEqual(r.returncode, 1)
        self.assertIn("no data for channel 2", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "log.png")))

    def test_bad_usage(self):
        path = self.write("log.csv", TWO_COLUMN)
        for args in (["-c", "a"], ["-c", "4"], ["-c", ""], ["--bogus"], [path, path]):
            with self.subTest(args=args):
                r = self.run_tool(path, *args) if args[0].startswith("-") else self.run_tool(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("usage: plot_log", r.stderr)


if __name__ == "__main__":
    unittest.main()
