// SPDX-License-Identifier: GPL-3.0-or-later
#include "interpret.h"

#include <atomic>

#include "decode.h"

namespace sim {
namespace interpret {

namespace {

// ---- Shared arithmetic -------------------------------------------------------------

// The flags word holds N Z C V in bits 31..28 on both architectures.
constexpr uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28;

// The upper three bits of cond pick a test and the lowest bit inverts it, so each pair of opposite
// conditions shares one case. For example, cond 11 (LT) takes case 5, where r is n == v, and the
// odd bit turns that into n != v.
bool conditionHolds(unsigned cond, uint32_t flags)
{
    // Both instruction sets pass their flags here as N Z C V in bits 31 to 28. The Thumb callers
    // hand over the whole CPSR, so only these four bits may be looked at.
    bool n = flags & kN, z = flags & kZ, c = flags & kC, v = flags & kV;
    bool r;
    switch (cond >> 1) {
    case 0:
        r = z;
        break;
    case 1:
        r = c;
        break;
    case 2:
        r = n;
        break;
    case 3:
        r = v;
        break;
    case 4:
        r = c && !z;
        break;
    case 5:
        r = n == v;
        break;
    case 6:
        r = n == v && !z;
        break;
    default:
        return true; // AL, and NV, which AArch64 also takes as always
    }
    // Not reached for 14 and 15: the default case returns before the inversion, as otherwise 15
    // would come out as "never".
    return (cond & 1) ? !r : r;
}

// x + y + carry in `bits` (32 or 64) bits, with the flags it sets.
uint64_t addWithCarry(uint64_t x, uint64_t y, unsigned carry, unsigned bits, uint32_t& flags)
{
    // Operands are cut to the width first, so callers may pass ~b with its upper half set.
    // Subtraction is a + ~b + 1, and C then means "no borrow": in 32 bits 5 - 7 is 5 + 0xFFFFFFF8
    // + 1 = 0xFFFFFFFE, with N set and C clear.
    uint64_t mask = bits == 64 ? ~0ull : 0xFFFFFFFFull;
    x &= mask;
    y &= mask;
    uint64_t r = (x + y + carry) & mask;
    uint64_t top = 1ull << (bits - 1);
    // In 64 bits the carry out cannot be read from a wider sum, so it is found by comparison: a
    // wrapped result is below x, or equal to x when y is all ones and a carry came in. 5 - 0 gives
    // r == x with carry 1, hence C set. In 32 bits, bit 32 and up of the sum shows it.
    bool c = bits == 64 ? (r < x || (carry && r == x)) : ((x + y + carry) >> 32) != 0;
    // Signed overflow: x and y agree in their top bit and the result does not.
    bool v = ((~(x ^ y) & (x ^ r)) & top) != 0;
    flags = (r & top ? kN : 0) | (r == 0 ? kZ : 0) | (c ? kC : 0) | (v ? kV : 0);
    return r;
}

// A shift by 64 is undefined in C++, so a full-width mask needs its own case.
uint64_t ones(unsigned n)
{
    return n >= 64 ? ~0ull : (1ull << n) - 1;
}

// For widths below 64, v must already be limited to `bits` bits, since higher bits would be
// shifted down into the result. The callers mask the value or build it narrow enough.
uint64_t ror(uint64_t v, unsigned amount, unsigned bits)
{
    amount %= bits;
    // Without this return a rotation by 0 would shift left by the full width, which is undefined
    // for 64 bits.
    if (!amount)
        return v;
    return ((v >> amount) | (v << (bits - amount))) & ones(bits);
}

// The high 64 bits of the unsigned 128-bit product (no 128-bit type on
// 32-bit ARM).
uint64_t mulHigh(uint64_t a, uint64_t b)
{
    // Schoolbook multiplication on 32-bit halves: the four partial products each fit in 64 bits.
    uint64_t aLo = (uint32_t)a, aHi = a >> 32, bLo = (uint32_t)b, bHi = b >> 32;
    uint64_t lh = aLo * bHi, hl = aHi * bLo;
    // Collects what lands in bits 32 to 63 of the product; three terms below 2^32 cannot overflow
    // 64 bits, and the upper half of mid is the carry into the result. With a and b both all ones,
    // mid is 0xFFFFFFFE + 1 + 1 = 0x100000000, so 1 is carried up.
    uint64_t mid = ((aLo * bLo) >> 32) + (uint32_t)lh + (uint32_t)hl;
    return aHi * bHi + (lh >> 32) + (hl >> 32) + (mid >> 32);
}

// Bits of v above the field are pushed out by the left shift, so callers need not clear them; the
// arithmetic right shift then copies the sign down. A 9-bit 0x1FF gives -1, and 0x0FF gives 255.
// `bits` must be at least 1.
int64_t signExtend(uint64_t v, unsigned bits)
{
    return bits >= 64 ? (int64_t)v : (int64_t)(v << (64 - bits)) >> (64 - bits);
}

// The barrier's domain and type options are not examined; one sequentially consistent fence is
// used for all of them.
void fence()
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// ---- AArch64 -----------------------------------------------------------------------

struct A64Run {
    // A reference to the caller's registers: what an instruction writes is visible there at once,
    // so a handler must make its checks before it changes anything, or "nothing done" on refusal
    // would not hold.
    A64& s;
    const Memory& m;

    // Register n as an operand: 31 is the zero register, or sp where the
    // encoding says so.
    uint64_t get(unsigned n, bool sp = false) const { return n == 31 ? (sp ? s.sp : 0) : s.x[n]; }
    void set(unsigned n, uint64_t v, bool is64, bool sp = false)
    {
        // Writing a W register clears the upper half of the X register; results computed in 64
        // bits, such as ~imm for MOVN, also rely on this cut.
        if (!is64)
            v &= 0xFFFFFFFFull;
        // A write to register 31 is dropped unless the form addresses sp. That is how CMP, CMN and
        // TST work: they are SUBS, ADDS and ANDS with destination 31, kept for their flags alone.
        if (n == 31) {
            if (sp)
                s.sp = v;
        } else {
            s.x[n] = v;
        }
    }

    // Types 0 to 3 are LSL, LSR, ASR and ROR. The amount must be below `bits`, which the callers
    // make sure of by refusing or reducing larger ones.
    uint64_t shifted(uint64_t v, unsigned type, unsigned amount, unsigned bits) const
    {
        // Drops the upper half of an X register for the W forms, so that LSR and ROR do not bring
        // its bits down into the result.
        v &= ones(bits);
        switch (type) {
        case 0:
            return (v << amount) & ones(bits);
        case 1:
            return v >> amount;
        case 2:
            // The sign has to be taken from the top bit of the operand's own width: a 32-bit
            // 0x80000000 shifted by 4 gives 0xF8000000, not 0x08000000.
            return (uint64_t)(signExtend(v, bits) >> amount) & ones(bits);
        default:
            return ror(v, amount, bits);
        }
    }

    // The low two bits of option choose a byte, halfword, word or doubleword and bit 2 chooses
    // sign extension; the shift comes afterwards. Option 6 (SXTW) with v = 0xFFFFFFFF and shift 2
    // gives -4, a negative index scaled to words.
    static uint64_t extended(uint64_t v, unsigned option, unsigned shift)
    {
        unsigned size = 8u << (option & 3);
        uint64_t e = option & 4 ? (uint64_t)signExtend(v & ones(size), size) : v & ones(size);
        return e << shift;
    }

    // The logical immediate's value, or false for a reserved encoding.
    static bool bitMask(unsigned n, unsigned imms, unsigned immr, unsigned bits, uint64_t& out)
    {
        // The highest set bit of N:NOT(imms) gives the base-2 logarithm of the repeating element's
        // size. N = 0 with imms = 0b111100 leaves 0b000011, so len is 1 and the element has 2
        // bits.
        unsigned combined = (n << 6) | (~imms & 0x3F);
        int len = -1;
        for (int i = 6; i >= 0; --i)
            if (combined & (1u << i)) {
                len = i;
                break;
            }
        // Refuses one-bit elements, and a 64-bit element in a 32-bit instruction (N set with a W
        // register).
        if (len < 1 || (1u << len) > bits)
            return false;
        unsigned levels = (1u << len) - 1;
        // A run of ones as long as the element would make the value all ones, which this encoding
        // reserves.
        if ((imms & levels) == levels)
            return false;
        unsigned esize = 1u << len, S = imms & levels, R = immr & levels;
        // The element is S + 1 ones rotated right by R. For N = 1, imms = 7 and immr = 8, that is
        // 0xFF rotated right by 8 in 64 bits: 0xFF00000000000000.
        uint64_t elem = ror(ones(S + 1), R, esize);
        uint64_t v = 0;
        // Repeats the element across the register: the 2-bit element 01 becomes 0x5555... .
        for (unsigned i = 0; i < bits; i += esize)
            v |= elem << i;
        out = v & ones(bits);
        return true;
    }

