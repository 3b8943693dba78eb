// SPDX-License-Identifier: GPL-3.0-or-later
// The instruction decoders of the emulated Pi, one table of encodings per
// architecture: the forms the bcm2835 library's register accesses take, with
// every addressing mode the compilers use, and the forms that must be refused
// because emulating them as a plain 32-bit access would be wrong.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"
#include "decode.h"

using sim::decode::Access;

namespace {

// One row of the x86 and Thumb tables, and the form the AArch64 test turns its own rows into, so
// that expectAccess can judge all three decoders. A null refusal means the access must be accepted
// with the values given; otherwise only the reason is checked and the values in between are
// fillers.
struct Case {
    const char* text;           // the instruction in assembler syntax
    std::vector<uint8_t> bytes; // as stored in memory
    // Expected when accepted (refusal == nullptr):
    unsigned length;
    bool store;
    // Number of the register that holds or receives the data, or -1 where a store has none to
    // name: an x86 movl with an immediate, or an AArch64 store of wzr.
    int reg;
    uint64_t address;
    // The value stored when reg is -1. It is compared only then, so rows with a data register
    // leave it at 0.
    uint32_t immediate;
    const char* refusal; // the expected reason when refused
};

// A case as the test list shows it: its bytes in memory order (brackets
// would split the list of test names CMake keeps).
void PrintTo(const Case& c, std::ostream* os)
{
    // Room for a space, two hex digits and the terminating zero.
    char hex[4];
    for (size_t i = 0; i < c.bytes.size(); ++i) {
        std::snprintf(hex, sizeof hex, i ? " %02x" : "%02x", c.bytes[i]);
        *os << hex;
    }
}

// Checks one decoded access against its row. The ASSERT macros return from this helper only, which
// ends the test all the same because each caller has nothing after the call.
void expectAccess(const Case& c, const Access& a)
{
    if (c.refusal) {
        // Must come before the comparison below: building a std::string from a null pointer is
        // undefined, so a wrongly accepted instruction has to stop here.
        ASSERT_NE(a.refused, nullptr) << "accepted";
        EXPECT_EQ(std::string(a.refused), c.refusal);
        return;
    }
    ASSERT_EQ(a.refused, nullptr) << a.refused;
    EXPECT_EQ(a.length, c.length);
    EXPECT_EQ(a.store, c.store);
    EXPECT_EQ(a.reg, c.reg);
    EXPECT_EQ(a.address, c.address);
    // With a data register the decoder's immediate carries no expectation, so it is left
    // unchecked.
    if (a.reg < 0) {
        EXPECT_EQ(a.immediate, c.immediate);
    }
}

// Register files whose values are told apart by any mix-up of numbers.
uint64_t x86(int i)
{
    // The multiplier gives each register its own high part and the small term its own low part:
    // x86(RBX), number 3, is 0x4000030. A wrong base, index or scale therefore yields a different
    // address.
    return 0x1000000ull * (uint64_t)(i + 1) + 0x10u * (uint64_t)i;
}
uint32_t arm(int i)
{
    // For example arm(2) is 0x30200; the values for 0 to 15 stay well within 32 bits, even shifted
    // left by 2.
    return 0x10000u * (uint32_t)(i + 1) + 0x100u * (uint32_t)i;
}
uint64_t a64reg(int i)
{
    // Slot 31 is the stack pointer when used as a base, so it gets a value outside the pattern.
    // The others follow it: a64reg(19) is 0x1400098.
    return i == 31 ? 0x7ff000ull : 0x100000ull * (uint64_t)(i + 1) + 8u * (uint64_t)i;
}

// The order is the processor's own register numbering, not the alphabet: RSP is 4 and RBP is 5.
// The names serve both as expected reg values and as indexes into the register array, so the order
// must not change.
enum X { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12, R13, R14, R15 };

} // namespace

