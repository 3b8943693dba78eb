// SPDX-License-Identifier: GPL-3.0-or-later
// The instructions the fault handler runs on after a register access: one
// table of encodings per architecture (from the assembler), each with the
// registers, flags, memory and register accesses it must leave, and the
// forms that must stop the run with nothing done; then short sequences as
// the bcm2835 library's functions have them, IT blocks, and a loop that
// never leaves the subset, which must still come back.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"
#include "interpret.h"

namespace {

// Code and data at kCode..kEnd, the stack pointer at kStack, the emulated
// registers at kDevice (a load reads 0x5A5A0000 plus the offset).
constexpr uint64_t kCode = 0x10000, kEnd = 0x20000, kStack = 0x1F000, kDevice = 0x3F200000;

// A register and its content. Number 31 means the stack pointer in the AArch64 table; in the Thumb
// table the stack pointer is 13 and the link register 14, and values are cut to 32 bits when
// loaded into the state.
struct RegisterValue {
    int n;
    uint64_t value;
};
// Narrower data is packed into the eight bytes by position: 0x200000001 at 0x18008 puts the word 1
// there and the word 2 at 0x1800C. A row that expects a smaller store must therefore also state
// the neighbouring bytes.
struct Word { // eight bytes, little-endian
    uint64_t address;
    uint64_t value;
};
// One access to the emulated registers as FakeMemory saw it. For a store the value is what the
// instruction wrote; for a load it is what the fake handed back.
struct DeviceAccess {
    uint64_t address;
    bool store;
    uint32_t value;
    // The tests compare whole vectors of these, so address, direction, value and order must all
    // agree.
    bool operator==(const DeviceAccess& o) const
    {
        return address == o.address && store == o.store && value == o.value;
    }
};
// Found by GoogleTest when a comparison of access lists fails, so the message shows reads and
// writes instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const DeviceAccess& a)
{
    return os << (a.store ? "write " : "read ") << std::hex << a.address << " " << a.value;
}

// One instruction with the state it starts from and the state it must leave. The tests fill in
// what a row doesn't mention: registers start from a pattern, memory from zeros, and whatever is
// absent from the expected lists must stay unchanged.
struct InterpretCase {
    const char* text;
    std::vector<uint32_t> code; // AArch64: words; Thumb: halfwords
    // Registers that matter to the instruction; they are laid over the starting pattern, and over
    // the stack pointer where a row names it.
    std::vector<RegisterValue> before;
    // N, Z, C and V in bits 31 to 28, in the same places for both architectures: 0x60000000 is Z
    // and C, 0x90000000 is N and V.
    uint32_t flagsBefore;
    std::vector<Word> memoryBefore;
    // Expected:
    unsigned run; // instructions run: 1, or 0 where it must stop with nothing done
    // Only the registers that change. A register missing here must still hold its starting value,
    // which is how a stray write is caught.
    std::vector<RegisterValue> after;
    uint32_t flagsAfter;
    // Signed, because branches go backwards too: a taken b.ne .-8 expects -8, the same instruction
    // not taken expects 4. A refused instruction expects 0, the PC still on it.
    int64_t pc; // from kCode
    std::vector<Word> memoryAfter;
    // The exact sequence of register accesses. An empty list is an expectation as well: the
    // instruction must not have reached the registers at all.
    std::vector<DeviceAccess> device;
};

// Prints the code as hex units; four digits are a minimum, so Thumb halfwords show four and an
// AArch64 word shows up to eight. The buffer holds a space, eight digits and the terminating zero.
void PrintTo(const InterpretCase& c, std::ostream* os)
{
    char hex[12];
    for (size_t i = 0; i < c.code.size(); ++i) {
        std::snprintf(hex, sizeof hex, i ? " %04x" : "%04x", c.code[i]);
        *os << hex;
    }
}

// The memory the interpreter sees: a block of ordinary memory, and a page
// of registers that records every access.
struct FakeMemory {
    // 64 KiB, all zero at the start; index 0 is address kCode. Code, data and stack share this one
    // block, so a store that goes astray within it shows up in the final comparison.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kEnd - kCode);
    // Grows in the order of execution, loads and stores together.
    std::vector<DeviceAccess> accesses;