    // A load or store of `size` bytes; `device` is whether the form is one
    // the decoder takes for a register access.
    bool load(uint64_t address, unsigned size, bool device, uint64_t& v)
    {
        // Ordinary memory is tried first and takes every size; only an address that is not plain
        // can go on to the device.
        if (m.plain(m.context, address, size)) {
            v = m.read(m.context, address, size);
            return true;
        }
        // The device handles aligned 32-bit words only. Returning false here makes step() refuse
        // the instruction with its registers untouched.
        if (!device || (address & 3))
            return false;
        uint32_t w = 0;
        if (!m.device(m.context, address, false, w))
            return false;
        // A register's value is zero-extended, as a 32-bit LDR requires.
        v = w;
        return true;
    }
    bool store(uint64_t address, unsigned size, bool device, uint64_t v)
    {
        if (m.plain(m.context, address, size)) {
            m.write(m.context, address, size, v);
            return true;
        }
        if (!device || (address & 3))
            return false;
        // The device callback takes its word by reference for both directions, so the value needs
        // a 32-bit variable of its own.
        uint32_t w = (uint32_t)v;
        return m.device(m.context, address, true, w);
    }

    bool loadStore(uint32_t insn);
    bool pair(uint32_t insn);
    bool step();
};

// Single-register loads and stores of the general registers.
bool A64Run::loadStore(uint32_t insn)
{
    unsigned rt = insn & 31, rn = (insn >> 5) & 31;
    unsigned size = insn >> 30, opc = (insn >> 22) & 3;
    // In the literal form the size field means something else: 0 is a 32-bit load, 1 a 64-bit
    // load, 2 LDRSW.
    if ((insn & 0x3B000000u) == 0x18000000u) { // literal
        if (insn & (1u << 26) || size == 3)
            return false; // SIMD and floating point, PRFM
        // The offset counts words from the instruction's own address, not from the next one;
        // 0x7FFFF is -1 and so reads 4 bytes before it.
        uint64_t address = s.pc + (uint64_t)(signExtend((insn >> 5) & 0x7FFFF, 19) * 4);
        unsigned bytes = size == 1 ? 8 : 4;
        // A literal must lie in ordinary memory, as the decoder has no PC-relative form for
        // register accesses.
        if (!m.plain(m.context, address, bytes))
            return false;
        uint64_t v = m.read(m.context, address, bytes);
        if (size == 2)
            v = (uint64_t)signExtend(v, 32);
        set(rt, v, size != 0);
        return true;
    }
    if (insn & (1u << 26))
        return false; // SIMD and floating point
    // Register 31 as a base is sp, whereas as rt it is the zero register.
    uint64_t base = get(rn, true), address;
    int64_t imm9 = 0;
    bool writeback = false, device = false;
    if ((insn & 0x3B000000u) == 0x39000000u) { // unsigned offset
        // The immediate counts units of the access size: 3 in a 32-bit LDR is byte offset 12.
        address = base + (uint64_t)((insn >> 10) & 0xFFF) * (1u << size);
        device = true;
    } else if ((insn & 0x3B200000u) == 0x38000000u) { // 9-bit offset: unscaled, post- or pre-indexed
        imm9 = signExtend((insn >> 12) & 0x1FF, 9);
        switch ((insn >> 10) & 3) {
        case 0:
            address = base + (uint64_t)imm9;
            device = true;
            break;
        // Post-indexed: the access uses the old base and the offset is applied only in the
        // write-back below. The device flag stays false for both write-back forms.
        case 1:
            address = base;
            writeback = true;
            break;
        case 3:
            address = base + (uint64_t)imm9;
            writeback = true;
            break;
        default:
            return false; // unprivileged
        }
    } else if ((insn & 0x3B200C00u) == 0x38200800u) { // register offset
        unsigned rm = (insn >> 16) & 31, option = (insn >> 13) & 7;
        // An index narrower than a word is not a valid encoding; options 2, 3, 6 and 7 remain.
        if (!(option & 2))
            return false;
        // Bit 12 scales the index by the access size, or leaves it in bytes.
        address = base + extended(get(rm), option, (insn & 0x1000) ? size : 0);
        device = true;
    } else {
        return false;
    }
    if (rn == 31 && (base & 15))
        return false; // the stack pointer's alignment check
    // The architecture leaves the result open when the written-back base is also the transferred
    // register. With rn 31 there is no clash: the base is sp and rt 31 is the zero register.
    if (writeback && rn != 31 && rn == rt)
        return false;
    // Only the decoder's 32-bit LDR and STR may reach a register.
    if (size != 2 || opc > 1)
        device = false;
    // The access comes before the write-back, so a refused store leaves the base register as it
    // was.
    if (opc == 0) {
        if (!store(address, 1u << size, device, get(rt)))
            return false;
    } else {
        if ((size == 3 && opc >= 2) || (size == 2 && opc == 3))
            return false; // PRFM, or unallocated
        uint64_t v;
        if (!load(address, 1u << size, device, v))
            return false;
        // opc 2 extends the sign to 64 bits, opc 3 to 32 with the upper half cleared. A plain load
        // (opc 1) is stored unchanged, so m.read must return it zero-extended.
        if (opc >= 2)
            set(rt, (uint64_t)signExtend(v, 8u << size), opc == 2);
        else
            set(rt, v, true);
    }
    // Uses the base captured before the access; the same sum serves pre- and post-indexed forms.
    if (writeback)
        set(rn, base + (uint64_t)imm9, true, true);
    return true;
}

// LDP, STP, LDPSW: ordinary memory only (no register access is a pair).
bool A64Run::pair(uint32_t insn)
{
    // `type` is 0 for the no-allocate hint, which is handled as a plain offset, 1 for
    // post-indexed, 2 for a signed offset and 3 for pre-indexed.
    unsigned opc = insn >> 30, type = (insn >> 23) & 7, rt = insn & 31, rn = (insn >> 5) & 31,
             rt2 = (insn >> 10) & 31;
    bool isLoad = insn & (1u << 22);
    if (opc == 3 || (opc == 1 && !isLoad) || type == 4 || type > 3)
        return false;
    // Only opc 2 transfers 64-bit registers; LDPSW (opc 1) reads two words and widens them.
    unsigned scale = opc == 2 ? 3 : 2, bytes = 1u << scale;
    // For the usual prologue "stp x29, x30, [sp, #-16]!" the 7-bit field is 0x7E, or -2, and times
    // 8 bytes gives -16.
    int64_t offset = signExtend((insn >> 15) & 0x7F, 7) * (int64_t)bytes;
    bool writeback = type == 1 || type == 3, post = type == 1;
    // Loading both words into one register has no defined result, so it is refused.
    if (isLoad && rt == rt2)
        return false;
    if (writeback && rn != 31 && (rn == rt || rn == rt2))
        return false;
    uint64_t base = get(rn, true);
    if (rn == 31 && (base & 15))
        return false;
    uint64_t address = post ? base : base + (uint64_t)offset;
    // Both elements are checked in one go, before either is touched, so that a pair cannot stop
    // half done.
    if (!m.plain(m.context, address, 2 * bytes))
        return false;
    if (isLoad) {
        uint64_t a = m.read(m.context, address, bytes), b = m.read(m.context, address + bytes, bytes);
        if (opc == 1) {
            a = (uint64_t)signExtend(a, 32);
            b = (uint64_t)signExtend(b, 32);
        }
        set(rt, a, true);
        set(rt2, b, true);
    } else {
        m.write(m.context, address, bytes, get(rt));
        m.write(m.context, address + bytes, bytes, get(rt2));
    }
    if (writeback)
        set(rn, base + (uint64_t)offset, true, true);
    return true;
}

// One instruction; false (nothing done) when it is outside the subset.
bool A64Run::step()
{
    // The instruction's own address must be aligned and plain before the fetch, since a wild jump
    // would otherwise be read as code.
    if (s.pc & 3 || !m.plain(m.context, s.pc, 4))
        return false;
    uint32_t insn = (uint32_t)m.read(m.context, s.pc, 4);
    // The default successor; branches replace it, and s.pc itself changes only at the very end, so
    // a refused instruction leaves pc pointing at it.
    uint64_t next = s.pc + 4;
    bool is64 = insn >> 31;
    unsigned bits = is64 ? 64 : 32;
    unsigned rd = insn & 31, rn = (insn >> 5) & 31, rm = (insn >> 16) & 31;
    uint32_t flags = (uint32_t)s.nzcv;

    if (insn == 0xD503201Fu) {                        // NOP
    } else if ((insn & 0xFFFFF0DFu) == 0xD503309Fu) { // DSB, DMB
        fence();
    } else if ((insn & 0x7C000000u) == 0x14000000u) { // B, BL
        // Bit 31 separates BL from B; the return address is the following instruction.
        if (insn >> 31)
            s.x[30] = next;
        // A signed count of words: 0x3FFFFFF is -1 and goes back 4 bytes.
        next = s.pc + (uint64_t)(signExtend(insn & 0x3FFFFFF, 26) * 4);
    } else if ((insn & 0xFF000010u) == 0x54000000u) { // B.cond
        if (conditionHolds(insn & 15, flags))
            next = s.pc + (uint64_t)(signExtend((insn >> 5) & 0x7FFFF, 19) * 4);
    } else if ((insn & 0x7E000000u) == 0x34000000u) { // CBZ, CBNZ
        uint64_t v = get(rd) & ones(bits);
        // Bit 24 is set for CBNZ, so the comparison covers both: CBZ branches when v is 0, CBNZ
        // when it is not.
        if ((v == 0) != (bool)(insn & (1u << 24)))
            next = s.pc + (uint64_t)(signExtend((insn >> 5) & 0x7FFFF, 19) * 4);
    } else if ((insn & 0x7E000000u) == 0x36000000u) { // TBZ, TBNZ
        // The bit number is split: its top bit sits in bit 31 and the other five in bits 23 to 19.
        // Bit 33 is encoded as 1 and 00001.
        unsigned bit = ((insn >> 31) << 5) | ((insn >> 19) & 31);
        bool set1 = (get(rd) >> bit) & 1;
        if (set1 == (bool)(insn & (1u << 24)))
            next = s.pc + (uint64_t)(signExtend((insn >> 5) & 0x3FFF, 14) * 4);
    } else if ((insn & 0xFF9FFC1Fu) == 0xD61F0000u) { // BR, BLR, RET
        unsigned opc = (insn >> 21) & 3;
        if (opc == 3)
            return false;
        // Read the target before the link register is written: "blr x30" would otherwise jump to
        // its own return address.
        uint64_t target = get(rn);
        if (opc == 1)
            s.x[30] = next;
        next = target;
    } else if ((insn & 0x1F000000u) == 0x10000000u) { // ADR, ADRP
        // The two low bits of the offset are stored apart, in bits 30 and 29.
        int64_t imm = signExtend(((insn >> 5) & 0x7FFFF) << 2 | ((insn >> 29) & 3), 21);
        // ADRP counts 4 KiB pages from the page of the pc; ADR counts bytes from the pc itself.
        uint64_t v = insn >> 31 ? (s.pc & ~0xFFFull) + (uint64_t)(imm << 12) : s.pc + (uint64_t)imm;
        set(rd, v, true);
    } else if ((insn & 0x1F800000u) == 0x11000000u) { // ADD, SUB (immediate)
        uint64_t imm = (insn >> 10) & 0xFFF;
        if (insn & (1u << 22))
            imm <<= 12;
        // Setting flags also changes what register 31 means as the destination: sp for ADD and
        // SUB, the zero register for ADDS and SUBS (hence CMN and CMP).
        bool sub = insn & (1u << 30), setFlags = insn & (1u << 29);
        uint64_t a = get(rn, true);
        uint32_t f;
        uint64_t r = sub ? addWithCarry(a, ~imm, 1, bits, f) : addWithCarry(a, imm, 0, bits, f);
        if (setFlags)
            s.nzcv = f;
        set(rd, r, is64, !setFlags);
    } else if ((insn & 0x1F800000u) == 0x12000000u) { // AND, ORR, EOR, ANDS (immediate)
        uint64_t imm;
        if (!bitMask((insn >> 22) & 1, (insn >> 10) & 63, (insn >> 16) & 63, bits, imm))
            return false;
        uint64_t a = get(rn) & ones(bits), r;
        unsigned opc = (insn >> 29) & 3;
        r = opc == 0 || opc == 3 ? a & imm : opc == 1 ? a | imm : a ^ imm;
        // ANDS clears C and V and treats destination 31 as the zero register (TST); the other
        // three may write sp.
        if (opc == 3) {
            s.nzcv = ((r >> (bits - 1)) & 1 ? kN : 0) | (r == 0 ? kZ : 0);
            set(rd, r, is64);
        } else {
            set(rd, r, is64, true);
        }
    } else if ((insn & 0x1F800000u) == 0x12800000u) { // MOVN, MOVZ, MOVK
        unsigned opc = (insn >> 29) & 3, hw = (insn >> 21) & 3;
        // opc 1 is unallocated, and a 32-bit register has only halfwords 0 and 1.
        if (opc == 1 || (!is64 && hw > 1))
            return false;
        uint64_t imm = (uint64_t)((insn >> 5) & 0xFFFF) << (16 * hw);
        // MOVK replaces one halfword and keeps the rest: with hw 1 and 0x1234, a register holding
        // 0xAAAABBBB becomes 0x1234BBBB.
        uint64_t r = opc == 0 ? ~imm : opc == 2 ? imm : (get(rd) & ~(0xFFFFull << (16 * hw))) | imm;
        set(rd, r, is64);
    } else if ((insn & 0x1F800000u) == 0x13000000u) { // SBFM, BFM, UBFM
        unsigned opc = (insn >> 29) & 3, n = (insn >> 22) & 1, immr = (insn >> 16) & 63,
                 imms = (insn >> 10) & 63;
        // N must repeat the width bit, and the 32-bit forms may not name bit positions above 31.
        if (opc == 3 || n != (unsigned)is64 || (!is64 && (immr > 31 || imms > 31)))
            return false;
        uint64_t src = get(rn) & ones(bits), dst = get(rd) & ones(bits), r;
        // A field is taken from bit immr down to bit 0; LSR, ASR, the bit-field extracts and the
        // extensions all encode this way. A 32-bit LSR #4 has immr 4 and imms 31, so w is 28.
        if (imms >= immr) {
            unsigned w = imms - immr + 1;
            uint64_t field = (src >> immr) & ones(w);
            if (opc == 0)
                r = (uint64_t)signExtend(field, w) & ones(bits);
            else if (opc == 1)
                r = (dst & ~ones(w)) | field;
            else
                r = field;
        } else {
            // Here the low field moves up, as in LSL and the bit-field inserts. A 32-bit LSL #4
            // has immr 28 and imms 27, giving w = 28 and pos = 4. As immr is above imms, pos stays
            // below the width and the field fits.
            unsigned w = imms + 1, pos = bits - immr;
            uint64_t field = src & ones(w);
            if (opc == 0)
                r = ((uint64_t)signExtend(field, w) << pos) & ones(bits);
            else if (opc == 1)
                r = (dst & ~(ones(w) << pos)) | (field << pos);
            else
                r = field << pos;
        }
        set(rd, r, is64);
    } else if ((insn & 0x1F000000u) == 0x0A000000u) { // logical (shifted register)
        unsigned shift = (insn >> 22) & 3, amount = (insn >> 10) & 63, opc = (insn >> 29) & 3;
        if (!is64 && amount > 31)
            return false;
        uint64_t b = shifted(get(rm), shift, amount, bits);
        // The inverted second operand turns AND, ORR, EOR and ANDS into BIC, ORN, EON and BICS.
        if (insn & (1u << 21))
            b = ~b & ones(bits);
        uint64_t a = get(rn) & ones(bits);
        uint64_t r = opc == 0 || opc == 3 ? a & b : opc == 1 ? a | b : a ^ b;
        if (opc == 3)
            s.nzcv = ((r >> (bits - 1)) & 1 ? kN : 0) | (r == 0 ? kZ : 0);
        set(rd, r, is64);
    } else if ((insn & 0x1F200000u) == 0x0B000000u) { // ADD, SUB (shifted register)
        unsigned shift = (insn >> 22) & 3, amount = (insn >> 10) & 63;
        // ROR is not available for additions, and a 32-bit form cannot shift by more than 31.
        if (shift == 3 || (!is64 && amount > 31))
            return false;
        uint64_t b = shifted(get(rm), shift, amount, bits);
        bool sub = insn & (1u << 30);
        uint32_t f;
        // Both operands read register 31 as zero here, unlike the immediate and extended forms;
        // NEG is a subtraction from it.
        uint64_t r = sub ? addWithCarry(get(rn), ~b, 1, bits, f) : addWithCarry(get(rn), b, 0, bits, f);
        if (insn & (1u << 29))
            s.nzcv = f;
        set(rd, r, is64);
    } else if ((insn & 0x1FE00000u) == 0x0B200000u) { // ADD, SUB (extended register)
        unsigned option = (insn >> 13) & 7, amount = (insn >> 10) & 7;
        if (amount > 4)
            return false;
        uint64_t b = extended(get(rm), option, amount) & ones(bits);
        bool sub = insn & (1u << 30), setFlags = insn & (1u << 29);
        uint32_t f;
        // The first operand may be sp in this form, while the extended one reads register 31 as
        // zero.
        uint64_t a = get(rn, true);
        uint64_t r = sub ? addWithCarry(a, ~b, 1, bits, f) : addWithCarry(a, b, 0, bits, f);
        if (setFlags)
            s.nzcv = f;
        set(rd, r, is64, !setFlags);
    } else if ((insn & 0x1FE00000u) == 0x1A400000u) { // CCMN, CCMP (register, immediate)
        if (insn & (1u << 10) || insn & (1u << 4) || !(insn & (1u << 29)))
            return false;
        // Bit 11 says that the rm field is itself a 5-bit unsigned value.
        uint64_t b = insn & (1u << 11) ? rm : get(rm);
        bool sub = insn & (1u << 30);
        // Chained comparisons depend on this: if the earlier condition held, the new comparison
        // sets the flags, otherwise they take the four bits given in the instruction. The sum
        // itself is dropped.
        if (conditionHolds((insn >> 12) & 15, flags)) {
            uint32_t f;
            if (sub)
                addWithCarry(get(rn), ~b, 1, bits, f);
            else
                addWithCarry(get(rn), b, 0, bits, f);
            s.nzcv = f;
        } else {
            s.nzcv = (insn & 15) << 28;
        }
    } else if ((insn & 0x1FE00000u) == 0x1A800000u) { // CSEL, CSINC, CSINV, CSNEG
        unsigned op2 = (insn >> 10) & 3;
        if (insn & (1u << 29) || op2 > 1)
            return false;
        uint64_t r;
        // Only the second operand is altered, and only when the condition fails. CSET is CSINC on
        // two zero registers with the condition inverted, so the failing branch yields 0 + 1 = 1.
        if (conditionHolds((insn >> 12) & 15, flags)) {
            r = get(rn);
        } else {
            r = get(rm);
            bool inv = insn & (1u << 30);
            if (inv && op2 == 0)
                r = ~r;
            else if (inv)
                r = ~r + 1;
            else if (op2 == 1)
                r = r + 1;
        }
        set(rd, r, is64);
    } else if ((insn & 0x7FE0F000u) == 0x1AC02000u) { // LSLV, LSRV, ASRV, RORV
        // Register shifts take the amount modulo the width, so 33 shifts a W register by 1. This
        // also keeps the amount in the range shifted() needs.
        unsigned amount = (unsigned)(get(rm) % bits);
        set(rd, shifted(get(rn), (insn >> 10) & 3, amount, bits), is64);
    } else if ((insn & 0x7F000000u) ==
               0x1B000000u) { // multiplies: MADD, MSUB and their long forms, UMULH, SMULH
        unsigned op31 = (insn >> 21) & 7, ra = (insn >> 10) & 31;
        bool sub = insn & (1u << 15);
        uint64_t a = get(rn), b = get(rm), r;
        // The long and high-half forms exist only with 64-bit destinations.
        if (op31 != 0 && !is64)
            return false;
        switch (op31) {
        case 0: // MADD, MSUB
            r = sub ? get(ra) - a * b : get(ra) + a * b;
            break;
        case 1:   // SMADDL, SMSUBL
        case 5: { // UMADDL, UMSUBL
            // Operands are narrowed to 32 bits first, signed or unsigned, and the full 64-bit
            // product is kept.
            uint64_t p = op31 == 1 ? (uint64_t)((int64_t)(int32_t)a * (int64_t)(int32_t)b)
                                   : (uint64_t)(uint32_t)a * (uint32_t)b;
            r = sub ? get(ra) - p : get(ra) + p;
            break;
        }
        case 2: // SMULH
        case 6: // UMULH
            if (sub || ra != 31)
                return false;
            r = mulHigh(a, b);
            // Read as unsigned, a negative a is too large by 2^64, which adds b to the high half;
            // the same holds for b. For -1 times 2, mulHigh gives 1, and taking off 2 leaves -1,
            // the high half of -2.
            if (op31 == 2) // the signed product's high half
                r -= ((int64_t)a < 0 ? b : 0) + ((int64_t)b < 0 ? a : 0);
            break;
        default:
            return false;
        }
        set(rd, r, is64);
    } else if ((insn & 0x3A000000u) == 0x28000000u) {
        if (insn & (1u << 26))
            return false;
        if (!pair(insn))
            return false;
    } else if ((insn & 0x0A000000u) == 0x08000000u) { // loads and stores
        // These forms need atomicity or ordering that separate reads and writes through Memory
        // would not give.
        if ((insn & 0x3F000000u) == 0x08000000u)
            return false; // exclusive, acquire, release
        if (!loadStore(insn))
            return false;
    } else {
        return false;
    }
    // Reached only when the instruction was carried out in full.
    s.pc = next;
    return true;
}

// ---- Thumb-2 -----------------------------------------------------------------------

uint32_t ror32(uint32_t v, unsigned n)
{
    // A rotation by 0 is returned as it is, because the left shift would otherwise be by 32, which
    // is undefined.
    n &= 31;
    return n ? (v >> n) | (v << (32 - n)) : v;
}

// Shift_C of the architecture: type 0 LSL, 1 LSR, 2 ASR, 3 ROR, 4 RRX.
uint32_t shiftC(uint32_t v, unsigned type, unsigned n, bool& carry)
{
    // `carry` is both input and output: RRX moves the old carry into bit 31 and hands back the bit
    // that fell out.
    if (type == 4) {
        uint32_t r = (carry ? 0x80000000u : 0) | v >> 1;
        carry = v & 1;
        return r;
    }
    // A shift by zero leaves the carry alone, so MOVS encoded as LSL #0 keeps C.
    if (n == 0)
        return v;
    switch (type) {
    case 0:
        // Widening to 64 bits puts the last bit shifted out at bit 32. For 0x80000001 and n = 1
        // the result is 2 with carry 1; for n = 32 the carry is bit 0, and beyond that it is 0.
        carry = n <= 32 && ((uint64_t)v << n) >> 32 & 1;
        return n >= 32 ? 0 : v << n;
    case 1:
        // The last bit to leave on the right is bit n - 1; the range test comes first so that a
        // larger count is never used in a C++ shift.
        carry = n <= 32 && (v >> (n - 1)) & 1;
        return n >= 32 ? 0 : v >> n;
    case 2:
        if (n >= 32) {
            carry = v >> 31;
            return carry ? 0xFFFFFFFFu : 0;
        }
        carry = (v >> (n - 1)) & 1;
        return (uint32_t)((int32_t)v >> n);
    default: {
        // A nonzero multiple of 32 leaves the value unchanged but still sets the carry from bit
        // 31.
        uint32_t r = ror32(v, n);
        carry = r >> 31;
        return r;
    }
    }
}

// DecodeImmShift: the immediate shifts' amounts (LSR and ASR #32 as 0, ROR #0 as RRX).
void immShift(unsigned type, unsigned imm5, unsigned& t, unsigned& n)
{
    // An amount of 0 has another meaning for three of the types, since LSL #0 already stands for
    // no shift.
    t = type;
    n = imm5;
    if ((type == 1 || type == 2) && imm5 == 0)
        n = 32;
    else if (type == 3 && imm5 == 0) {
        t = 4;
        n = 1;
    }
}

// step() fills in pc, length and next, and the handlers work on s. They redirect execution through
// `next` and never write r15; step() stores it once the instruction has succeeded.
struct ThumbRun {
    Thumb& s;
    const Memory& m;
    // A conditional instruction whose condition failed: looked at (it must
    // be in the subset) on a copy of the state, with no memory access made.
    bool dry = false;
    uint32_t pc = 0;     // the instruction's address
    uint32_t length = 2; // its length
    uint32_t next = 0;   // where execution goes on

