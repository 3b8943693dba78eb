// SPDX-License-Identifier: GPL-3.0-or-later
// Decoders for the one kind of instruction that may touch the emulated
// peripheral block: an aligned 32-bit load or store. The bcm2835 library
// reaches its registers through volatile 32-bit pointers, which the compilers
// turn into exactly these:
//
//   x86-64   mov r32,m32 (8B /r), mov m32,r32 (89 /r), mov m32,imm32 (C7 /0)
//   Thumb-2  LDR/STR with an immediate offset (16-bit T1, 32-bit T3 and T4)
//            or a register offset (16-bit T1, 32-bit T2)
//   AArch64  LDR/STR (unsigned offset), LDUR/STUR, LDR/STR (register), W form
//
// Anything else (other widths, write-back, PC-relative, prefixes, pairs,
// exclusive or atomic forms) is refused with a reason: the emulation must
// stop loudly rather than guess. The decoders are pure functions of the
// instruction's bytes and the register file, so that every architecture's
// table can be checked on any machine.
#ifndef SIM_DECODE_H
#define SIM_DECODE_H

#include <cstddef>
#include <cstdint>

namespace sim {
namespace decode {

struct Access {
    const char* refused = nullptr; // why the instruction cannot be emulated; null when it can
    unsigned length = 0;           // bytes of the instruction
    bool store = false;
    int reg = -1;          // register loaded, or stored from; -1: an immediate (x86) or the zero register (AArch64)
    uint32_t immediate = 0; // the value stored when reg is -1
    uint64_t address = 0;   // the effective address
};

// x86-64. `code` holds at least `available` bytes (up to 15 are looked at);
// regs[0..15] are rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8..r15 (the
// encoding's numbering); `rip` is the instruction's address.
Access x86_64(const uint8_t* code, size_t available, const uint64_t regs[16], uint64_t rip);

// Thumb-2. `code` holds the first and, for a 32-bit instruction, the second
// halfword (little-endian bytes); regs[0..15] are r0..r15, regs[15] the
// instruction's address.
Access thumb(const uint8_t* code, size_t available, const uint32_t regs[16]);

// AArch64: one instruction word; regs[0..30] are x0..x30, regs[31] is sp.
Access a64(uint32_t insn, const uint64_t regs[32]);

// ITSTATE of a Thumb CPSR after the instruction at its head has executed
// (the emulation skips a faulting instruction, so it must advance the IT
// block itself).
uint32_t advanceIt(uint32_t cpsr);

} // namespace decode
} // namespace sim

#endif
