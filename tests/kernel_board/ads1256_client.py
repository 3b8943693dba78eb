#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A small ADS1256 client of the kind a Pi owner writes in Python, on
python3-spidev and python3-libgpiod (the 1.6 or the 2.x binding, whichever
is installed), with nothing of this project's code: it finds the header's
chip by its line names, resets the converter, reads its identity from
STATUS, selects AIN0 against AINCOM and prints one result code.

Every converter wait is one the bus itself times (a transfer's delay) or a
DRDY falling edge, so the client needs no sleep.

Prints "identity 0xNN" (STATUS's upper nibble) and "code N" (signed)."""

import glob
import sys

import gpiod
import spidev

DRDY, RESET, CS = 17, 18, 22
T6_US = 10  # the data sheet's t6 is 50 master clocks: 6.5 us at 7.68 MHz
T11_US = 4  # SYNC to WAKEUP: 24 master clocks, 3.1 us


class LinesV1:
    """The three lines on libgpiod 1.6's binding."""

    def __init__(self):
        self.reset = gpiod.find_line("GPIO%d" % RESET)
        self.cs = gpiod.find_line("GPIO%d" % CS)
        self.drdy = gpiod.find_line("GPIO%d" % DRDY)
        if not (self.reset and self.cs and self.drdy):
            sys.exit("no GPIO chip carries GPIO17, GPIO18 and GPIO22")
        for line in (self.reset, self.cs):
            line.request(consumer="client", type=gpiod.LINE_REQ_DIR_OUT, default_vals=[1])
        self.drdy.request(consumer="client", type=gpiod.LINE_REQ_EV_FALLING_EDGE,
                          flags=gpiod.LINE_REQ_FLAG_BIAS_PULL_UP)

    def select(self, on):
        self.cs.set_value(0 if on else 1)

    def wait_data_ready(self):
        while self.drdy.get_value():
            if self.drdy.event_wait(sec=2):
                self.drdy.event_read()


class LinesV2:
    """The three lines on libgpiod 2.x's binding: one request."""

    def __init__(self):
        from gpiod.line import Bias, Direction, Edge, Value
        self.Value = Value
        for path in sorted(glob.glob("/dev/gpiochip*")):
            if not gpiod.is_gpiochip_device(path):
                continue
            with gpiod.Chip(path) as chip:
                try:
                    offsets = [chip.line_offset_from_id("GPIO%d" % n) for n in (RESET, CS, DRDY)]
                except OSError:
                    continue
            break
        else:
            sys.exit("no GPIO chip carries GPIO17, GPIO18 and GPIO22")
        self.reset, self.cs, self.drdy = offsets
        out = gpiod.LineSettings(direction=Direction.OUTPUT, output_value=Value.ACTIVE)
        self.request = gpiod.request_lines(path, consumer="client", config={
            (self.reset, self.cs): out,
            self.drdy: gpiod.LineSettings(direction=Direction.INPUT, edge_detection=Edge.FALLING,
                                          bias=Bias.PULL_UP),
        })

    def select(self, on):
        self.request.set_value(self.cs, self.Value.INACTIVE if on else self.Value.ACTIVE)

    def wait_data_ready(self):
        while self.request.get_value(self.drdy) == self.Value.ACTIVE:
            if self.request.wait_edge_events(2):
                self.request.read_edge_events()


def main():
    lines = LinesV2() if hasattr(gpiod, "request_lines") else LinesV1()
    spi = spidev.SpiDev()
    spi.open(0, 0)
    spi.mode = 1
    spi.max_speed_hz = 1920000

    lines.select(True)
    spi.writebytes([0xFE])  # RESET
    lines.wait_data_ready()  # its self-calibration done
    spi.xfer2([0x10, 0x00], 0, T6_US)  # RREG STATUS, one register
    status = spi.readbytes(1)[0]
    print("identity 0x%02X" % (status & 0xF0))

    spi.writebytes([0x51, 0x00, 0x08])  # WREG MUX: AIN0 - AINCOM
    spi.xfer2([0xFC], 0, T11_US)  # SYNC
    spi.writebytes([0x00])  # WAKEUP
    lines.wait_data_ready()
    spi.xfer2([0x01], 0, T6_US)  # RDATA
    b = spi.readbytes(3)
    lines.select(False)
    code = b[0] << 16 | b[1] << 8 | b[2]
    if code & 0x800000:
        code -= 1 << 24
    print("code %d" % code)
    spi.close()


if __name__ == "__main__":
    main()