// Address of the instruction itself. A RIP-relative operand counts from the instruction's end, so
// the row with displacement 0x10 and length 6 expects 0x401016.
const uint64_t kRip = 0x401000;
const char* const kNotMov = "not a 32-bit mov";
// Several accepted rows cover irregular corners of the encoding: an R12 base needs a SIB byte
// (0x24), an RBP base needs a displacement even when it is 0, and SIB 0x25 without a displacement
// mode means a bare 32-bit address. Displacements are signed, so 0xf8 is -8.
const Case kX86Cases[] = {
    {"mov (%rbx),%eax", {0x8b, 0x03}, 2, false, RAX, x86(RBX), 0, nullptr},
    {"mov %eax,0x4(%rbx)", {0x89, 0x43, 0x04}, 3, true, RAX, x86(RBX) + 4, 0, nullptr},
    {"mov -0x8(%rbp),%edx", {0x8b, 0x55, 0xf8}, 3, false, RDX, x86(RBP) - 8, 0, nullptr},
    {"mov (%r12),%eax", {0x41, 0x8b, 0x04, 0x24}, 4, false, RAX, x86(R12), 0, nullptr},
    {"mov %r13d,0x0(%rbp)", {0x44, 0x89, 0x6d, 0x00}, 4, true, R13, x86(RBP), 0, nullptr},
    {"mov (%rbx,%rcx,4),%eax", {0x8b, 0x04, 0x8b}, 3, false, RAX, x86(RBX) + 4 * x86(RCX), 0, nullptr},
    {"mov (%r14,%r15,1),%eax", {0x43, 0x8b, 0x04, 0x3e}, 4, false, RAX, x86(R14) + x86(R15), 0, nullptr},
    {"mov 0x10(%rip),%eax", {0x8b, 0x05, 0x10, 0, 0, 0}, 6, false, RAX, kRip + 6 + 0x10, 0, nullptr},
    {"mov 0x1000,%eax", {0x8b, 0x04, 0x25, 0x00, 0x10, 0, 0}, 7, false, RAX, 0x1000, 0, nullptr},
    {"movl $0x30,(%rbx)", {0xc7, 0x03, 0x30, 0, 0, 0}, 6, true, -1, x86(RBX), 0x30, nullptr},
    {"movl $0x80000001,0x204000(%rax)",
     {0xc7, 0x80, 0x00, 0x40, 0x20, 0x00, 0x01, 0, 0, 0x80},
     10,
     true,
     -1,
     x86(RAX) + 0x204000,
     0x80000001u,
     nullptr},
    {"mov (%rbx),%rax", {0x48, 0x8b, 0x03}, 0, false, 0, 0, 0, "64-bit operand"},
    {"mov (%rbx),%ax", {0x66, 0x8b, 0x03}, 0, false, 0, 0, 0, "operand-size prefix"},
    {"mov %fs:(%rbx),%eax", {0x64, 0x8b, 0x03}, 0, false, 0, 0, 0, "segment prefix"},
    {"lock ...", {0xf0, 0x09, 0x03}, 0, false, 0, 0, 0, "lock prefix"},
    {"mov (%rbx),%al", {0x8a, 0x03}, 0, false, 0, 0, 0, kNotMov},
    {"movzbl (%rbx),%eax", {0x0f, 0xb6, 0x03}, 0, false, 0, 0, 0, kNotMov},
    {"orl $1,(%rbx)", {0x83, 0x0b, 0x01}, 0, false, 0, 0, 0, kNotMov},
    {"C7 /1 is no mov", {0xc7, 0x0b, 0x01, 0, 0, 0}, 0, false, 0, 0, 0, kNotMov},
    {"mov %ebx,%eax", {0x8b, 0xc3}, 0, false, 0, 0, 0, "register operand"},
    {"mov 0x4(%rbx),%eax cut short", {0x8b, 0x43}, 0, false, 0, 0, 0, "truncated instruction"},
};

class DecodeX86_64 : public testing::TestWithParam<Case> {};

TEST_P(DecodeX86_64, Access)
{
    uint64_t regs[16];
    for (int i = 0; i < 16; ++i)
        regs[i] = x86(i);
    // The byte count goes to the decoder along with the bytes; it is what lets 8b 43, whose
    // displacement byte is absent, be reported as truncated.
    const Case& c = GetParam();
    expectAccess(c, sim::decode::x86_64(c.bytes.data(), c.bytes.size(), regs, kRip));
}

INSTANTIATE_TEST_SUITE_P(Encodings, DecodeX86_64, testing::ValuesIn(kX86Cases), caseName<Case>);

