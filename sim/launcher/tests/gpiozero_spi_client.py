#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""gpiozero_spi_client.py LINES_DIR: an ADS1256 client whose bytes go
through gpiozero's SPIDevice (its hardware interface, on the kernel's spidev),
as a gpiozero user writes a device of their own. Debian's gpiozero has no pin
factory on the GPIO character device, so RESET, chip select and DRDY are
python3-libgpiod's (the lines of the project's plain Python client, in
LINES_DIR), and gpiozero keeps its pin bookkeeping in its mock factory.

Prints "identity 0xNN" (STATUS's upper nibble) and "code N" (signed)."""

import sys
import time
import warnings

sys.path.insert(0, sys.argv[1])

import gpiod  # noqa: E402
from ads1256_client import LinesV1, LinesV2, T6_US, T11_US  # noqa: E402
from gpiozero import SPIDevice  # noqa: E402
from gpiozero.pins.mock import MockFactory  # noqa: E402


class ADS1256(SPIDevice):
    """The converter on SPI0, CS0's device; its own chip select is a GPIO."""

    def __init__(self):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            super().__init__(port=0, device=0, pin_factory=MockFactory())
        self._spi.clock_mode = 1
        self._spi.rate = 1920000

    def send(self, *data):
        return self._spi.transfer(list(data))

    def receive(self, count):
        return self._spi.transfer([0xFF] * count)


def main():
    lines = LinesV2() if hasattr(gpiod, "request_lines") else LinesV1()
    adc = ADS1256()
    if type(adc._spi).__name__ != "LocalPiHardwareSPI":
        sys.exit("gpiozero chose %s, not its hardware interface" % type(adc._spi).__name__)

    lines.select(True)
    adc.send(0xFE)  # RESET
    lines.wait_data_ready()  # its self-calibration done
    adc.send(0x10, 0x00)  # RREG STATUS, one register
    time.sleep(T6_US / 1e6)
    print("identity 0x%02X" % (adc.receive(1)[0] & 0xF0))

    adc.send(0x51, 0x00, 0x08)  # WREG MUX: AIN0 - AINCOM
    adc.send(0xFC)  # SYNC
    time.sleep(T11_US / 1e6)
    adc.send(0x00)  # WAKEUP
    lines.wait_data_ready()
    adc.send(0x01)  # RDATA
    time.sleep(T6_US / 1e6)
    b = adc.receive(3)
    lines.select(False)
    code = b[0] << 16 | b[1] << 8 | b[2]
    if code & 0x800000:
        code -= 1 << 24
    print("code %d" % code)
    adc.close()


if __name__ == "__main__":
    main()
