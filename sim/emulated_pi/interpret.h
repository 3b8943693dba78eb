// SPDX-License-Identifier: GPL-3.0-or-later
// After the fault handler has answered a register access, the instructions
// that follow it are run here, in the interrupted context, for as long as
// they belong to a small subset that is emulated exactly: barriers, moves,
// arithmetic, logic and compares on registers, branches, calls and returns,
// loads and stores of ordinary memory (the stack, the library's variables)
// and the same 32-bit register loads and stores the decoder accepts. Under
// qemu-user a fault and its return cost some 4 us, most of the cost of an
// emulated access; the bcm2835 library puts every access in a function of
// its own, so an SPI byte is some ten faults taken one by one where, run on
// from the first, it is one.
//
// The first instruction outside the subset (or one whose effect is in any
// doubt: a system register, an exclusive access, a multiple access that
// touches a register, a misaligned stack) stops the run before it, with
// nothing of it done: the program goes on natively there, and a register
// access it makes later faults as it always did. A bound on the instructions
// run keeps signals and real time flowing through a loop that never leaves
// the subset.
//
// Pure functions of the state and of the memory given to them, so that
// every architecture's subset is checked on any machine.
#ifndef SIM_INTERPRET_H
#define SIM_INTERPRET_H

#include <cstdint>

namespace sim {
namespace interpret {

// The memory the instructions reach. `plain` says whether [address,
// address + size) is ordinary memory, with no emulated register in it;
// `read` and `write` access it (code is fetched with `read` too); `device`
// performs a 32-bit register access (a load's value into `value`).
struct Memory {
    void* context = nullptr;
    bool (*plain)(void* context, uint64_t address, unsigned size) = nullptr;
    uint64_t (*read)(void* context, uint64_t address, unsigned size) = nullptr;
    void (*write)(void* context, uint64_t address, unsigned size, uint64_t value) = nullptr;
    bool (*device)(void* context, uint64_t address, bool store, uint32_t& value) = nullptr;
};

// AArch64: x0..x30, sp, pc and NZCV (bits 31..28, as the PSTATE word holds
// them).
struct A64 {
    uint64_t x[31] = {};
    uint64_t sp = 0;
    uint64_t pc = 0;
    uint64_t nzcv = 0;
};

// Thumb-2: r0..r15 (r15 the address of the next instruction) and the CPSR
// (flags, IT state, the T bit). Only Thumb state is run.
struct Thumb {
    uint32_t r[16] = {};
    uint32_t cpsr = 0x20;
};

// Run instructions from the state's pc, at most `limit`; returns how many
// were run (0: the first is outside the subset).
unsigned a64(A64& s, const Memory& m, unsigned limit);
unsigned thumb(Thumb& s, const Memory& m, unsigned limit);

} // namespace interpret
} // namespace sim

#endif