    // ITSTATE is split in the CPSR, with its low two bits in bits 26 and 25 and the upper six in
    // bits 15 to 10. A nonzero low nibble means that an IT block is active.
    bool inIt() const { return (((s.cpsr >> 25) & 3) | ((s.cpsr >> 8) & 0xFC)) & 0xF; }
    // Read as an operand, the pc is the instruction's address plus 4, whatever the instruction's
    // length.
    uint32_t reg(unsigned n) const { return n == 15 ? pc + 4 : s.r[n]; }
    // Rounded down to a word, as literals are word-aligned: at address 0x1002 the base is 0x1004,
    // not 0x1006.
    uint32_t literalBase() const { return (pc + 4) & ~3u; }
    bool carry() const { return s.cpsr & kC; }

    void setNZ(uint32_t r)
    {
        s.cpsr = (s.cpsr & ~(kN | kZ)) | (r & 0x80000000u ? kN : 0) | (r == 0 ? kZ : 0);
    }
    void setNZC(uint32_t r, bool c)
    {
        setNZ(r);
        s.cpsr = (s.cpsr & ~kC) | (c ? kC : 0);
    }
    // Replaces all four condition flags and keeps everything below bit 28, including the IT bits
    // and the Thumb bit.
    void setAll(uint32_t f) { s.cpsr = (s.cpsr & 0x0FFFFFFFu) | f; }
    uint32_t add(uint32_t a, uint32_t b, unsigned c, bool flags)
    {
        uint32_t f;
        uint32_t r = (uint32_t)addWithCarry(a, b, c, 32, f);
        if (flags)
            setAll(f);
        return r;
    }

