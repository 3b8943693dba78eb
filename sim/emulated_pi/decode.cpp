// SPDX-License-Identifier: GPL-3.0-or-later
#include "decode.h"

namespace sim {
namespace decode {

namespace {

// Everything but the reason keeps its default, so length and address are 0 in a refusal; a caller
// must test refused before it uses any other field.
Access refuse(const char* why)
{
    Access a;
    a.refused = why;
    return a;
}

// Assembling from single bytes works at any alignment and host byte order. The signed result lets
// a displacement widen correctly: FC FF FF FF gives -4.
int32_t le32(const uint8_t* p) { return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24); }

} // namespace

// One cursor, i, walks prefix, opcode, ModRM, SIB, displacement and immediate in encoding order,
// checking the bytes left before each read, and ends as the instruction's length. For example 8B
// 43 34 has mod 1, register field 0 and rm 3: a load into eax from rbx + 0x34, length 3.
Access x86_64(const uint8_t* code, size_t available, const uint64_t regs[16], uint64_t rip)
{
    if (available > 15)
        available = 15;
    size_t i = 0;
    auto more = [&](size_t n) { return i + n <= available; };
    if (!more(1))
        return refuse("truncated instruction");
    uint8_t b = code[i];
    switch (b) {
    case 0x66:
        return refuse("operand-size prefix");
    case 0x67:
        return refuse("address-size prefix");
    case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:
        return refuse("segment prefix");
    case 0xF0:
        return refuse("lock prefix");
    case 0xF2: case 0xF3:
        return refuse("repeat prefix");
    default:
        break;
    }
    // REX is 0x40 to 0x4F and must directly precede the opcode. Its bit 4 extends the ModRM
    // register field, bit 2 the index and bit 1 the base, each by 8.
    uint8_t rex = 0;
    if ((b & 0xF0) == 0x40) {
        rex = b;
        ++i;
        if (rex & 8)
            return refuse("64-bit operand");
    }
    if (!more(2))
        return refuse("truncated instruction");
    uint8_t op = code[i++];
    if (op != 0x8B && op != 0x89 && op != 0xC7)
        return refuse("not a 32-bit mov");
    uint8_t modrm = code[i++];
    unsigned mod = modrm >> 6, regField = (modrm >> 3) & 7, rm = modrm & 7;
    // For C7 the register field is part of the opcode, not a register.
    if (op == 0xC7 && regField != 0)
        return refuse("not a 32-bit mov");
    if (mod == 3)
        return refuse("register operand");

    uint64_t address = 0;
    bool ripRelative = false;
    unsigned dispBytes = mod == 1 ? 1 : mod == 2 ? 4 : 0;
    if (rm == 4) {
        if (!more(1))
            return refuse("truncated instruction");
        uint8_t sib = code[i++];
        unsigned scale = sib >> 6, index = ((sib >> 3) & 7) | ((rex & 2) ? 8 : 0), base = sib & 7;
        // Index 4 means no index, but the test must follow the REX extension: with it the number
        // is 12, and r12 is a valid index.
        if (index != 4)
            address += regs[index] << scale;
        // Base 5 with mod 0 means a 32-bit displacement and no base register. The test uses the
        // low three bits alone, so it holds for r13 as well as rbp.
        if (base == 5 && mod == 0)
            dispBytes = 4;
        else
            address += regs[base | ((rex & 1) ? 8 : 0)];
    } else if (rm == 5 && mod == 0) {
        // The address stays a bare displacement for now, because rip counts from the end of the
        // instruction, which is not yet known.
        ripRelative = true;
        dispBytes = 4;
    } else {
        address = regs[rm | ((rex & 1) ? 8 : 0)];
    }
    if (!more(dispBytes))
        return refuse("truncated instruction");
    if (dispBytes == 1)
        address += (uint64_t)(int64_t)(int8_t)code[i];
    else if (dispBytes == 4)
        address += (uint64_t)(int64_t)le32(code + i);
    i += dispBytes;

    Access a;
    if (op == 0xC7) {
        if (!more(4))
            return refuse("truncated instruction");
        a.immediate = (uint32_t)le32(code + i);
        i += 4;
        a.store = true;
        a.reg = -1;
    } else {
        a.store = op == 0x89;
        a.reg = (int)(regField | ((rex & 4) ? 8 : 0));
    }
    a.length = (unsigned)i;
    // Here i includes any immediate. With rip 0x1000, C7 05, displacement 0x10 and a four-byte
    // immediate, the length is 10 and the address 0x101A.
    a.address = ripRelative ? rip + i + address : address;
    return a;
}

Access thumb(const uint8_t* code, size_t available, const uint32_t regs[16])
{
    if (available < 2)
        return refuse("truncated instruction");
    uint32_t hw1 = (uint32_t)code[0] | (uint32_t)code[1] << 8;
    Access a;
    unsigned rt, rn;
    // A first halfword whose top five bits are 0x1D, 0x1E or 0x1F begins a 32-bit instruction;
    // anything lower is complete in 16 bits.
    if ((hw1 >> 11) < 0x1D) {
        a.length = 2;
        rt = hw1 & 7;
        rn = (hw1 >> 3) & 7;
        if ((hw1 & 0xF000) == 0x6000) { // LDR/STR (immediate) T1
            a.store = !(hw1 & 0x0800);
            // The five-bit offset counts words: 0x6848 has offset field 1, so it loads r0 from r1
            // + 4.
            a.address = regs[rn] + ((hw1 >> 6) & 31) * 4;
        } else if ((hw1 & 0xFE00) == 0x5000 || (hw1 & 0xFE00) == 0x5800) { // LDR/STR (register) T1
            a.store = (hw1 & 0xFE00) == 0x5000;
            a.address = regs[rn] + regs[(hw1 >> 6) & 7];
        } else if ((hw1 & 0xF000) == 0x9000) {
            return refuse("SP-relative");
        } else {
            return refuse("not a 32-bit LDR or STR");
        }
        a.reg = (int)rt;
        return a;
    }
    if (available < 4)
        return refuse("truncated instruction");
    uint32_t hw2 = (uint32_t)code[2] | (uint32_t)code[3] << 8;
    a.length = 4;
    rn = hw1 & 15;
    rt = hw2 >> 12;
    uint32_t op = hw1 & 0xFFF0;
    if (op == 0xF8C0 || op == 0xF8D0) { // T3: 12-bit offset
        a.store = op == 0xF8C0;
        // A PC base would need the architecture's aligned, read-ahead PC, while regs[15] holds the
        // instruction's own address.
        if (rn == 15)
            return refuse("PC-relative");
        a.address = regs[rn] + (hw2 & 0xFFF);
    } else if (op == 0xF840 || op == 0xF850) {
        a.store = op == 0xF840;
        if (rn == 15)
            return refuse("PC-relative");
        if (hw2 & 0x800) { // T4: 8-bit offset, P U W
            bool p = hw2 & 0x400, u = hw2 & 0x200, w = hw2 & 0x100;
            // Only P set with W clear leaves the base register alone. The other forms also update
            // rn, and Access has no field to report that.
            if (w || !p)
                return refuse("write-back");
            uint32_t imm8 = hw2 & 0xFF;
            // U picks the sign: F841 0C04 has P set, U and W clear and offset 4, so it stores r0
            // at r1 - 4.
            a.address = u ? regs[rn] + imm8 : regs[rn] - imm8;
        } else if ((hw2 & 0x0FC0) == 0) { // T2: register offset, shifted
            unsigned rm = hw2 & 15;
            if (rm == 13 || rm == 15)
                return refuse("SP or PC as offset");
            a.address = regs[rn] + (regs[rm] << ((hw2 >> 4) & 3));
        } else {
            return refuse("not a 32-bit LDR or STR");
        }
    } else {
        return refuse("not a 32-bit LDR or STR");
    }
    // Loading r15 would be a branch. With this refused, an accepted access always names a register
    // from 0 to 14, so reg is never -1 here.
    if (rt == 15)
        return refuse("PC as data");
    a.reg = (int)rt;
    a.address = (uint32_t)a.address;
    return a;
}

Access a64(uint32_t insn, const uint64_t regs[32])
{
    Access a;
    a.length = 4;
    unsigned rt = insn & 31, rn = (insn >> 5) & 31;
    uint64_t base = regs[rn]; // 31: sp
    if ((insn & 0xFFC00000u) == 0xB9400000u || (insn & 0xFFC00000u) == 0xB9000000u) {
        a.store = (insn & 0xFFC00000u) == 0xB9000000u;
        // The 12-bit offset is unsigned and counts words: 0xB9400C20 has field 3 and loads w0 from
        // x1 + 12.
        a.address = base + (uint64_t)((insn >> 10) & 0xFFF) * 4;
    } else if ((insn & 0xFFE00C00u) == 0xB8400000u || (insn & 0xFFE00C00u) == 0xB8000000u) {
        a.store = (insn & 0xFFE00C00u) == 0xB8000000u;
        // This offset is in bytes and signed, with bit 8 as the sign: 0x1FC becomes 0x1FC - 0x200
        // = -4.
        int64_t imm9 = (int64_t)((insn >> 12) & 0x1FF);
        if (imm9 & 0x100)
            imm9 -= 0x200;
        a.address = base + (uint64_t)imm9;
    } else if ((insn & 0xFFE00400u) == 0xB8400400u || (insn & 0xFFE00400u) == 0xB8000400u) {
        return refuse("write-back");
    } else if ((insn & 0xFFE00C00u) == 0xB8600800u || (insn & 0xFFE00C00u) == 0xB8200800u) {
        a.store = (insn & 0xFFE00C00u) == 0xB8200800u;
        unsigned rm = (insn >> 16) & 31, option = (insn >> 13) & 7, shift = (insn & 0x1000) ? 2 : 0;
        uint64_t m = rm == 31 ? 0 : regs[rm]; // the zero register here, not sp
        uint64_t offset;
        // The option decides how the index widens before the shift. A low half of 0xFFFFFFFC adds
        // 4294967292 under UXTW but subtracts 4 under SXTW.
        switch (option) {
        case 2: offset = (uint32_t)m; break;                    // UXTW
        case 3: case 7: offset = m; break;                      // LSL, SXTX
        case 6: offset = (uint64_t)(int64_t)(int32_t)m; break;  // SXTW
        default: return refuse("not a 32-bit LDR or STR");
        }
        a.address = base + (offset << shift);
    } else {
        return refuse("not a 32-bit LDR or STR");
    }
    // Register 31 as data is the zero register: a store of 0, a load discarded.
    a.reg = rt == 31 ? -1 : (int)rt;
    return a;
}

// ITSTATE is split in the CPSR: its bits 0 and 1 sit at 25 and 26, bits 2 to 7 at 10 to 15.
// Shifting the low five bits brings up the next condition bit while the top three stay. A
// two-instruction EQ block runs 0x04, 0x08, 0; outside a block the state stays 0.
uint32_t advanceIt(uint32_t cpsr)
{
    uint32_t it = ((cpsr >> 25) & 3) | ((cpsr >> 8) & 0xFC);
    if ((it & 7) == 0)
        it = 0;
    else
        it = (it & 0xE0) | ((it << 1) & 0x1F);
    return (cpsr & ~(0x06000000u | 0xFC00u)) | ((it & 3) << 25) | ((it & 0xFC) << 8);
}

} // namespace decode
} // namespace sim
