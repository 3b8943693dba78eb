// SPDX-License-Identifier: GPL-3.0-or-later
// pi_emulator PROGRAM [ARGS...]: runs a real-board program (the bcm2835
// library linked in, statically or not) on the emulated Raspberry Pi, sealed
// from the hardware of the machine it runs on (see sim/launcher/launcher.h).
//
// A real-board program started as root on a machine that has /dev/mem or
// /dev/gpiomem but is not a Pi would map real physical memory: in the
// launcher's namespace those nodes cannot be opened, and the program cannot
// regain CAP_SYS_RAWIO. The emulation itself is the preload library
// libads1256_emulated_pi.so; its handshake tells the launcher that it took
// hold before the program's main.
#include "launcher.h"

int main(int argc, char** argv)
{
    const sim::launcher::Machine pi = {
        "pi_emulator", "libads1256_emulated_pi.so", "the emulated Pi",
        "runs a real-board program on the emulated Raspberry Pi; the ADS1256_SIM_*\n"
        "settings of the simulated board apply, with ADS1256_SIM_PI (1 to 4),\n"
        "ADS1256_SIM_UID (the user the bcm2835 library sees) and\n"
        "ADS1256_SIM_TRACE_REGISTERS (1: every register access in the trace) besides\n",
        // The Pi's bus takes 32-bit words, and its C library's memcpy and
        // memset write a register as one: on x86-64 the C library's vector
        // variants would write it with a masked 256- or 512-bit store, which
        // no Pi makes and the fault handler does not decode (Python's
        // struct.pack_into on a mapping of /dev/gpiomem, as gpiozero's
        // native pin factory writes, goes through both). Its baseline ones
        // use plain moves.
        "glibc.cpu.hwcaps=-AVX512F,-AVX512VL,-AVX2,-AVX"};
    return sim::launcher::run(pi, argc, argv);
}
