// SPDX-License-Identifier: GPL-3.0-or-later
// kernel_emulator PROGRAM [ARGS...]: runs a program that drives the
// converter through the kernel's SPI device (/dev/spidev0.0) and GPIO
// character device (/dev/gpiochipN), in C or in Python (python3-spidev,
// python3-libgpiod), against the emulated kernel devices of a Raspberry Pi,
// sealed from the hardware of the machine it runs on (see launcher.h). The
// emulation is the preload library libads1256_kernel_devices.so.
#include "launcher.h"

int main(int argc, char** argv)
{
    const sim::launcher::Machine kernel = {
        "kernel_emulator", "libads1256_kernel_devices.so", "the emulated kernel devices",
        "runs a program on the emulated kernel devices of a Raspberry Pi (spidev and the\n"
        "GPIO character device); the ADS1256_SIM_* settings of the simulated board apply,\n"
        "with ADS1256_SIM_PI (1 to 5) and ADS1256_SIM_DEVICE_FAULT besides\n",
        nullptr};
    return sim::launcher::run(kernel, argc, argv);
}