    bool load(uint32_t address, unsigned size, bool device, uint32_t& v)
    {
        if (m.plain(m.context, address, size)) {
            // A dry run still checks the address but reads nothing and yields 0; step() discards
            // the registers afterwards.
            v = dry ? 0 : (uint32_t)m.read(m.context, address, size);
            return true;
        }
        if (!device || (address & 3))
            return false;
        v = 0;
        // `dry` is tested first so that a skipped instruction does not reach the device, where the
        // access itself could have an effect.
        return dry || m.device(m.context, address, false, v);
    }
    bool store(uint32_t address, unsigned size, bool device, uint32_t v)
    {
        if (m.plain(m.context, address, size)) {
            if (!dry)
                m.write(m.context, address, size, v);
            return true;
        }
        if (!device || (address & 3))
            return false;
        return dry || m.device(m.context, address, true, v);
    }
    // A load of r<t> of `size` bytes, sign-extended or not.
    bool loadTo(unsigned t, uint32_t address, unsigned size, bool sign, bool device)
    {
        uint32_t v;
        if (!load(address, size, device, v))
            return false;
        if (sign)
            v = (uint32_t)signExtend(v, 8 * size);
        s.r[t] = v;
        return true;
    }
    // A branch that may change state (BX, BLX, POP and LDM of the pc): only
    // to Thumb code.
    bool interwork(uint32_t target)
    {
        // Bit 0 of the target selects the state; a clear bit would mean ARM code, which this
        // interpreter does not run.
        if (!(target & 1))
            return false;
        next = target & ~1u;
        return true;
    }