    // Lays out the low bytes of a value in little-endian order: 0xDF00 with size 2 stores 00, then
    // DF. Both the test setup and the interpreter's stores come through here. The bounds-checked
    // at() throws for an address outside the block.
    void put(uint64_t address, uint64_t value, unsigned size)
    {
        for (unsigned i = 0; i < size; ++i)
            bytes.at(address - kCode + i) = (uint8_t)(value >> (8 * i));
    }
    // Tells the interpreter whether a range is ordinary memory. The whole range must fit, so eight
    // bytes at 0x1FFF8 qualify and eight at 0x1FFFC do not. Device addresses lie above the block
    // and fail here.
    static bool plain(void* c, uint64_t a, unsigned size)
    {
        (void)c;
        return a >= kCode && a + size <= kEnd;
    }
    // Returns the bytes zero-extended to 64 bits. Sign extension is the interpreter's part, which
    // the ldrsb and ldrsh rows check.
    static uint64_t read(void* c, uint64_t a, unsigned size)
    {
        auto* f = static_cast<FakeMemory*>(c);
        uint64_t v = 0;
        for (unsigned i = 0; i < size; ++i)
            v |= (uint64_t)f->bytes.at(a - kCode + i) << (8 * i);
        return v;
    }
    static void write(void* c, uint64_t a, unsigned size, uint64_t v)
    {
        static_cast<FakeMemory*>(c)->put(a, v, size);
    }
    // Stands for the register page. It returns false for an address outside the 4096 bytes and
    // records nothing then.
    static bool device(void* c, uint64_t a, bool store, uint32_t& v)
    {
        if (a < kDevice || a >= kDevice + 4096)
            return false;
        // The value carries the offset, so a load from the wrong register is visible in the
        // destination: offset 0x34 reads as 0x5A5A0034.
        if (!store)
            v = 0x5A5A0000u | (uint32_t)(a - kDevice);
        // Done after a load's value is filled in, so the record holds what the instruction
        // received.
        static_cast<FakeMemory*>(c)->accesses.push_back({a, store, v});
        return true;
    }
    // Binds the static callbacks to this object through the context pointer. The result refers to
    // the object instead of copying it, so the FakeMemory must outlive the run, and its bytes and
    // accesses can be inspected afterwards.
    sim::interpret::Memory memory()
    {
        sim::interpret::Memory m;
        m.context = this;
        m.plain = plain;
        m.read = read;
        m.write = write;
        m.device = device;
        return m;
    }
};

// A different value for each register, 0x1005 for number 5, so that reading the wrong source
// shows. The stmdb row relies on it: it names no starting values and expects 0x1004, 0x1005 and so
// on in memory.
uint64_t initial(int n)
{
    return 0x1000u + (uint64_t)n;
}

// The memory a case leaves: what it had, with the case's words over it.
std::vector<uint8_t> expectedBytes(const FakeMemory& start, const InterpretCase& c)
{
    // Works on a copy, so the caller's snapshot stays as it was. Each expected word replaces eight
    // bytes; everything else must equal the state before the run, including the code itself.
    FakeMemory f = start;
    for (const Word& w : c.memoryAfter)
        f.put(w.address, w.value, 8);
    return f.bytes;
}

// clang-format off
const InterpretCase kA64Cases[] = {
    {"add x0, x1, #0x10", {0x91004020u}, {{1, 0x100ull}}, 0x0u, {}, 1, {{0, 0x110ull}}, 0x0u, 4, {}, {}},
    {"adds w0, w1, #1", {0x31000420u}, {{1, 0xffffffffull}}, 0x0u, {}, 1, {{0, 0x0ull}}, 0x60000000u, 4, {}, {}},
    {"subs x2, x3, x4", {0xeb040062u}, {{3, 0x1ull}, {4, 0x2ull}}, 0x0u, {}, 1, {{2, 0xffffffffffffffffull}}, 0x80000000u, 4, {}, {}},
    {"cmp w1, #0x30", {0x7100c03fu}, {{1, 0x30ull}}, 0x80000000u, {}, 1, {}, 0x60000000u, 4, {}, {}},
    {"cmn w1, #1", {0x3100043fu}, {{1, 0x7fffffffull}}, 0x0u, {}, 1, {}, 0x90000000u, 4, {}, {}},
    {"mov x29, sp", {0x910003fdu}, {}, 0x0u, {}, 1, {{29, 0x1f000ull}}, 0x0u, 4, {}, {}},
    {"sub sp, sp, #0x20", {0xd10083ffu}, {}, 0x0u, {}, 1, {{31, 0x1efe0ull}}, 0x0u, 4, {}, {}},
    {"and w0, w1, #0xff", {0x12001c20u}, {{1, 0xffff00001234ull}}, 0x0u, {}, 1, {{0, 0x34ull}}, 0x0u, 4, {}, {}},
    {"mov x0, #0xffff0000ffff0000", {0xb2103fe0u}, {}, 0x0u, {}, 1, {{0, 0xffff0000ffff0000ull}}, 0x0u, 4, {}, {}},
    {"ands w0, w1, #0x80000000", {0x72010020u}, {{1, 0x80000001ull}}, 0x30000000u, {}, 1, {{0, 0x80000000ull}}, 0x80000000u, 4, {}, {}},
    {"tst w1, #0x10", {0x721c003fu}, {{1, 0x20ull}}, 0x0u, {}, 1, {}, 0x40000000u, 4, {}, {}},
    {"movk x0, #0xbeef, lsl #16", {0xf2b7dde0u}, {{0, 0x1111222233334444ull}}, 0x0u, {}, 1, {{0, 0x11112222beef4444ull}}, 0x0u, 4, {}, {}},
    {"movn w0, #0", {0x12800000u}, {{0, 0x123456789ull}}, 0x0u, {}, 1, {{0, 0xffffffffull}}, 0x0u, 4, {}, {}},
    {"ubfx w0, w1, #8, #4", {0x53082c20u}, {{1, 0xabcdull}}, 0x0u, {}, 1, {{0, 0xbull}}, 0x0u, 4, {}, {}},
    {"lsl w0, w1, #3", {0x531d7020u}, {{1, 0xf0000001ull}}, 0x0u, {}, 1, {{0, 0x80000008ull}}, 0x0u, 4, {}, {}},
    {"lsr x0, x1, #60", {0xd37cfc20u}, {{1, 0xa000000000000000ull}}, 0x0u, {}, 1, {{0, 0xaull}}, 0x0u, 4, {}, {}},
    {"asr w0, w1, #4", {0x13047c20u}, {{1, 0x80000000ull}}, 0x0u, {}, 1, {{0, 0xf8000000ull}}, 0x0u, 4, {}, {}},
    {"sxtw x0, w1", {0x93407c20u}, {{1, 0x80000000ull}}, 0x0u, {}, 1, {{0, 0xffffffff80000000ull}}, 0x0u, 4, {}, {}},
    {"ubfiz x0, x1, #2, #6", {0xd37e1420u}, {{1, 0xfffull}}, 0x0u, {}, 1, {{0, 0xfcull}}, 0x0u, 4, {}, {}},
    {"bfi w0, w1, #4, #8", {0x331c1c20u}, {{0, 0xffffffffull}, {1, 0x12ull}}, 0x0u, {}, 1, {{0, 0xfffff12full}}, 0x0u, 4, {}, {}},
    {"orr w0, w1, w2, lsl #4", {0x2a021020u}, {{1, 0x1ull}, {2, 0x10000001ull}}, 0x0u, {}, 1, {{0, 0x11ull}}, 0x0u, 4, {}, {}},
    {"bic w0, w1, w2", {0xa220020u}, {{1, 0xffull}, {2, 0xfull}}, 0x0u, {}, 1, {{0, 0xf0ull}}, 0x0u, 4, {}, {}},
    {"eor x0, x1, x2, lsr #1", {0xca420420u}, {{1, 0xffull}, {2, 0x2ull}}, 0x0u, {}, 1, {{0, 0xfeull}}, 0x0u, 4, {}, {}},
    {"add x0, x1, w2, uxtw #2", {0x8b224820u}, {{1, 0x1000ull}, {2, 0xffffffff00000004ull}}, 0x0u, {}, 1, {{0, 0x1010ull}}, 0x0u, 4, {}, {}},
    {"csel w0, w1, w2, eq", {0x1a820020u}, {{1, 0x1ull}, {2, 0x2ull}}, 0x40000000u, {}, 1, {{0, 0x1ull}}, 0x40000000u, 4, {}, {}},
    {"csel w0, w1, w2, eq", {0x1a820020u}, {{1, 0x1ull}, {2, 0x2ull}}, 0x0u, {}, 1, {{0, 0x2ull}}, 0x0u, 4, {}, {}},
    {"cset w0, ne", {0x1a9f07e0u}, {{0, 0x7ull}}, 0x0u, {}, 1, {{0, 0x1ull}}, 0x0u, 4, {}, {}},
    {"csneg x0, x1, x2, mi", {0xda824420u}, {{2, 0x5ull}}, 0x0u, {}, 1, {{0, 0xfffffffffffffffbull}}, 0x0u, 4, {}, {}},
    {"ccmp w1, #3, #4, eq", {0x7a430824u}, {{1, 0x3ull}}, 0x40000000u, {}, 1, {}, 0x60000000u, 4, {}, {}},
    {"ccmp w1, #3, #4, eq", {0x7a430824u}, {{1, 0x3ull}}, 0x0u, {}, 1, {}, 0x40000000u, 4, {}, {}},
    {"lsl w0, w1, w2", {0x1ac22020u}, {{1, 0x3ull}, {2, 0x21ull}}, 0x0u, {}, 1, {{0, 0x6ull}}, 0x0u, 4, {}, {}},
    {"mul w0, w1, w2", {0x1b027c20u}, {{1, 0x10001ull}, {2, 0x10001ull}}, 0x0u, {}, 1, {{0, 0x20001ull}}, 0x0u, 4, {}, {}},
    {"umull x2, w0, w2", {0x9ba27c02u}, {{0, 0xffffffff00000002ull}, {2, 0x80000000ull}}, 0x0u, {}, 1, {{2, 0x100000000ull}}, 0x0u, 4, {}, {}},
    {"smull x0, w1, w2", {0x9b227c20u}, {{1, 0xfffffffeull}, {2, 0x3ull}}, 0x0u, {}, 1, {{0, 0xfffffffffffffffaull}}, 0x0u, 4, {}, {}},
    {"umsubl x0, w1, w2, x3", {0x9ba28c20u}, {{1, 0x2ull}, {2, 0x3ull}, {3, 0xaull}}, 0x0u, {}, 1, {{0, 0x4ull}}, 0x0u, 4, {}, {}},
    {"umulh x0, x1, x2", {0x9bc27c20u}, {{1, 0x8000000000000000ull}, {2, 0x4ull}}, 0x0u, {}, 1, {{0, 0x2ull}}, 0x0u, 4, {}, {}},
    {"umulh x0, x1, x2", {0x9bc27c20u}, {{1, 0xffffffffffffffffull}, {2, 0xffffffffffffffffull}}, 0x0u, {}, 1, {{0, 0xfffffffffffffffeull}}, 0x0u, 4, {}, {}},
    {"smulh x0, x1, x2", {0x9b427c20u}, {{1, 0xffffffffffffffffull}, {2, 0x4ull}}, 0x0u, {}, 1, {{0, 0xffffffffffffffffull}}, 0x0u, 4, {}, {}},
    {"msub x0, x1, x2, x3", {0x9b028c20u}, {{1, 0x3ull}, {2, 0x4ull}, {3, 0x14ull}}, 0x0u, {}, 1, {{0, 0x8ull}}, 0x0u, 4, {}, {}},
    {"b .+8", {0x14000002u}, {}, 0x0u, {}, 1, {}, 0x0u, 8, {}, {}},
    {"bl .+16", {0x94000004u}, {}, 0x0u, {}, 1, {{30, 0x10004ull}}, 0x0u, 16, {}, {}},
    {"b.ne .-8", {0x54ffffc1u}, {}, 0x0u, {}, 1, {}, 0x0u, -8, {}, {}},
    {"b.ne .-8", {0x54ffffc1u}, {}, 0x40000000u, {}, 1, {}, 0x40000000u, 4, {}, {}},
    {"b.hi .+12", {0x54000068u}, {}, 0x20000000u, {}, 1, {}, 0x20000000u, 12, {}, {}},
    {"cbz w1, .+12", {0x34000061u}, {{1, 0x100000000ull}}, 0x0u, {}, 1, {}, 0x0u, 12, {}, {}},
    {"cbnz x1, .+12", {0xb5000061u}, {{1, 0x0ull}}, 0x0u, {}, 1, {}, 0x0u, 4, {}, {}},
    {"tbnz w1, #3, .+8", {0x37180041u}, {{1, 0x8ull}}, 0x0u, {}, 1, {}, 0x0u, 8, {}, {}},
    {"tbz x1, #40, .+8", {0xb6400041u}, {{1, 0x10000000000ull}}, 0x0u, {}, 1, {}, 0x0u, 4, {}, {}},
    {"ret", {0xd65f03c0u}, {{30, 0x10040ull}}, 0x0u, {}, 1, {}, 0x0u, 64, {}, {}},
    {"blr x2", {0xd63f0040u}, {{2, 0x10080ull}}, 0x0u, {}, 1, {{30, 0x10004ull}}, 0x0u, 128, {}, {}},
    {"adrp x0, 0x2000 (from the instruction's page)", {0xd0000000u}, {}, 0x0u, {}, 1, {{0, 0x12000ull}}, 0x0u, 4, {}, {}},
    {"adr x0, .+0x24", {0x10000120u}, {}, 0x0u, {}, 1, {{0, 0x10024ull}}, 0x0u, 4, {}, {}},
    {"dmb ish", {0xd5033bbfu}, {}, 0x0u, {}, 1, {}, 0x0u, 4, {}, {}},
    {"nop", {0xd503201fu}, {}, 0x0u, {}, 1, {}, 0x0u, 4, {}, {}},
    {"ldr w0, [x1, #4]", {0xb9400420u}, {{1, 0x18000ull}}, 0x0u, {{0x18000, 0x1122334455667788}}, 1, {{0, 0x11223344ull}}, 0x0u, 4, {}, {}},
    {"ldrb w0, [x1, #1]", {0x39400420u}, {{1, 0x18000ull}}, 0x0u, {{0x18000, 0x80ff}}, 1, {{0, 0x80ull}}, 0x0u, 4, {}, {}},
    {"ldrsb x0, [x1, #1]", {0x39800420u}, {{1, 0x18000ull}}, 0x0u, {{0x18000, 0x80ff}}, 1, {{0, 0xffffffffffffff80ull}}, 0x0u, 4, {}, {}},
    {"ldrsh w0, [x1]", {0x79c00020u}, {{1, 0x18000ull}}, 0x0u, {{0x18000, 0x8001}}, 1, {{0, 0xffff8001ull}}, 0x0u, 4, {}, {}},
    {"ldr w0, [x1, x2, lsl #2]", {0xb8627820u}, {{1, 0x18000ull}, {2, 0x2ull}}, 0x0u, {{0x18008, 0x55}}, 1, {{0, 0x55ull}}, 0x0u, 4, {}, {}},
    {"ldur x0, [x1, #-8]", {0xf85f8020u}, {{1, 0x18008ull}}, 0x0u, {{0x18000, 0x123456789}}, 1, {{0, 0x123456789ull}}, 0x0u, 4, {}, {}},
    {"str x0, [sp, #-16]!", {0xf81f0fe0u}, {{0, 0xabcdefull}}, 0x0u, {}, 1, {{31, 0x1eff0ull}}, 0x0u, 4, {{0x1eff0, 0xabcdef}}, {}},
    {"ldr x0, [sp], #16", {0xf84107e0u}, {}, 0x0u, {{0x1f000, 0x77}}, 1, {{0, 0x77ull}, {31, 0x1f010ull}}, 0x0u, 4, {}, {}},
    {"strb w0, [x1, #3]", {0x39000c20u}, {{0, 0x1abull}, {1, 0x18000ull}}, 0x0u, {{0x18000, 0x0}}, 1, {}, 0x0u, 4, {{0x18000, 0xab000000}}, {}},
    {"stp x29, x30, [sp, #-32]!", {0xa9be7bfdu}, {{29, 0x1ull}, {30, 0x2ull}}, 0x0u, {}, 1, {{31, 0x1efe0ull}}, 0x0u, 4, {{0x1efe0, 0x1}, {0x1efe8, 0x2}}, {}},
    {"ldp x29, x30, [sp], #32", {0xa8c27bfdu}, {}, 0x0u, {{0x1f000, 0x3}, {0x1f008, 0x4}}, 1, {{29, 0x3ull}, {30, 0x4ull}, {31, 0x1f020ull}}, 0x0u, 4, {}, {}},
    {"ldp w0, w1, [x2, #8]", {0x29410440u}, {{2, 0x18000ull}}, 0x0u, {{0x18008, 0x200000001}}, 1, {{0, 0x1ull}, {1, 0x2ull}}, 0x0u, 4, {}, {}},
    {"ldr x0, .+0x100", {0x58000800u}, {}, 0x0u, {{0x10100, 0x99}}, 1, {{0, 0x99ull}}, 0x0u, 4, {}, {}},
    {"ldr w0, [x1]", {0xb9400020u}, {{0, 0xffffffffffffffffull}, {1, 0x3f200034ull}}, 0x0u, {}, 1, {{0, 0x5a5a0034ull}}, 0x0u, 4, {}, {{0x3f200034, false, 0x5a5a0034}}},
    {"str w2, [x1, #4]", {0xb9000422u}, {{1, 0x3f200000ull}, {2, 0x1234ull}}, 0x0u, {}, 1, {}, 0x0u, 4, {}, {{0x3f200004, true, 0x1234}}},
    {"str wzr, [x1, x2]", {0xb822683fu}, {{1, 0x3f200000ull}, {2, 0x1cull}}, 0x0u, {}, 1, {}, 0x0u, 4, {}, {{0x3f20001c, true, 0x0}}},
    {"ldur w3, [x1, #-4]", {0xb85fc023u}, {{1, 0x3f200008ull}}, 0x0u, {}, 1, {{3, 0x5a5a0004ull}}, 0x0u, 4, {}, {{0x3f200004, false, 0x5a5a0004}}},
    {"svc #0", {0xd4000001u}, {}, 0x0u, {}, 0, {}, 0x0u, 0, {}, {}},
    {"mrs x0, tpidr_el0", {0xd53bd040u}, {}, 0x0u, {}, 0, {}, 0x0u, 0, {}, {}},
    {"ldxr w0, [x1]", {0x885f7c20u}, {{1, 0x18000ull}}, 0x0u, {}, 0, {}, 0x0u, 0, {}, {}},
    {"ldadd w0, w1, [x2]", {0xb8200041u}, {{2, 0x18000ull}}, 0x0u, {}, 0, {}, 0x0u, 0, {}, {}},
    {"paciasp", {0xd503233fu}, {}, 0x0u, {}, 0, {}, 0x0u, 0, {}, {}},
    {"isb", {0xd5033fdfu}, {}, 0x0u, {}, 0, {}, 0x0u, 0, {}, {}},
    {"fmov d0, x1", {0x9e670020u}, {}, 0x0u, {}, 0, {}, 0x0u, 0, {}, {}},
    {"ldr w0, [sp]", {0xb94003e0u}, {{31, 0x1eff8ull}}, 0x0u, {}, 0, {}, 0x0u, 0, {}, {}},
    {"ldrb w0, [x1]", {0x39400020u}, {{1, 0x3f200000ull}}, 0x0u, {}, 0, {}, 0x0u, 0, {}, {}},
    {"ldr x0, [x1]", {0xf9400020u}, {{1, 0x3f200000ull}}, 0x0u, {}, 0, {}, 0x0u, 0, {}, {}},
    {"ldr w0, [x1, #4]!", {0xb8404c20u}, {{1, 0x3f200000ull}}, 0x0u, {}, 0, {}, 0x0u, 0, {}, {}},
    {"ldp w0, w2, [x1]", {0x29400820u}, {{1, 0x3f200000ull}}, 0x0u, {}, 0, {}, 0x0u, 0, {}, {}},
    {"stp x0, x2, [x1, #-16]", {0xa93f0820u}, {{1, 0x3f200008ull}}, 0x0u, {}, 0, {}, 0x0u, 0, {}, {}},
    {"ldur w0, [x1, #2]", {0xb8402020u}, {{1, 0x3f200000ull}}, 0x0u, {}, 0, {}, 0x0u, 0, {}, {}},
    {"ldr w0, [x1], #4", {0xb8404420u}, {{1, 0x3f200000ull}}, 0x0u, {}, 0, {}, 0x0u, 0, {}, {}},
};

// Flag rows follow Arm's carry rule: for subtraction C means no borrow, so comparing equal values
// gives Z and C. The PC reads as the instruction's address plus 4, so add r3, pc with r3 = 0x10
// gives 0x10014. Register shifts use the low byte of the count: shifting by 0x21 gives 0, whereas
// the AArch64 row with the same count shifts by 1. A popped PC needs bit 0 set: 0x10081 continues
// at offset 128, while 0x10080 would leave Thumb state and is refused.
const InterpretCase kThumbCases[] = {
    {"movs r0, #5", {0x2005u}, {}, 0xb0000000u, {}, 1, {{0, 0x5ull}}, 0x30000000u, 2, {}, {}},
    {"adds r0, r1, #1", {0x1c48u}, {{1, 0xffffffffull}}, 0x0u, {}, 1, {{0, 0x0ull}}, 0x60000000u, 2, {}, {}},
    {"subs r2, r3, r4", {0x1b1au}, {{3, 0x1ull}, {4, 0x2ull}}, 0x0u, {}, 1, {{2, 0xffffffffull}}, 0x80000000u, 2, {}, {}},
    {"cmp r3, #0", {0x2b00u}, {{3, 0x0ull}}, 0x0u, {}, 1, {}, 0x60000000u, 2, {}, {}},
    {"cmp r3, r4", {0x42a3u}, {{3, 0x80000000ull}, {4, 0x1ull}}, 0x0u, {}, 1, {}, 0x30000000u, 2, {}, {}},
    {"lsls r2, r2, #13", {0x352u}, {{2, 0xc0000ull}}, 0x0u, {}, 1, {{2, 0x80000000ull}}, 0xa0000000u, 2, {}, {}},
    {"lsrs r0, r1, #32", {0x808u}, {{1, 0x80000000ull}}, 0x0u, {}, 1, {{0, 0x0ull}}, 0x60000000u, 2, {}, {}},
    {"asrs r0, r1, #4", {0x1108u}, {{1, 0x80000008ull}}, 0x0u, {}, 1, {{0, 0xf8000000ull}}, 0xa0000000u, 2, {}, {}},
    {"ands r0, r1", {0x4008u}, {{0, 0xf0ull}, {1, 0x3cull}}, 0x30000000u, {}, 1, {{0, 0x30ull}}, 0x30000000u, 2, {}, {}},
    {"eors r0, r1", {0x4048u}, {{0, 0xf0ull}, {1, 0xf0ull}}, 0x0u, {}, 1, {{0, 0x0ull}}, 0x40000000u, 2, {}, {}},
    {"orrs r0, r1", {0x4308u}, {{0, 0x80000000ull}, {1, 0x1ull}}, 0x0u, {}, 1, {{0, 0x80000001ull}}, 0x80000000u, 2, {}, {}},
    {"bics r0, r1", {0x4388u}, {{0, 0xffull}, {1, 0xfull}}, 0x0u, {}, 1, {{0, 0xf0ull}}, 0x0u, 2, {}, {}},
    {"mvns r0, r1", {0x43c8u}, {{1, 0x0ull}}, 0x0u, {}, 1, {{0, 0xffffffffull}}, 0x80000000u, 2, {}, {}},
    {"tst r3, r1", {0x420bu}, {{3, 0x80ull}, {1, 0x7full}}, 0x80000000u, {}, 1, {}, 0x40000000u, 2, {}, {}},
    {"muls r0, r1, r0", {0x4348u}, {{0, 0x3ull}, {1, 0x5ull}}, 0x20000000u, {}, 1, {{0, 0xfull}}, 0x20000000u, 2, {}, {}},
    {"negs r0, r1", {0x4248u}, {{1, 0x1ull}}, 0x0u, {}, 1, {{0, 0xffffffffull}}, 0x80000000u, 2, {}, {}},
    {"adcs r0, r1", {0x4148u}, {{0, 0x1ull}, {1, 0x1ull}}, 0x20000000u, {}, 1, {{0, 0x3ull}}, 0x0u, 2, {}, {}},
    {"sbcs r0, r1", {0x4188u}, {{0, 0x5ull}, {1, 0x2ull}}, 0x0u, {}, 1, {{0, 0x2ull}}, 0x20000000u, 2, {}, {}},
    {"lsls r0, r1", {0x4088u}, {{0, 0x1ull}, {1, 0x21ull}}, 0x0u, {}, 1, {{0, 0x0ull}}, 0x40000000u, 2, {}, {}},
    {"rors r0, r1", {0x41c8u}, {{0, 0x11ull}, {1, 0x4ull}}, 0x0u, {}, 1, {{0, 0x10000001ull}}, 0x0u, 2, {}, {}},
    {"add r3, pc", {0x447bu}, {{3, 0x10ull}}, 0x0u, {}, 1, {{3, 0x10014ull}}, 0x0u, 2, {}, {}},
    {"mov r2, r0", {0x4602u}, {{0, 0x42ull}}, 0x0u, {}, 1, {{2, 0x42ull}}, 0x0u, 2, {}, {}},
    {"mov r7, sp", {0x466fu}, {}, 0x0u, {}, 1, {{7, 0x1f000ull}}, 0x0u, 2, {}, {}},
    {"cmp r8, r9", {0x45c8u}, {{8, 0x2ull}, {9, 0x2ull}}, 0x0u, {}, 1, {}, 0x60000000u, 2, {}, {}},
    {"uxtb r5, r5", {0xb2edu}, {{5, 0x1234ull}}, 0x0u, {}, 1, {{5, 0x34ull}}, 0x0u, 2, {}, {}},
    {"sxth r0, r1", {0xb208u}, {{1, 0x8000ull}}, 0x0u, {}, 1, {{0, 0xffff8000ull}}, 0x0u, 2, {}, {}},
    {"add r0, sp, #8", {0xa802u}, {}, 0x0u, {}, 1, {{0, 0x1f008ull}}, 0x0u, 2, {}, {}},
    {"sub sp, #36", {0xb089u}, {}, 0x0u, {}, 1, {{13, 0x1efdcull}}, 0x0u, 2, {}, {}},
    {"adr r0, .+10", {0xf20fu, 0x6u}, {}, 0x0u, {}, 1, {{0, 0x1000aull}}, 0x0u, 4, {}, {}},
    {"cbz r3, .+12", {0xb123u}, {{3, 0x0ull}}, 0x0u, {}, 1, {}, 0x0u, 12, {}, {}},
    {"cbnz r3, .+12", {0xb923u}, {{3, 0x0ull}}, 0x0u, {}, 1, {}, 0x0u, 2, {}, {}},
    {"b.n .-4", {0xe7fcu}, {}, 0x0u, {}, 1, {}, 0x0u, -4, {}, {}},
    {"bne.n .+8", {0xd102u}, {}, 0x40000000u, {}, 1, {}, 0x40000000u, 2, {}, {}},
    {"bpl.n .+8", {0xd502u}, {}, 0x0u, {}, 1, {}, 0x0u, 8, {}, {}},
    {"bx lr", {0x4770u}, {{14, 0x10041ull}}, 0x0u, {}, 1, {}, 0x0u, 64, {}, {}},
    {"blx r3", {0x4798u}, {{3, 0x10081ull}}, 0x0u, {}, 1, {{14, 0x10003ull}}, 0x0u, 128, {}, {}},
    {"bl .+0x100", {0xf000u, 0xf87eu}, {}, 0x0u, {}, 1, {{14, 0x10005ull}}, 0x0u, 256, {}, {}},
    {"b.w .-0x400", {0xf7ffu, 0xbdfeu}, {}, 0x0u, {}, 1, {}, 0x0u, -1024, {}, {}},
    {"beq.w .+0x200", {0xf000u, 0x80feu}, {}, 0x40000000u, {}, 1, {}, 0x40000000u, 512, {}, {}},
    {"dmb ish", {0xf3bfu, 0x8f5bu}, {}, 0x0u, {}, 1, {}, 0x0u, 4, {}, {}},
    {"nop", {0xbf00u}, {}, 0x0u, {}, 1, {}, 0x0u, 2, {}, {}},
    {"and.w r3, r4, r6", {0xea04u, 0x306u}, {{4, 0xff00ull}, {6, 0xff0ull}}, 0x0u, {}, 1, {{3, 0xf00ull}}, 0x0u, 4, {}, {}},
    {"and.w r3, r0, #31", {0xf000u, 0x31fu}, {{0, 0x25ull}}, 0x0u, {}, 1, {{3, 0x5ull}}, 0x0u, 4, {}, {}},
    {"lsl.w r3, r0, r3", {0xfa00u, 0xf303u}, {{0, 0x1ull}, {3, 0x11ull}}, 0x0u, {}, 1, {{3, 0x20000ull}}, 0x0u, 4, {}, {}},
    {"add.w r2, r4, r1, lsl #2", {0xeb04u, 0x281u}, {{4, 0x1000ull}, {1, 0x3ull}}, 0x0u, {}, 1, {{2, 0x100cull}}, 0x0u, 4, {}, {}},
    {"orr.w r0, r1, #0x100", {0xf441u, 0x7080u}, {{1, 0x1ull}}, 0x0u, {}, 1, {{0, 0x101ull}}, 0x0u, 4, {}, {}},
    {"eors.w r0, r1, #0x80000000", {0xf091u, 0x4000u}, {{1, 0x80000000ull}}, 0x0u, {}, 1, {{0, 0x0ull}}, 0x60000000u, 4, {}, {}},
    {"cmp.w r8, #0", {0xf1b8u, 0xf00u}, {{8, 0x0ull}}, 0x0u, {}, 1, {}, 0x60000000u, 4, {}, {}},
    {"sub.w sp, sp, #0x100", {0xf5adu, 0x7d80u}, {}, 0x0u, {}, 1, {{13, 0x1ef00ull}}, 0x0u, 4, {}, {}},
    {"movw r0, #0x1234", {0xf241u, 0x2034u}, {}, 0x0u, {}, 1, {{0, 0x1234ull}}, 0x0u, 4, {}, {}},
    {"movt r0, #0xbeef", {0xf6cbu, 0x60efu}, {{0, 0x1234ull}}, 0x0u, {}, 1, {{0, 0xbeef1234ull}}, 0x0u, 4, {}, {}},
    {"ubfx r0, r1, #8, #4", {0xf3c1u, 0x2003u}, {{1, 0xabcdull}}, 0x0u, {}, 1, {{0, 0xbull}}, 0x0u, 4, {}, {}},
    {"bfi r0, r1, #4, #8", {0xf361u, 0x100bu}, {{0, 0xffffffffull}, {1, 0x12ull}}, 0x0u, {}, 1, {{0, 0xfffff12full}}, 0x0u, 4, {}, {}},
    {"uxtab r5, r3, r5", {0xfa53u, 0xf585u}, {{3, 0x100ull}, {5, 0x1ffull}}, 0x0u, {}, 1, {{5, 0x1ffull}}, 0x0u, 4, {}, {}},
    {"mul r0, r1, r2", {0xfb01u, 0xf002u}, {{1, 0x6ull}, {2, 0x7ull}}, 0x0u, {}, 1, {{0, 0x2aull}}, 0x0u, 4, {}, {}},
    {"umull r0, r1, r2, r3", {0xfba2u, 0x103u}, {{2, 0x80000000ull}, {3, 0x4ull}}, 0x0u, {}, 1, {{0, 0x0ull}, {1, 0x2ull}}, 0x0u, 4, {}, {}},
    {"ldr r3, [pc, #32]", {0x4b08u}, {}, 0x0u, {{0x10024, 0x21}}, 1, {{3, 0x21ull}}, 0x0u, 2, {}, {}},
    {"ldr.w ip, [pc, #36]", {0xf8dfu, 0xc024u}, {}, 0x0u, {{0x10028, 0x55}}, 1, {{12, 0x55ull}}, 0x0u, 4, {}, {}},
    {"ldrb r3, [r3, #1]", {0x785bu}, {{3, 0x18000ull}}, 0x0u, {{0x18000, 0x8000}}, 1, {{3, 0x80ull}}, 0x0u, 2, {}, {}},
    {"ldrsb r0, [r1, r2]", {0x5688u}, {{1, 0x18000ull}, {2, 0x1ull}}, 0x0u, {{0x18000, 0x8000}}, 1, {{0, 0xffffff80ull}}, 0x0u, 2, {}, {}},
    {"ldrh r0, [r1, #2]", {0x8848u}, {{1, 0x18000ull}}, 0x0u, {{0x18000, 0xbeef0000}}, 1, {{0, 0xbeefull}}, 0x0u, 2, {}, {}},
    {"ldr r0, [sp, #8]", {0x9802u}, {}, 0x0u, {{0x1f008, 0x66}}, 1, {{0, 0x66ull}}, 0x0u, 2, {}, {}},
    {"str r1, [sp, #4]", {0x9101u}, {{1, 0x77ull}}, 0x0u, {{0x1f000, 0x0}}, 1, {}, 0x0u, 2, {{0x1f000, 0x7700000000}}, {}},
    {"ldrb.w r3, [r3, #52]", {0xf893u, 0x3034u}, {{3, 0x18000ull}}, 0x0u, {{0x18030, 0x1100000000}}, 1, {{3, 0x11ull}}, 0x0u, 4, {}, {}},
    {"ldrb.w r3, [r5, #1]!", {0xf815u, 0x3f01u}, {{5, 0x18000ull}}, 0x0u, {{0x18000, 0x2200}}, 1, {{3, 0x22ull}, {5, 0x18001ull}}, 0x0u, 4, {}, {}},
    {"ldr r0, [r1], #4", {0xf851u, 0xb04u}, {{1, 0x18000ull}}, 0x0u, {{0x18000, 0x33}}, 1, {{0, 0x33ull}, {1, 0x18004ull}}, 0x0u, 4, {}, {}},
    {"push {r3, lr}", {0xb508u}, {{3, 0x3ull}, {14, 0xeull}}, 0x0u, {}, 1, {{13, 0x1eff8ull}}, 0x0u, 2, {{0x1eff8, 0xe00000003}}, {}},
    {"pop {r3, pc}", {0xbd08u}, {}, 0x0u, {{0x1f000, 0x1008100000003}}, 1, {{3, 0x3ull}, {13, 0x1f008ull}}, 0x0u, 128, {}, {}},
    {"stmdb sp!, {r4, r5, r6, r7, r8, r9, sl, fp, lr}", {0xe92du, 0x4ff0u}, {}, 0x0u, {}, 1, {{13, 0x1efdcull}}, 0x0u, 4, {{0x1efdc, 0x100500001004}, {0x1efe4, 0x100700001006}, {0x1efec, 0x100900001008}, {0x1eff4, 0x100b0000100a}, {0x1effc, 0x100e}}, {}},
    {"ldmia.w sp!, {r4, r5, r6, lr}", {0xe8bdu, 0x4070u}, {}, 0x0u, {{0x1f000, 0x500000004}, {0x1f008, 0xe00000006}}, 1, {{4, 0x4ull}, {5, 0x5ull}, {6, 0x6ull}, {14, 0xeull}, {13, 0x1f010ull}}, 0x0u, 4, {}, {}},
    {"ldrd r0, r1, [sp, #8]", {0xe9ddu, 0x102u}, {}, 0x0u, {{0x1f008, 0x200000001}}, 1, {{0, 0x1ull}, {1, 0x2ull}}, 0x0u, 4, {}, {}},
    {"strd r0, r1, [sp, #-8]!", {0xe96du, 0x102u}, {{0, 0x1ull}, {1, 0x2ull}}, 0x0u, {}, 1, {{13, 0x1eff8ull}}, 0x0u, 4, {{0x1eff8, 0x200000001}}, {}},
    {"ldr r0, [r0, #0]", {0x6800u}, {{0, 0x3f200034ull}}, 0x0u, {}, 1, {{0, 0x5a5a0034ull}}, 0x0u, 2, {}, {{0x3f200034, false, 0x5a5a0034}}},
    {"str r7, [r4, #4]", {0x6067u}, {{4, 0x3f200000ull}, {7, 0x5aull}}, 0x0u, {}, 1, {}, 0x0u, 2, {}, {{0x3f200004, true, 0x5a}}},
    {"str.w r3, [r4, r1, lsl #2]", {0xf844u, 0x3021u}, {{4, 0x3f200000ull}, {1, 0x7ull}, {3, 0x400000ull}}, 0x0u, {}, 1, {}, 0x0u, 4, {}, {{0x3f20001c, true, 0x400000}}},
    {"ldr.w r1, [r1, r3, lsl #2]", {0xf851u, 0x1023u}, {{1, 0x3f200000ull}, {3, 0xdull}}, 0x0u, {}, 1, {{1, 0x5a5a0034ull}}, 0x0u, 4, {}, {{0x3f200034, false, 0x5a5a0034}}},
    {"ldr r3, [r2, #-4]", {0xf852u, 0x3c04u}, {{2, 0x3f200008ull}}, 0x0u, {}, 1, {{3, 0x5a5a0004ull}}, 0x0u, 4, {}, {{0x3f200004, false, 0x5a5a0004}}},
    {"svc 0", {0xdf00u}, {}, 0x0u, {}, 0, {}, 0x0u, 0, {}, {}},
    {"ldrex r0, [r1]", {0xe851u, 0xf00u}, {{1, 0x18000ull}}, 0x0u, {}, 0, {}, 0x0u, 0, {}, {}},
    {"mrc p15, 0, r0, c13, c0, 3", {0xee1du, 0xf70u}, {}, 0x0u, {}, 0, {}, 0x0u, 0, {}, {}},
    {"blx .+0x100", {0xf000u, 0xe87eu}, {}, 0x0u, {}, 0, {}, 0x0u, 0, {}, {}},
    {"bx r0", {0x4700u}, {{0, 0x10040ull}}, 0x0u, {}, 0, {}, 0x0u, 0, {}, {}},
    {"pop {r3, pc}", {0xbd08u}, {}, 0x0u, {{0x1f000, 0x1008000000003}}, 0, {}, 0x0u, 0, {}, {}},
    {"ldrb r0, [r1]", {0x7808u}, {{1, 0x3f200000ull}}, 0x0u, {}, 0, {}, 0x0u, 0, {}, {}},
    {"ldr r0, [r1, #2]", {0xf8d1u, 0x2u}, {{1, 0x3f200000ull}}, 0x0u, {}, 0, {}, 0x0u, 0, {}, {}},
    {"str r0, [r1], #4", {0xf841u, 0xb04u}, {{1, 0x3f200000ull}}, 0x0u, {}, 0, {}, 0x0u, 0, {}, {}},
    {"ldr r0, [r1, #4]!", {0xf851u, 0xf04u}, {{1, 0x3f200000ull}}, 0x0u, {}, 0, {}, 0x0u, 0, {}, {}},
    {"ldm r1!, {r2, r3}", {0xc90cu}, {{1, 0x3f200000ull}}, 0x0u, {}, 0, {}, 0x0u, 0, {}, {}},
    {"ldrd r2, r3, [r1]", {0xe9d1u, 0x2300u}, {{1, 0x3f200000ull}}, 0x0u, {}, 0, {}, 0x0u, 0, {}, {}},
    {"push {r0, r1}", {0xb403u}, {{13, 0x3f200008ull}}, 0x0u, {}, 0, {}, 0x0u, 0, {}, {}},
    {"vldr d0, [r1]", {0xed91u, 0xb00u}, {{1, 0x18000ull}}, 0x0u, {}, 0, {}, 0x0u, 0, {}, {}},
    {"mov pc, r0", {0x4687u}, {{0, 0x10041ull}}, 0x0u, {}, 0, {}, 0x0u, 0, {}, {}},
};
// clang-format on

class InterpretA64 : public testing::TestWithParam<InterpretCase> {};

// Sets up memory and registers, derives the wanted state from the starting state plus the row's
// changes, runs one instruction and compares everything. Building the expectation from a copy is
// what makes unmentioned registers count as "must not change".
TEST_P(InterpretA64, Instruction)
{
    const InterpretCase& c = GetParam();
    FakeMemory f;
    for (const Word& w : c.memoryBefore)
        f.put(w.address, w.value, 8);
    // Only the first word is used, as a row here is a single instruction. It is written after the
    // row's memory, so a data word placed on top of the code would be overwritten.
    f.put(kCode, c.code[0], 4);
    f.put(kCode + 4, 0xD4000001u, 4); // svc #0: outside the subset
    sim::interpret::A64 s;
    // x0 to x30; the stack pointer is a separate member and gets its value below.
    for (int i = 0; i < 31; ++i)
        s.x[i] = initial(i);
    s.sp = kStack;
    // Applied after the defaults so that a row can override them, the stack pointer included. One
    // refused row uses this to set sp to 0x1EFF8, which is not a multiple of 16, and expects a
    // load through it to stop.
    for (const RegisterValue& r : c.before)
        (r.n == 31 ? s.sp : s.x[r.n]) = r.value;
    s.nzcv = c.flagsBefore;
    // Copied once the starting registers and flags are complete, and before the run changes them.
    // The PC is set separately on each side.
    sim::interpret::A64 want = s;
    for (const RegisterValue& r : c.after)
        (r.n == 31 ? want.sp : want.x[r.n]) = r.value;
    want.nzcv = c.flagsAfter;
    want.pc = kCode + (uint64_t)c.pc;
    s.pc = kCode;
    // Snapshot with code and data in place, taken before the run; expectedBytes builds on it.
    FakeMemory start = f;

    // The last argument bounds the number of instructions. Rows that must be refused still get a
    // bound of 1, so the returned 0 shows that the interpreter declined the instruction and not
    // that it had no allowance.
    EXPECT_EQ(sim::interpret::a64(s, f.memory(), c.run ? c.run : 1), c.run);
    // Full 64-bit comparison, so results of 32-bit operations must have cleared the upper half:
    // movn w0, #0 starts from 0x123456789 and must leave 0xFFFFFFFF.
    for (int i = 0; i < 31; ++i)
        EXPECT_EQ(s.x[i], want.x[i]) << "x" << i;
    EXPECT_EQ(s.sp, want.sp);
    EXPECT_EQ(s.pc, want.pc);
    EXPECT_EQ(s.nzcv, want.nzcv);
    // Compares the whole block, which catches a store that is too wide or misplaced. The strb row
    // stores 0x1AB and may change just one byte, to 0xAB.
    EXPECT_TRUE(f.bytes == expectedBytes(start, c)) << "memory";
    // For the refused device rows this must be empty. A pair load, for instance, must not perform
    // its first half and then stop, since a register read may have side effects that can't be
    // undone.
    EXPECT_EQ(f.accesses, c.device);
}

INSTANTIATE_TEST_SUITE_P(Encodings, InterpretA64, testing::ValuesIn(kA64Cases), caseName<InterpretCase>);

class InterpretThumb : public testing::TestWithParam<InterpretCase> {};

// The Thumb counterpart of the test above. It differs in that code comes in one or two halfwords,
// the stack pointer and PC are ordinary members of the register array, and flags share the CPSR
// with the state bits.
TEST_P(InterpretThumb, Instruction)
{
    const InterpretCase& c = GetParam();
    FakeMemory f;
    for (const Word& w : c.memoryBefore)
        f.put(w.address, w.value, 8);
    uint64_t at = kCode;
    // Places the halfwords one after the other, first one first, and leaves the address just
    // behind them for the stopping instruction.
    for (uint32_t hw : c.code) {
        f.put(at, hw, 2);
        at += 2;
    }
    f.put(at, 0xDF00u, 2); // svc 0: outside the subset
    sim::interpret::Thumb s;
    // r0 to r14; r15 is the PC and is set further down, after the expectation has been copied.
    for (int i = 0; i < 15; ++i)
        s.r[i] = (uint32_t)initial(i);
    // Replaces the pattern value before the row's own registers are applied, so a row can still
    // move the stack, as the push to the device page does.
    s.r[13] = (uint32_t)kStack;
    for (const RegisterValue& r : c.before)
        s.r[r.n] = (uint32_t)r.value;
    // 0x20 is the T bit, which marks Thumb state; without it the interpreter runs nothing. The
    // row's flags occupy the top four bits and don't collide with it.
    s.cpsr = 0x20 | c.flagsBefore;
    sim::interpret::Thumb want = s;
    for (const RegisterValue& r : c.after)
        want.r[r.n] = (uint32_t)r.value;
    want.cpsr = 0x20 | c.flagsAfter;
    // Overrides whatever the copy holds, so the expected PC comes from the row's offset alone.
    want.r[15] = (uint32_t)(kCode + (uint64_t)c.pc);
    s.r[15] = (uint32_t)kCode;
    FakeMemory start = f;

    EXPECT_EQ(sim::interpret::thumb(s, f.memory(), c.run ? c.run : 1), c.run);
    // Covers r15 as well, so this loop also checks where the run stopped.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(s.r[i], want.r[i]) << "r" << i;
    // The whole word is compared: an instruction outside an IT block must leave the IT bits and
    // the T bit alone, besides setting the right flags.
    EXPECT_EQ(s.cpsr, want.cpsr);
    EXPECT_TRUE(f.bytes == expectedBytes(start, c)) << "memory";
    // Shows the limits of device access: a 32-bit ldr or str with a plain or register offset gives
    // one entry, while byte, misaligned, write-back and multiple forms must give none.
    EXPECT_EQ(f.accesses, c.device);
}

INSTANTIATE_TEST_SUITE_P(Encodings, InterpretThumb, testing::ValuesIn(kThumbCases), caseName<InterpretCase>);

// A call to a function that reaches the registers, and back, as the
// library's accessors are: the whole run in one go, the stack as it was.
TEST(InterpretRun, CallAndReturnA64)
{
    FakeMemory f;
    // stp x29, x30, [sp, #-16]!; bl f; ldp x29, x30, [sp], #16; ret
    // f: dmb ish; str w1, [x0]; dmb ish; ldr w2, [x0, #4]; ret
    const uint32_t code[] = {0xa9bf7bfd, 0x94000003, 0xa8c17bfd, 0xd65f03c0, 0xd5033bbf,
                             0xb9000001, 0xd5033bbf, 0xb9400402, 0xd65f03c0};
    for (size_t i = 0; i < sizeof code / sizeof code[0]; ++i)
        f.put(kCode + 4 * i, code[i], 4);
    // The return address holds an instruction outside the subset, so the run ends there by itself,
    // well short of the bound of 100.
    f.put(kCode + 0x100, 0xD4000001u, 4);
    sim::interpret::A64 s;
    s.pc = kCode;
    s.sp = kStack;
    // The base of the callee's two accesses: the store goes to offset 0x10, the load to 0x14.
    s.x[0] = kDevice + 0x10;
    s.x[1] = 0xB0;
    // A recognisable frame pointer, to see that the stp and ldp pair brings it back.
    s.x[29] = 0x29;
    s.x[30] = kCode + 0x100;
    // Four instructions in the caller and five in the callee: stp, bl, dmb, str, dmb, ldr, ret,
    // ldp, ret.
    EXPECT_EQ(sim::interpret::a64(s, f.memory(), 100), 9u);
    // The store must come before the load, as in the code.
    std::vector<DeviceAccess> want = {{kDevice + 0x10, true, 0xB0}, {kDevice + 0x14, false, 0x5A5A0014}};
    EXPECT_EQ(f.accesses, want);
    EXPECT_EQ(s.x[2], 0x5A5A0014u);
    EXPECT_EQ(s.pc, kCode + 0x100);
    EXPECT_EQ(s.sp, kStack);
    EXPECT_EQ(s.x[29], 0x29u);
    // The bl put kCode + 8 into x30; only the ldp can have restored the caller's return address,
    // and the final ret depends on it.
    EXPECT_EQ(s.x[30], kCode + 0x100);
}

TEST(InterpretRun, CallAndReturnThumb)
{
    FakeMemory f;
    // push {r3, lr}; bl f; pop {r3, pc}; f: dmb ish; ldr r0, [r0, #0]; dmb ish; bx lr
    const uint16_t code[] = {0xb508, 0xf000, 0xf801, 0xbd08, 0xf3bf, 0x8f5b, 0x6800, 0xf3bf, 0x8f5b, 0x4770};
    // Ten halfwords for seven instructions, since bl and each dmb take two. The bl at offset 2
    // lands on offset 8, the first dmb.
    for (size_t i = 0; i < sizeof code / sizeof code[0]; ++i)
        f.put(kCode + 2 * i, code[i], 2);
    f.put(kCode + 0x100, 0xDF00u, 2);
    sim::interpret::Thumb s;
    s.r[0] = (uint32_t)kDevice + 0x34;
    s.r[3] = 3;
    s.r[13] = (uint32_t)kStack;
    // Bit 0 marks the return address as Thumb code. The push saves it in this form and the pop
    // into the PC needs it to stay in Thumb state.
    s.r[14] = (uint32_t)kCode + 0x101;
    s.r[15] = (uint32_t)kCode;
    // In order: push, bl, dmb, ldr, dmb, bx, pop. The svc at the return address then stops the
    // run.
    EXPECT_EQ(sim::interpret::thumb(s, f.memory(), 100), 7u);
    std::vector<DeviceAccess> want = {{kDevice + 0x34, false, 0x5A5A0034}};
    EXPECT_EQ(f.accesses, want);
    EXPECT_EQ(s.r[0], 0x5A5A0034u);
    EXPECT_EQ(s.r[3], 3u);
    EXPECT_EQ(s.r[13], kStack);
    // The bl at offset 2 is four bytes long, so the return address is offset 6 with bit 0 set. The
    // pop loads the saved value into the PC and not into lr, so the 7 remains.
    EXPECT_EQ(s.r[14], kCode + 7); // set by the bl
    // The popped value was kCode + 0x101; bit 0 selects the state and is not part of the address.
    EXPECT_EQ(s.r[15], kCode + 0x100);
}

// cmp r0, #0; ite ne; movne r0, r2; moveq r0, #1; nop: one of the two moves
// runs, neither sets the flags, and the IT state is gone after the block.
TEST(InterpretRun, ItBlockThumb)
{
    // One pass for each side of the ite: with 0 the comparison is equal and moveq runs, with 5
    // movne runs.
    for (uint32_t r0 : {0u, 5u}) {
        FakeMemory f;
        const uint16_t code[] = {0x2800, 0xbf14, 0x4610, 0x2001, 0xbf00, 0xdf00};
        for (size_t i = 0; i < sizeof code / sizeof code[0]; ++i)
            f.put(kCode + 2 * i, code[i], 2);
        // The CPSR is not set here, yet the result is expected to contain the T bit, so the test
        // relies on a new state starting in Thumb with flags and IT bits clear.
        sim::interpret::Thumb s;
        s.r[0] = r0;
        s.r[2] = 0x22;
        s.r[15] = (uint32_t)kCode;
        // cmp, ite, both moves and the nop. The move whose condition fails counts as an
        // instruction too, because it is stepped over.
        EXPECT_EQ(sim::interpret::thumb(s, f.memory(), 100), 5u);
        // 5 becomes 0x22 through r2; 0 becomes the immediate 1.
        EXPECT_EQ(s.r[0], r0 ? 0x22u : 1u);
        // Outside a block 0x2001 is movs and would clear Z, so Z surviving for r0 = 0 shows that
        // the block suppressed the flag update. The exact comparison also requires empty IT bits.
        EXPECT_EQ(s.cpsr, 0x20u | (r0 ? 0x20000000u : 0x60000000u)); // C (no borrow), Z when 0
        // Five halfwords on, at the svc that ends the run.
        EXPECT_EQ(s.r[15], kCode + 10);
    }
}

// it eq; svceq 0 with Z clear: the svc would not run, but it is outside the
// subset, so the run stops before it, in the IT block.
TEST(InterpretRun, StopsInsideAnItBlockThumb)
{
    FakeMemory f;
    f.put(kCode, 0xbf08, 2);
    f.put(kCode + 2, 0xdf00, 2);
    sim::interpret::Thumb s;
    s.r[15] = (uint32_t)kCode;
    // Just the it instruction is counted. The svc is rejected before its condition could let it be
    // skipped.
    EXPECT_EQ(sim::interpret::thumb(s, f.memory(), 100), 1u);
    EXPECT_EQ(s.r[15], kCode + 2);
    // The IT state has to survive the stop: whatever continues at the svc needs it to decide
    // whether the svc runs. 0x08 fits entirely into the CPSR's bits 15:10, hence the single shift
    // by 8.
    EXPECT_EQ(s.cpsr, 0x20u | (0x08u << 8)); // ITSTATE 0x08: eq, one instruction left
}

// The memory is all zeros, and a zero halfword is an ordinary Thumb instruction (movs r0, r0), so
// the test turns on the state bit and not on the code found there.
TEST(InterpretRun, ArmStateIsNotRun)
{
    FakeMemory f;
    sim::interpret::Thumb s;
    s.cpsr = 0; // ARM state
    s.r[15] = (uint32_t)kCode;
    EXPECT_EQ(sim::interpret::thumb(s, f.memory(), 100), 0u);
    EXPECT_EQ(s.r[15], kCode);
}

// A loop that never reaches a register (add, branch back) comes back after
// the bound, where it stands, with every instruction counted.
TEST(InterpretRun, ALoopThatNeverReachesARegisterComesBack)
{
    // An even number, so a loop of two instructions is interrupted exactly between rounds, with
    // the PC back at its start.
    const unsigned limit = 2048;
    {
        FakeMemory f;
        f.put(kCode, 0x91000400u, 4);     // 1: add x0, x0, #1
        f.put(kCode + 4, 0x17ffffffu, 4); // b 1b
        sim::interpret::A64 s;
        s.pc = kCode;
        EXPECT_EQ(sim::interpret::a64(s, f.memory(), limit), limit);
        // Half of the instructions are adds: 2048 steps give 1024. The register is not set
        // beforehand, so this also relies on a new state starting at zero.
        EXPECT_EQ(s.x[0], limit / 2);
        EXPECT_EQ(s.pc, kCode);
    }
    {
        // The same loop in Thumb. The branch offset counts from the instruction's address plus 4:
        // from offset 2, -6 leads back to 0.
        FakeMemory f;
        f.put(kCode, 0x3001u, 2);     // 1: adds r0, #1
        f.put(kCode + 2, 0xe7fdu, 2); // b.n 1b
        sim::interpret::Thumb s;
        s.r[15] = (uint32_t)kCode;
        EXPECT_EQ(sim::interpret::thumb(s, f.memory(), limit), limit);
        EXPECT_EQ(s.r[0], limit / 2);
        EXPECT_EQ(s.r[15], kCode);
    }
}

} // namespace