const char* const kNotLdr = "not a 32-bit LDR or STR";
// Bytes stand in memory order, so 9c 69 is the halfword 0x699C: offset field 6, scaled by 4 to 24,
// base r3, data r4. A wide instruction is two such halfwords, the first one first: d5 f8 04 28 is
// F8D5 2804.
const Case kThumbCases[] = {
    {"ldr r0, [r0, #0]", {0x00, 0x68}, 2, false, 0, arm(0), 0, nullptr},
    {"str r3, [r0, #0]", {0x03, 0x60}, 2, true, 3, arm(0), 0, nullptr},
    {"ldr r4, [r3, #24]", {0x9c, 0x69}, 2, false, 4, arm(3) + 24, 0, nullptr},
    {"str r7, [r4, #4]", {0x67, 0x60}, 2, true, 7, arm(4) + 4, 0, nullptr},
    {"ldr r1, [r2, r1]", {0x51, 0x58}, 2, false, 1, arm(2) + arm(1), 0, nullptr},
    {"str r1, [r2, r0]", {0x11, 0x50}, 2, true, 1, arm(2) + arm(0), 0, nullptr},
    {"ldr.w r2, [r5, #2052]", {0xd5, 0xf8, 0x04, 0x28}, 4, false, 2, arm(5) + 2052, 0, nullptr},
    {"str.w ip, [r1, #8]", {0xc1, 0xf8, 0x08, 0xc0}, 4, true, 12, arm(1) + 8, 0, nullptr},
    {"ldr r3, [r2, #-4]", {0x52, 0xf8, 0x04, 0x3c}, 4, false, 3, arm(2) - 4, 0, nullptr},
    {"str r3, [r2, #-8]", {0x42, 0xf8, 0x08, 0x3c}, 4, true, 3, arm(2) - 8, 0, nullptr},
    {"ldr.w r0, [r1, r2, lsl #2]", {0x51, 0xf8, 0x22, 0x00}, 4, false, 0, arm(1) + (arm(2) << 2), 0, nullptr},
    {"ldr r0, [pc, #32]", {0x08, 0x48}, 0, false, 0, 0, 0, kNotLdr},
    {"ldrb r3, [r3, #0]", {0x1b, 0x78}, 0, false, 0, 0, 0, kNotLdr},
    {"ldr r0, [sp, #4]", {0x01, 0x98}, 0, false, 0, 0, 0, "SP-relative"},
    {"ldmia r0!, {r0, r1}", {0x03, 0xc8}, 0, false, 0, 0, 0, kNotLdr},
    {"ldr.w r0, [pc, #4]", {0xdf, 0xf8, 0x04, 0x00}, 0, false, 0, 0, 0, "PC-relative"},
    {"ldr r0, [r1], #4", {0x51, 0xf8, 0x04, 0x0b}, 0, false, 0, 0, 0, "write-back"},
    {"ldr r0, [r1, #4]!", {0x51, 0xf8, 0x04, 0x0f}, 0, false, 0, 0, 0, "write-back"},
    {"ldr.w pc, [r1]", {0xd1, 0xf8, 0x00, 0xf0}, 0, false, 0, 0, 0, "PC as data"},
    {"ldrd r0, r1, [r2]", {0xd2, 0xe9, 0x00, 0x01}, 0, false, 0, 0, 0, kNotLdr},
    {"ldrb.w r0, [r1, #1]", {0x91, 0xf8, 0x01, 0x00}, 0, false, 0, 0, 0, kNotLdr},
    {"ldr.w cut short", {0xd0, 0xf8}, 0, false, 0, 0, 0, "truncated instruction"},
};

class DecodeThumb2 : public testing::TestWithParam<Case> {};

TEST_P(DecodeThumb2, Access)
{
    uint32_t regs[16];
    for (int i = 0; i < 16; ++i)
        regs[i] = arm(i);
    // Replaces arm(15) with a code-like address for the PC. Rows that use the PC as base or data
    // are refused, so no expected address depends on it.
    regs[15] = 0x8000;
    const Case& c = GetParam();
    expectAccess(c, sim::decode::thumb(c.bytes.data(), c.bytes.size(), regs));
}

INSTANTIATE_TEST_SUITE_P(Encodings, DecodeThumb2, testing::ValuesIn(kThumbCases), caseName<Case>);

// An AArch64 row needs neither bytes nor length, since each instruction is one 32-bit word, and no
// immediate, since the one store without a data register writes zero.
struct A64Case {
    const char* text;
    uint32_t insn;
    bool store;
    int reg;
    uint64_t address;
    const char* refusal;
};
void PrintTo(const A64Case& c, std::ostream* os)
{
    char hex[12];
    std::snprintf(hex, sizeof hex, "0x%08X", c.insn);
    *os << hex;
}