    // Data processing of the 32-bit encodings (modified immediate and
    // shifted register): op as the encodings number it; false outside the
    // subset.
    bool dataProcessing(unsigned op, bool setFlags, unsigned rn, unsigned rd, uint32_t b, bool shifterCarry)
    {
        uint32_t a = reg(rn), r;
        // Destination 15 with the flags set is the encoding of TST, TEQ, CMN and CMP: flags only,
        // no result.
        bool test = rd == 15 && setFlags, addSub = op == 8 || op == 13;
        // The stack pointer only as ADD and SUB take it (SP plus or minus
        // an immediate or a register).
        if ((rd == 13 && (rn != 13 || !addSub || setFlags)) || (rd == 15 && !setFlags))
            return false;
        // Register 15 as first operand is accepted only where it marks MOV or MVN, so the pc is
        // never used as a value here.
        if ((rn == 13 && !addSub) || (rn == 15 && op != 2 && op != 3))
            return false;
        switch (op) {
        case 0: // AND, TST
            r = a & b;
            break;
        case 1: // BIC
            // Operations without a comparison form refuse destination 15.
            if (test)
                return false;
            r = a & ~b;
            break;
        case 2: // ORR, MOV
        case 3: // ORN, MVN
            if (test)
                return false;
            if (op == 3)
                b = ~b;
            r = rn == 15 ? b : a | b;
            break;
        case 4: // EOR, TEQ
            r = a ^ b;
            break;
        case 8: // ADD, CMN
            r = add(a, b, 0, setFlags);
            break;
        case 10: // ADC
        case 11: // SBC
            if (test)
                return false;
            // SBC is a + ~b + C, so a clear carry takes off one more.
            r = add(a, op == 10 ? b : ~b, carry(), setFlags);
            break;
        case 13: // SUB, CMP
            r = add(a, ~b, 1, setFlags);
            break;
        case 14: // RSB
            if (test)
                return false;
            // RSB computes b - a by inverting the first operand instead of the second.
            r = add(~a, b, 1, setFlags);
            break;
        default:
            return false;
        }
        // Logical operations take C from the shifter and leave V alone; the arithmetic ones have
        // already set all four flags in add().
        if (setFlags && op < 8)
            setNZC(r, shifterCarry);
        if (!test)
            s.r[rd] = r;
        return true;
    }

