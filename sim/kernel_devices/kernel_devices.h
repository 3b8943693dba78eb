// SPDX-License-Identifier: GPL-3.0-or-later
// What the emulated kernel devices share: the machine's settings, the trace
// of their calls, and the answer to an ioctl they do not emulate. The GPIO
// character devices (gpio_devices.cpp) and spidev (spidev.cpp) each
// register their nodes with the preload and drive the one board behind
// them (board.h).
#ifndef KERNEL_DEVICES_H
#define KERNEL_DEVICES_H

#include <poll.h>

#include <string>

namespace sim::kdev {

// ADS1256_SIM_DEVICE_FAULT: a machine whose devices are missing or closed.
enum class DeviceFault { None, NoGpiochip, GpiochipDenied, LineBusy, NoSpidev, SpidevDenied };

// An ioctl hook's failure: -1 with errno, as the C library's ioctl.
int fail(int error);
// One call of the program on a device, in the trace.
void call(const std::string& text);
// An ioctl this machine does not answer: ENOTTY, named once on standard
// error and a breach in the report.
int unemulated(const char* device, unsigned long request);

// The GPIO chips of Pi model `pi` (1 to 5): their nodes, sysfs entries and
// the line requests made from them.
void startGpio(unsigned pi, DeviceFault fault);
// poll() of a line request: false when `fd` is none.
bool pollRequest(int fd, short& revents);
// DRDY's edges queued up to now in every request that looks for them: called
// before and after each access to the converter, so that every edge is taken
// from the converter as it was at the edge's time.
void catchUpEdges();

// spidev0.0 with the converter on it, and spidev0.1 with nothing.
void startSpidev(DeviceFault fault);

} // namespace sim::kdev

#endif