// Unsigned offsets are scaled by the access size: 0xB9403462 holds 13, which gives #52. Register
// 31 has two meanings here, the zero register as data (reg -1) and the stack pointer as base
// (a64reg(31)).
const A64Case kA64Cases[] = {
    {"ldr w0, [x19]", 0xB9400260, false, 0, a64reg(19), nullptr},
    {"str w1, [x0, #4]", 0xB9000401, true, 1, a64reg(0) + 4, nullptr},
    {"ldr w2, [x3, #52]", 0xB9403462, false, 2, a64reg(3) + 52, nullptr},
    {"str wzr, [x1]", 0xB900003F, true, -1, a64reg(1), nullptr},
    {"ldur w4, [x5, #-4]", 0xB85FC0A4, false, 4, a64reg(5) - 4, nullptr},
    {"stur w6, [sp, #8]", 0xB80083E6, true, 6, a64reg(31) + 8, nullptr},
    {"ldr w7, [x8, x9, lsl #2]", 0xB8697907, false, 7, a64reg(8) + (a64reg(9) << 2), nullptr},
    {"str w10, [x11, w12, uxtw]", 0xB82C496A, true, 10, a64reg(11) + (uint32_t)a64reg(12), nullptr},
    {"ldr x0, [x1]", 0xF9400020, false, 0, 0, kNotLdr},
    {"ldrb w0, [x1]", 0x39400020, false, 0, 0, kNotLdr},
    {"ldrsw x0, [x1]", 0xB9800020, false, 0, 0, kNotLdr},
    {"ldr w0, [x1], #4", 0xB8404420, false, 0, 0, "write-back"},
    {"ldr w0, [x1, #4]!", 0xB8404C20, false, 0, 0, "write-back"},
    {"ldp w0, w1, [x2]", 0x29400440, false, 0, 0, kNotLdr},
    {"ldxr w0, [x1]", 0x885F7C20, false, 0, 0, kNotLdr},
    {"ldar w0, [x1]", 0x88DFFC20, false, 0, 0, kNotLdr},
};

class DecodeAArch64 : public testing::TestWithParam<A64Case> {};

TEST_P(DecodeAArch64, Access)
{
    uint64_t regs[32];
    for (int i = 0; i < 32; ++i)
        regs[i] = a64reg(i);
    const A64Case& c = GetParam();
    uint8_t b[4] = {(uint8_t)c.insn, (uint8_t)(c.insn >> 8), (uint8_t)(c.insn >> 16),
                    (uint8_t)(c.insn >> 24)};
    // Length 4 and immediate 0 hold for the whole table; the 0 is what a store of wzr is checked
    // against. The bytes only complete the row, as the decoder below gets the word.
    Case k{c.text, {b, b + 4}, 4, c.store, c.reg, c.address, 0, c.refusal};
    expectAccess(k, sim::decode::a64(c.insn, regs));
}

INSTANTIATE_TEST_SUITE_P(Encodings, DecodeAArch64, testing::ValuesIn(kA64Cases), caseName<A64Case>);

// A Thumb instruction skipped by the fault handler inside an IT block must
// move the block on, as executing it would have.
struct ItCase {
    const char* name;
    // The eight ITSTATE bits, in architectural order, before and after one instruction. The test
    // spreads them over the CPSR.
    uint32_t before, after;
};
void PrintTo(const ItCase& c, std::ostream* os)
{
    *os << c.name;
}

class DecodeItBlock : public testing::TestWithParam<ItCase> {};

TEST_P(DecodeItBlock, Advances)
{
    // ITSTATE is split in the CPSR: its bits 1:0 sit at 26:25 and its bits 7:2 at 15:10. So 0xA6
    // becomes 0x04000000 | 0xA400.
    auto cpsr = [](uint32_t it, uint32_t rest) { return rest | (it & 3) << 25 | (it & 0xFC) << 8; };
    const uint32_t rest = 0xF0000030; // flags, Thumb bit, mode bits: untouched
    const ItCase& c = GetParam();
    // Comparing the whole word also proves the other bits unchanged. Advancing shifts the low five
    // bits left and keeps the top three: 0xA6 is 101 00110, which becomes 101 01100, or 0xAC. When
    // the low three bits are already zero, as in 0x08, the block is over and the state becomes 0.
    EXPECT_EQ(sim::decode::advanceIt(cpsr(c.before, rest)), cpsr(c.after, rest));
}

INSTANTIATE_TEST_SUITE_P(
    States, DecodeItBlock,
    testing::Values(ItCase{"outside", 0x00, 0x00},  // outside any IT block
                    ItCase{"it_eq", 0x08, 0x00},    // IT EQ: its one instruction done, the block ends
                    ItCase{"itt_eq", 0x04, 0x08},   // ITT EQ: the second instruction comes next
                    ItCase{"itee_ne", 0x1C, 0x18},  // ITEE NE... (firstcond 0000, mask 1110 with cond LSB 1)
                    ItCase{"itxx_ge", 0xA6, 0xAC}), // ITxx GE: the condition base (IT[7:5]) stays
    [](const testing::TestParamInfo<ItCase>& i) { return std::string(i.param.name); });