    bool multiple(bool isLoad, bool increment, bool writeback, unsigned rn, uint32_t list);
    bool narrow(uint32_t hw1);
    bool wide(uint32_t hw1, uint32_t hw2);
    bool loadStoreWide(uint32_t hw1, uint32_t hw2);
    bool step();
};

// LDM, STM, PUSH, POP: ordinary memory only.
bool ThumbRun::multiple(bool isLoad, bool increment, bool writeback, unsigned rn, uint32_t list)
{
    unsigned count = (unsigned)__builtin_popcount(list);
    // Refused: a pc base, an empty list, sp in the list, and a written-back base that is also
    // transferred.
    if (rn == 15 || count == 0 || list & (1u << 13) || (writeback && list & (1u << rn)))
        return false;
    if (length == 4 && count < 2)
        return false;
    // A load may name lr or pc but not both, and a store may not name pc.
    if (isLoad ? (list & 0xC000u) == 0xC000u : list & (1u << 15))
        return false;
    uint32_t base = s.r[rn];
    // The lowest register goes to the lowest address in both directions. PUSH of r4 to r7 and lr
    // has count 5, so it starts 20 bytes below sp and leaves sp there.
    uint32_t start = increment ? base : base - 4 * count;
    // The whole block is checked ahead, so no transfer can fail after some registers have changed.
    if ((start & 3) || !m.plain(m.context, start, 4 * count))
        return false;
    // The new pc is the last word, r15 being the highest register. It is tested before the loop so
    // that a target in ARM state is refused with nothing loaded.
    if (isLoad && (list & (1u << 15)) && !dry) {
        uint32_t target = (uint32_t)m.read(m.context, start + 4 * (count - 1), 4);
        if (!(target & 1))
            return false;
    }
    uint32_t address = start;
    for (unsigned i = 0; i < 16; ++i) {
        if (!(list & (1u << i)))
            continue;
        if (isLoad) {
            uint32_t v = dry ? 1 : (uint32_t)m.read(m.context, address, 4);
            if (i == 15)
                next = v & ~1u;
            else
                s.r[i] = v;
        } else if (!dry) {
            m.write(m.context, address, 4, s.r[i]);
        }
        address += 4;
    }
    if (writeback)
        s.r[rn] = increment ? base + 4 * count : start;
    return true;
}

// The 16-bit encodings.
bool ThumbRun::narrow(uint32_t hw)
{
    // Inside an IT block most 16-bit data operations leave the flags unchanged; the comparisons
    // set them regardless.
    bool it = inIt();
    unsigned rd = hw & 7, rn = (hw >> 3) & 7, rm = (hw >> 6) & 7;
    switch (hw >> 10) {
    case 0x00:
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05: { // LSL, LSR, ASR (immediate)
        unsigned t, n;
        immShift((hw >> 11) & 3, (hw >> 6) & 31, t, n);
        // Starts from the current carry, which shiftC() leaves in place for LSL #0.
        bool c = carry();
        uint32_t r = shiftC(s.r[rn], t, n, c);
        s.r[rd] = r;
        if (!it)
            setNZC(r, c);
        return true;
    }
    case 0x06:
    case 0x07: { // ADD, SUB (register, 3-bit immediate)
        // With bit 10 set the rm field is itself the 3-bit operand.
        uint32_t b = hw & 0x400 ? rm : s.r[rm];
        s.r[rd] = hw & 0x200 ? add(s.r[rn], ~b, 1, !it) : add(s.r[rn], b, 0, !it);
        return true;
    }
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x0E:
    case 0x0F: { // MOV CMP ADD SUB imm8
        unsigned r = (hw >> 8) & 7;
        uint32_t imm = hw & 0xFF;
        switch ((hw >> 11) & 3) {
        case 0:
            s.r[r] = imm;
            if (!it)
                setNZ(imm);
            break;
        case 1:
            add(s.r[r], ~imm, 1, true);
            break;
        case 2:
            s.r[r] = add(s.r[r], imm, 0, !it);
            break;
        default:
            s.r[r] = add(s.r[r], ~imm, 1, !it);
            break;
        }
        return true;
    }
    case 0x10: { // data processing (register)
        uint32_t a = s.r[rd], b = s.r[rn], r;
        bool c = carry();
        switch ((hw >> 6) & 15) {
        case 0: // AND
        case 8: // TST
            r = a & b;
            break;
        case 1: // EOR
            r = a ^ b;
            break;
        case 2: // LSL, LSR, ASR, ROR by register
        case 3:
        case 4:
        case 7: {
            // Maps the operation number to a shift type: 2, 3, 4 and 7 become LSL, LSR, ASR and
            // ROR; the other entries are not used.
            static const unsigned type[8] = {0, 0, 0, 1, 2, 0, 0, 3};
            // Only the low byte counts, so 0x100 shifts by 0 while 32 to 255 shift everything out,
            // ROR excepted.
            r = shiftC(a, type[(hw >> 6) & 7], b & 0xFF, c);
            break;
        }
        case 5: // ADC
            s.r[rd] = add(a, b, carry(), !it);
            return true;
        case 6: // SBC
            s.r[rd] = add(a, ~b, carry(), !it);
            return true;
        case 9: // RSB #0
            // Negation as 0 - b, written ~b + 0 + 1.
            s.r[rd] = add(~b, 0, 1, !it);
            return true;
        case 10: // CMP
            add(a, ~b, 1, true);
            return true;
        case 11: // CMN
            add(a, b, 0, true);
            return true;
        case 12: // ORR
            r = a | b;
            break;
        case 13: // MUL
            r = a * b;
            break;
        case 14: // BIC
            r = a & ~b;
            break;
        default: // MVN
            r = ~b;
            break;
        }
        unsigned op = (hw >> 6) & 15;
        if (op != 8)
            s.r[rd] = r;
        // TST sets the flags even inside an IT block and writes no register. MULS changes N and Z
        // only, which is why it is kept apart from the others.
        if (op == 8)
            setNZC(r, c);
        else if (!it)
            op == 13 ? setNZ(r) : setNZC(r, c);
        return true;
    }
    case 0x11: { // special data processing, BX, BLX
        // The destination's fourth bit is stored in bit 7, away from the low three.
        unsigned d = (hw & 7) | ((hw >> 4) & 8), m4 = (hw >> 3) & 15;
        switch ((hw >> 8) & 3) {
        case 0: // ADD (high registers)
            if (d == 15 || d == 13 || m4 == 13)
                return false;
            // This ADD never touches the flags; reg() supplies the pc as address plus 4 if it is
            // the second operand.
            s.r[d] = reg(d) + reg(m4);
            return true;
        case 1: // CMP (high registers)
            if (d == 15 || m4 == 15)
                return false;
            add(s.r[d], ~s.r[m4], 1, true);
            return true;
        case 2: // MOV (high registers)
            if (d == 15 || m4 == 15 || (d == 13 && m4 == 13))
                return false;
            s.r[d] = s.r[m4];
            return true;
        default: { // BX, BLX
            if (it || m4 == 15 || (hw & 7))
                return false;
            // Copied before r14 is written, so that "blx lr" still jumps to the old value.
            uint32_t target = s.r[m4];
            if (!interwork(target))
                return false;
            // The return address carries the Thumb bit, which interwork() demands when the callee
            // comes back through BX or POP.
            if (hw & 0x80)
                s.r[14] = (pc + 2) | 1;
            return true;
        }
        }
    }
    case 0x12:
    case 0x13: // LDR (literal)
        return loadTo((hw >> 8) & 7, literalBase() + (hw & 0xFF) * 4, 4, false, false);
    case 0x14:
    case 0x15:
    case 0x16:
    case 0x17: { // load and store (register offset)
        uint32_t address = s.r[rn] + s.r[rm];
        // Only the two word forms, STR and LDR, are passed on with device set.
        switch ((hw >> 9) & 7) {
        case 0:
            return store(address, 4, true, s.r[rd]);
        case 1:
            return store(address, 2, false, s.r[rd]);
        case 2:
            return store(address, 1, false, s.r[rd]);
        case 3:
            return loadTo(rd, address, 1, true, false);
        case 4:
            return loadTo(rd, address, 4, false, true);
        case 5:
            return loadTo(rd, address, 2, false, false);
        case 6:
            return loadTo(rd, address, 1, false, false);
        default:
            return loadTo(rd, address, 2, true, false);
        }
    }
    case 0x18:
    case 0x19:
    case 0x1A:
    case 0x1B:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x21:
    case 0x22:
    case 0x23: { // LDR, STR, LDRB, STRB, LDRH, STRH (immediate)
        // The opcode's top four bits are 6 for words, 7 for bytes and 8 for halfwords, and the
        // 5-bit offset is scaled by that size: 3 means 12, 3 or 6 bytes.
        unsigned size = (hw >> 12) == 6 ? 4 : (hw >> 12) == 7 ? 1 : 2;
        uint32_t address = s.r[rn] + ((hw >> 6) & 31) * size;
        if (hw & 0x800)
            return loadTo(rd, address, size, false, size == 4);
        return store(address, size, size == 4, s.r[rd]);
    }
    case 0x24:
    case 0x25:
    case 0x26:
    case 0x27: { // LDR, STR (SP-relative)
        unsigned t = (hw >> 8) & 7;
        uint32_t address = s.r[13] + (hw & 0xFF) * 4;
        if (hw & 0x800)
            return loadTo(t, address, 4, false, false);
        return store(address, 4, false, s.r[t]);
    }
    case 0x28:
    case 0x29: // ADR
        s.r[(hw >> 8) & 7] = literalBase() + (hw & 0xFF) * 4;
        return true;
    case 0x2A:
    case 0x2B: // ADD Rd, SP, #imm
        s.r[(hw >> 8) & 7] = s.r[13] + (hw & 0xFF) * 4;
        return true;
    case 0x2C:
    case 0x2D:
    case 0x2E:
    case 0x2F: {                       // miscellaneous
        if ((hw & 0xFF00) == 0xB000) { // ADD, SUB SP, #imm
            uint32_t imm = (hw & 0x7F) * 4;
            s.r[13] = hw & 0x80 ? s.r[13] - imm : s.r[13] + imm;
            return true;
        }
        if ((hw & 0xF500) == 0xB100) { // CBZ, CBNZ
            if (it)
                return false;
            // The offset is unsigned, so the jump goes forward only, by 0 to 126 bytes from the
            // address plus 4.
            uint32_t offset = ((hw >> 3) & 0x40) | ((hw >> 2) & 0x3E);
            if ((s.r[rd] == 0) != (bool)(hw & 0x800))
                next = pc + 4 + offset;
            return true;
        }
        if ((hw & 0xFF00) == 0xB200) { // SXTH, SXTB, UXTH, UXTB
            uint32_t v = s.r[rn];
            switch ((hw >> 6) & 3) {
            case 0:
                v = (uint32_t)(int32_t)(int16_t)v;
                break;
            case 1:
                v = (uint32_t)(int32_t)(int8_t)v;
                break;
            case 2:
                v &= 0xFFFF;
                break;
            default:
                v &= 0xFF;
                break;
            }
            s.r[rd] = v;
            return true;
        }
        if ((hw & 0xFE00) == 0xB400) // PUSH
            return multiple(false, false, true, 13, (hw & 0xFF) | (hw & 0x100 ? 0x4000 : 0));
        if ((hw & 0xFE00) == 0xBC00) { // POP
            // A load of the pc is a branch, and branches inside an IT block are refused
            // throughout.
            if (it && (hw & 0x100))
                return false;
            return multiple(true, true, true, 13, (hw & 0xFF) | (hw & 0x100 ? 0x8000 : 0));
        }
        if (hw == 0xBF00) // NOP
            return true;
        if ((hw & 0xFF00) == 0xBF00 && (hw & 0xF)) { // IT
            // IT blocks do not nest, and 15 is not a usable first condition.
            if (it || ((hw >> 4) & 15) == 15)
                return false;
            uint32_t state = hw & 0xFF;
            // Spreads the 8-bit state over the two CPSR fields that inIt() and step() read back.
            s.cpsr = (s.cpsr & ~(0x06000000u | 0xFC00u)) | ((state & 3) << 25) | ((state & 0xFC) << 8);
            return true;
        }
        return false;
    }
    case 0x34:
    case 0x35:
    case 0x36:
    case 0x37: { // B<cond>
        unsigned cond = (hw >> 8) & 15;
        // In this space, 14 and 15 are the undefined instruction and SVC, not conditions.
        if (it || cond >= 14)
            return false;
        // Offsets count from the address plus 4: an 8-bit field of 0xFE is -4 after doubling, so
        // the instruction branches to itself.
        if (conditionHolds(cond, s.cpsr))
            next = pc + 4 + (uint32_t)signExtend((hw & 0xFF) << 1, 9);
        return true;
    }
    case 0x38:
    case 0x39: // B
        if (it)
            return false;
        next = pc + 4 + (uint32_t)signExtend((hw & 0x7FF) << 1, 12);
        return true;
    default:
        return false;
    }
}

// LDR, STR and their byte, halfword and signed forms, 32-bit encodings.
bool ThumbRun::loadStoreWide(uint32_t hw1, uint32_t hw2)
{
    bool sign = hw1 & 0x100, isLoad = hw1 & 0x10;
    unsigned sizeField = (hw1 >> 5) & 3, rn = hw1 & 15, rt = hw2 >> 12;
    // Refuses doublewords, signed stores, signed words, stores of sp, and rt 15, which would be a
    // pc load or a preload hint.
    if (sizeField == 3 || (sign && !isLoad) || (sign && sizeField == 2) || rt == 15 || (!isLoad && rt == 13))
        return false;
    unsigned size = 1u << sizeField;
    uint32_t address, writeback = 0;
    bool wb = false, device = false;
    if (rn == 15) { // literal
        if (!isLoad)
            return false;
        uint32_t imm = hw2 & 0xFFF;
        // Unlike the 16-bit form, this literal can lie before the instruction: bit 7 chooses the
        // direction.
        address = hw1 & 0x80 ? literalBase() + imm : literalBase() - imm;
    } else if (hw1 & 0x80) { // 12-bit immediate
        address = s.r[rn] + (hw2 & 0xFFF);
        device = true;
    } else if (hw2 & 0x800) { // 8-bit immediate, P U W
        bool p = hw2 & 0x400, u = hw2 & 0x200, w = hw2 & 0x100;
        if (p && u && !w)
            return false; // unprivileged
        // Neither indexed nor written back: not a valid load or store.
        if (!p && !w)
            return false;
        uint32_t imm = hw2 & 0xFF;
        uint32_t offsetAddress = u ? s.r[rn] + imm : s.r[rn] - imm;
        // Pre-indexed and plain offset forms access the adjusted address; post-indexed ones use
        // the old base and adjust it afterwards.
        address = p ? offsetAddress : s.r[rn];
        wb = w;
        writeback = offsetAddress;
        // The forms with write-back may not reach a register, matching the decoder.
        device = !w;
        if (wb && rn == rt)
            return false;
    } else if ((hw2 & 0x0FC0) == 0) { // register, shifted left
        unsigned rm = hw2 & 15;
        if (rm == 13 || rm == 15)
            return false;
        address = s.r[rn] + (s.r[rm] << ((hw2 >> 4) & 3));
        device = true;
    } else {
        return false;
    }
    // Only the plain 32-bit LDR and STR keep the device flag.
    if (size != 4 || sign)
        device = false;
    if (isLoad && rt == 13 && size != 4)
        return false;
    bool ok = isLoad ? loadTo(rt, address, size, sign, device) : store(address, size, device, s.r[rt]);
    if (!ok)
        return false;
    // Done after a successful access, with the address worked out before the load could change any
    // register.
    if (wb)
        s.r[rn] = writeback;
    return true;
}

// The 32-bit encodings.
bool ThumbRun::wide(uint32_t hw1, uint32_t hw2)
{
    bool it = inIt();
    // Branches and miscellaneous control.
    if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0x8000)) {
        uint32_t sBit = (hw1 >> 10) & 1, j1 = (hw2 >> 13) & 1, j2 = (hw2 >> 11) & 1;
        // BL and B.W are told apart by bit 14. The remaining pattern with bit 14 set and bit 12
        // clear is BLX to ARM code and falls through to the refusal.
        if ((hw2 & 0x5000) == 0x5000 || (hw2 & 0x5000) == 0x1000) { // BL, B.W
            if (it)
                return false;
            // The two upper offset bits are stored combined with the sign, so that a short forward
            // branch has both J bits set: with S = 0 and J1 = 1, i1 is 0.
            uint32_t i1 = !(j1 ^ sBit), i2 = !(j2 ^ sBit);
            uint32_t imm = sBit << 24 | i1 << 23 | i2 << 22 | (hw1 & 0x3FF) << 12 | (hw2 & 0x7FF) << 1;
            if (hw2 & 0x4000)
                s.r[14] = (pc + 4) | 1;
            next = pc + 4 + (uint32_t)signExtend(imm, 25);
            return true;
        }
        if ((hw2 & 0x5000) == 0x0000) {
            unsigned cond = (hw1 >> 6) & 15;
            if (cond < 14) { // B<cond>.W
                if (it)
                    return false;
                // Here J1 and J2 go in uninverted, and J2 is the higher of the two.
                uint32_t imm = sBit << 20 | j2 << 19 | j1 << 18 | (hw1 & 0x3F) << 12 | (hw2 & 0x7FF) << 1;
                if (conditionHolds(cond, s.cpsr))
                    next = pc + 4 + (uint32_t)signExtend(imm, 21);
                return true;
            }
            if (hw1 == 0xF3BF && (hw2 & 0xFFE0) == 0x8F40) { // DSB, DMB
                if (!dry)
                    fence();
                return true;
            }
        }
        return false;
    }
    // Data processing (modified immediate).
    if ((hw1 & 0xFA00) == 0xF000 && !(hw2 & 0x8000)) {
        // The 12 bits are collected from three places: one in the first halfword, three and eight
        // in the second.
        uint32_t imm12 = (hw1 & 0x400) << 1 | (hw2 & 0x7000) >> 4 | (hw2 & 0xFF);
        uint32_t imm8 = imm12 & 0xFF, imm;
        bool c = carry();
        // With the top two bits clear, the byte is repeated in a pattern: 0xAB gives 0x000000AB,
        // 0x00AB00AB, 0xAB00AB00 or 0xABABABAB. The carry stays as it was.
        if (!(imm12 & 0xC00)) {
            switch ((imm12 >> 8) & 3) {
            case 0:
                imm = imm8;
                break;
            case 1:
                imm = imm8 << 16 | imm8;
                break;
            case 2:
                imm = imm8 << 24 | imm8 << 8;
                break;
            default:
                imm = imm8 * 0x01010101u;
                break;
            }
            if (imm8 == 0 && (imm12 & 0x300))
                return false;
        } else {
            // The top bit of the byte is implied and the rotation is 8 to 31. An imm12 of 0x47F
            // rotates 0xFF by 8, giving 0xFF000000 and carry 1.
            imm = ror32(0x80 | (imm12 & 0x7F), imm12 >> 7);
            c = imm >> 31;
        }
        return dataProcessing((hw1 >> 5) & 15, hw1 & 0x10, hw1 & 15, (hw2 >> 8) & 15, imm, c);
    }
    // Data processing (plain binary immediate).
    if ((hw1 & 0xFA00) == 0xF200 && !(hw2 & 0x8000)) {
        unsigned op = (hw1 >> 4) & 31, rn = hw1 & 15, rd = (hw2 >> 8) & 15;
        if (rd == 13 || rd == 15)
            return false;
        uint32_t imm12 = (hw1 & 0x400) << 1 | (hw2 & 0x7000) >> 4 | (hw2 & 0xFF);
        uint32_t imm16 = (hw1 & 15) << 12 | imm12;
        // The last field is a width less one for the extracts; BFI and BFC read the same bits as
        // the top bit position instead.
        unsigned lsb = (hw2 & 0x7000) >> 10 | (hw2 & 0xC0) >> 6, width = (hw2 & 31) + 1;
        switch (op) {
        case 0:  // ADDW, ADR
        case 10: // SUBW, ADR
            if (rn == 13)
                return false;
            {
                // With rn 15 this is ADR, relative to the word-aligned pc.
                uint32_t base = rn == 15 ? literalBase() : s.r[rn];
                s.r[rd] = op == 0 ? base + imm12 : base - imm12;
            }
            return true;
        case 4: // MOVW
            s.r[rd] = imm16;
            return true;
        case 12: // MOVT
            // Keeps the low half, so a MOVW and MOVT pair builds a full constant in that order.
            s.r[rd] = (s.r[rd] & 0xFFFF) | imm16 << 16;
            return true;
        case 20: // SBFX
        case 28: // UBFX
            if (rn >= 13 || lsb + width > 32 || (hw1 & 0x400) || (hw2 & 0x20))
                return false;
            {
                // Done in 64 bits, because a width of 32 is allowed.
                uint32_t field = (uint32_t)(((uint64_t)s.r[rn] >> lsb) & ones(width));
                s.r[rd] = op == 20 ? (uint32_t)signExtend(field, width) : field;
            }
            return true;
        case 22: { // BFI, BFC
            unsigned msb = hw2 & 31;
            // A field that ends below its start is refused before the mask's width is computed.
            if (rn == 13 || msb < lsb || (hw1 & 0x400) || (hw2 & 0x20))
                return false;
            // For lsb 8 and msb 15 the mask is 0xFF00: those bits come from the source's low byte,
            // or are cleared when rn is 15 (BFC).
            uint32_t mask = (uint32_t)(ones(msb - lsb + 1) << lsb);
            uint32_t src = rn == 15 ? 0 : s.r[rn] << lsb;
            s.r[rd] = (s.r[rd] & ~mask) | (src & mask);
            return true;
        }
        default:
            return false;
        }
    }
    // Load and store multiple.
    if ((hw1 & 0xFE40) == 0xE800 && (hw1 & 0x0180) != 0 && (hw1 & 0x0180) != 0x180) {
        bool isLoad = hw1 & 0x10, increment = (hw1 & 0x180) == 0x80;
        if (it && isLoad && (hw2 & 0x8000))
            return false;
        return multiple(isLoad, increment, hw1 & 0x20, hw1 & 15, hw2);
    }
    // Load and store dual (immediate).
    if ((hw1 & 0xFE40) == 0xE840 && (hw1 & 0x0120)) {
        bool p = hw1 & 0x100, u = hw1 & 0x80, w = hw1 & 0x20, isLoad = hw1 & 0x10;
        unsigned rn = hw1 & 15, rt = hw2 >> 12, rt2 = (hw2 >> 8) & 15;
        if (rn == 15 || rt >= 13 || rt2 >= 13 || (isLoad && rt == rt2) || (w && (rn == rt || rn == rt2)))
            return false;
        uint32_t imm = (hw2 & 0xFF) * 4;
        uint32_t offsetAddress = u ? s.r[rn] + imm : s.r[rn] - imm;
        uint32_t address = p ? offsetAddress : s.r[rn];
        // Both words must be ordinary, aligned memory before either is moved.
        if ((address & 3) || !m.plain(m.context, address, 8))
            return false;
        if (isLoad) {
            if (!dry) {
                s.r[rt] = (uint32_t)m.read(m.context, address, 4);
                s.r[rt2] = (uint32_t)m.read(m.context, address + 4, 4);
            }
        } else if (!dry) {
            m.write(m.context, address, 4, s.r[rt]);
            m.write(m.context, address + 4, 4, s.r[rt2]);
        }
        if (w)
            s.r[rn] = offsetAddress;
        return true;
    }
    // Data processing (shifted register).
    if ((hw1 & 0xFE00) == 0xEA00) {
        unsigned op = (hw1 >> 5) & 15, rm = hw2 & 15;
        if (rm >= 13 || (hw2 & 0x8000))
            return false;
        unsigned t, n;
        // The 5-bit amount is split into three and two bits.
        immShift((hw2 >> 4) & 3, (hw2 & 0x7000) >> 10 | (hw2 & 0xC0) >> 6, t, n);
        bool c = carry();
        uint32_t b = shiftC(s.r[rm], t, n, c);
        return dataProcessing(op, hw1 & 0x10, hw1 & 15, (hw2 >> 8) & 15, b, c);
    }
    // Single loads and stores.
    if ((hw1 & 0xFE00) == 0xF800)
        return loadStoreWide(hw1, hw2);
    // Register shifts, extensions.
    if ((hw1 & 0xFF80) == 0xFA00 && (hw2 & 0xF000) == 0xF000) {
        unsigned rn = hw1 & 15, rd = (hw2 >> 8) & 15, rm = hw2 & 15;
        if (rd >= 13 || rm >= 13)
            return false;
        if ((hw2 & 0xF0) == 0) { // LSL, LSR, ASR, ROR (register)
            if (rn >= 13)
                return false;
            bool c = carry();
            uint32_t r = shiftC(s.r[rn], (hw1 >> 5) & 3, s.r[rm] & 0xFF, c);
            s.r[rd] = r;
            // The wide forms have an explicit flag bit, so the IT state plays no part.
            if (hw1 & 0x10)
                setNZC(r, c);
            return true;
        }
        if ((hw2 & 0xC0) == 0x80) { // SXTAH, UXTAH, SXTAB, UXTAB and their plain forms
            unsigned op = (hw1 >> 4) & 7;
            // rn 15 is let through because it marks the plain extension; operations 2 and 3 are
            // refused.
            if (rn == 13 || (op != 0 && op != 1 && op != 4 && op != 5))
                return false;
            // The source can be rotated by 0, 8, 16 or 24 bits first, to pick another byte or
            // halfword.
            uint32_t v = ror32(s.r[rm], ((hw2 >> 4) & 3) * 8);
            v = op == 0   ? (uint32_t)(int32_t)(int16_t)v
                : op == 1 ? v & 0xFFFF
                : op == 4 ? (uint32_t)(int32_t)(int8_t)v
                          : v & 0xFF;
            s.r[rd] = rn == 15 ? v : s.r[rn] + v;
            return true;
        }
        return false;
    }
    // Multiplies and divides.
    if ((hw1 & 0xFF80) == 0xFB00) {
        unsigned rn = hw1 & 15, ra = hw2 >> 12, rd = (hw2 >> 8) & 15, rm = hw2 & 15;
        if (rn >= 13 || rd >= 13 || rm >= 13)
            return false;
        if ((hw1 & 0xFFF0) == 0xFB00 && (hw2 & 0xE0) == 0) { // MUL, MLA, MLS
            // The low 32 bits of a product are the same for signed and unsigned operands, so one
            // multiplication serves all three.
            uint32_t p = s.r[rn] * s.r[rm];
            if (ra == 15)
                s.r[rd] = p;
            else if (ra == 13)
                return false;
            else
                s.r[rd] = hw2 & 0x10 ? s.r[ra] - p : s.r[ra] + p;
            return true;
        }
        return false;
    }
    if ((hw1 & 0xFFD0) == 0xFB80 && (hw2 & 0xF0) == 0) { // SMULL, UMULL
        unsigned rn = hw1 & 15, lo = hw2 >> 12, hi = (hw2 >> 8) & 15, rm = hw2 & 15;
        // The two halves need different destinations.
        if (rn >= 13 || lo >= 13 || hi >= 13 || rm >= 13 || lo == hi)
            return false;
        // Bit 5 marks the unsigned form; the signed one extends both operands to 64 bits first.
        uint64_t p = hw1 & 0x20 ? (uint64_t)s.r[rn] * s.r[rm]
                                : (uint64_t)((int64_t)(int32_t)s.r[rn] * (int32_t)s.r[rm]);
        s.r[lo] = (uint32_t)p;
        s.r[hi] = (uint32_t)(p >> 32);
        return true;
    }
    return false;
}

// One instruction; false (nothing done) when it is outside the subset.
bool ThumbRun::step()
{
    // Bit 5 of the CPSR is the Thumb state; ARM code is refused.
    if (!(s.cpsr & 0x20))
        return false;
    pc = s.r[15];
    if (pc & 1 || !m.plain(m.context, pc, 2))
        return false;
    uint32_t hw1 = (uint32_t)m.read(m.context, pc, 2), hw2 = 0;
    // A first halfword whose top five bits are 11101, 11110 or 11111 starts a 32-bit instruction;
    // 0xF000 gives 30 here and 0xE7FE gives 28, which is a 16-bit branch.
    length = (hw1 >> 11) >= 0x1D ? 4 : 2;
    if (length == 4) {
        // Looked at separately, so that a 16-bit instruction can be the last halfword of readable
        // memory.
        if (!m.plain(m.context, pc + 2, 2))
            return false;
        hw2 = (uint32_t)m.read(m.context, pc + 2, 2);
    }
    next = pc + length;
    bool it = inIt();
    // The upper half of ITSTATE, which is the current instruction's condition while a block is
    // active.
    unsigned cond = (s.cpsr >> 12) & 15;
    bool isIt = (hw1 & 0xFF00) == 0xBF00 && (hw1 & 0xF);
    if (it && !conditionHolds(cond, s.cpsr)) {
        // Not executed, but it must be in the subset.
        Thumb saved = s;
        dry = true;
        bool ok = length == 4 ? wide(hw1, hw2) : narrow(hw1);
        dry = false;
        // Undoes the registers and flags that the trial run changed.
        s = saved;
        if (!ok)
            return false;
        // Set again because a skipped instruction may have moved `next` during the trial.
        next = pc + length;
    } else {
        Thumb saved = s;
        bool ok = length == 4 ? wide(hw1, hw2) : narrow(hw1);
        if (!ok) {
            // A handler may have written registers before it refused, so the whole state is put
            // back.
            s = saved;
            return false;
        }
    }
    // Uses `it` as it was before execution: the IT instruction that opens a block must not consume
    // its first slot. Skipped instructions advance the block as well.
    if (!isIt && it)
        s.cpsr = decode::advanceIt(s.cpsr);
    s.r[15] = next;
    return true;
}

} // namespace

// Returns how many instructions were carried out. A count below the limit means that s.pc stands
// at an instruction that was refused, with the state as the earlier ones left it.
unsigned a64(A64& s, const Memory& m, unsigned limit)
{
    A64Run run{s, m};
    unsigned n = 0;
    while (n < limit && run.step())
        ++n;
    return n;
}

// Works as a64() does, with s.r[15] as the stopping point; instructions skipped by a failed
// condition count too. A run may end inside an IT block, since its state is kept in s.cpsr.
unsigned thumb(Thumb& s, const Memory& m, unsigned limit)
{
    ThumbRun run{s, m};
    unsigned n = 0;
    while (n < limit && run.step())
        ++n;
    return n;
}

} // namespace interpret
} // namespace sim
