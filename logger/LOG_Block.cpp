// SPDX-License-Identifier: GPL-3.0-or-later
// Block formatting and whole-or-nothing appends of the log file.
//
// The value text must be exactly what printf "%f" prints: the double's exact
// binary value correctly rounded to six decimals, ties to even. Three exact
// ways get there, fastest first:
//
//  - per channel, when conversion and offset make raw * conversion - offset
//    exact in double, the value is an integer X over 2^q and is formatted
//    from X (LOG_SetChannel, LOG_PutChannelValue). When all channels of a
//    block qualify, which is the case in every real recording, whole sweeps
//    go through one tight loop at a common q, at q = 32 where it fits
//    (LOG_CommonScale, LOG_PutFixedSweeps);
//  - any double with 2^-11 <= |v| < 2^52: integer part m >> s, fraction as a
//    64-bit fixed-point number, its six decimals the top of fraction * 10^6
//    and the bits below deciding the rounding (LOG_PutValue);
//  - everything else (near zero, huge, subnormal, inf, nan): exact integer
//    arithmetic on two 64-bit words, or a small big integer on the stack for
//    integers above 2^63 (LOG_PutValueSlow).
//
// Only 32x32->64 multiplications and 64-bit shifts are needed (plus a
// 64x64->128 product where the compiler has one), so all of it is exact and
// fast on 32-bit ARM too. Nothing falls back to the C library.
#include "LOG_Block.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// "00" "01" ... "99": two digits per table look-up.
const char LOG_Digits2[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline void LOG_Put2(char *p, uint32_t d)
{
    memcpy(p, LOG_Digits2 + 2 * d, 2);
}

// Decimal digits of v, no leading zeros ("0" for 0).
inline char *LOG_PutU32(char *p, uint32_t v)
{
    char tmp[10];
    char *t = tmp + sizeof tmp;
    while (v >= 100) {
        uint32_t r = v % 100;
        v /= 100;
        t -= 2;
        LOG_Put2(t, r);
    }
    if (v >= 10) {
        t -= 2;
        LOG_Put2(t, v);
    } else {
        *--t = (char)('0' + v);
    }
    size_t n = (size_t)(tmp + sizeof tmp - t);
    memcpy(p, t, n);
    return p + n;
}

// Exactly nine digits, leading zeros kept.
inline char *LOG_Put9(char *p, uint32_t v)
{
    p[0] = (char)('0' + v / 100000000);
    v %= 100000000;
    LOG_Put2(p + 1, v / 1000000);
    v %= 1000000;
    LOG_Put2(p + 3, v / 10000);
    v %= 10000;
    LOG_Put2(p + 5, v / 100);
    LOG_Put2(p + 7, v % 100);
    return p + 9;
}

char *LOG_PutU64(char *p, uint64_t v)
{
    if (v <= 0xffffffffu)
        return LOG_PutU32(p, (uint32_t)v);
    // Up to 20 digits: split into a head and nine-digit groups.
    uint32_t groups[3];
    int n = 0;
    while (v > 999999999u) {
        groups[n++] = (uint32_t)(v % 1000000000u);
        v /= 1000000000u;
    }
    p = LOG_PutU32(p, (uint32_t)v);
    while (n > 0)
        p = LOG_Put9(p, groups[--n]);
    return p;
}

inline char *LOG_PutI64(char *p, int64_t v)
{
    if (v < 0) {
        *p++ = '-';
        return LOG_PutU64(p, 0u - (uint64_t)v);
    }
    return LOG_PutU64(p, (uint64_t)v);
}

// Six decimals of a fraction 0..999999, leading zeros kept. f * 429497 is
// f / 10^4 in 32.32 fixed point (429497 = 2^32 / 10^4 rounded up, an error
// that stays below one unit of the last digit pair for every f < 10^6); each
// further pair comes from multiplying the 32 fraction bits by 100. Three
// short multiplications instead of a chain of divisions.
inline char *LOG_Put6(char *p, uint32_t f)
{
    uint64_t y = (uint64_t)f * 429497u;
    LOG_Put2(p, (uint32_t)(y >> 32));
    y = (uint64_t)(uint32_t)y * 100u;
    LOG_Put2(p + 2, (uint32_t)(y >> 32));
    y = (uint64_t)(uint32_t)y * 100u;
    LOG_Put2(p + 4, (uint32_t)(y >> 32));
    return p + 6;
}

// round(F * 15625 / 2^t), ties to even, for F < 2^53 and t >= 1.
inline uint32_t LOG_RoundScaled(uint64_t F, unsigned t)
{
    if (F < (UINT64_C(1) << 50)) {
        // F * 15625 < 2^64: one word.
        uint64_t P = F * 15625u;
        if (t >= 64) {
            // Quotient 0; only t == 64 can reach half (2^63).
            return (t == 64 && P > (UINT64_C(1) << 63)) ? 1u : 0u;
        }
        uint64_t q = P >> t;
        uint64_t r = P & ((UINT64_C(1) << t) - 1);
        uint64_t half = UINT64_C(1) << (t - 1);
        if (r > half || (r == half && (q & 1)))
            ++q;
        return (uint32_t)q;
    }
    // F >= 2^50 means s > 50, so t = s - 6 >= 45 here. Two words:
    // P = top * 2^32 + low, top < 2^36.
    uint64_t lo = (uint64_t)(uint32_t)F * 15625u;
    uint64_t hi = (uint64_t)(uint32_t)(F >> 32) * 15625u;
    uint64_t top = hi + (lo >> 32);
    uint32_t low = (uint32_t)lo;
    unsigned u = t - 32; // >= 13
    if (u >= 36)
        return 0; // P < 2^67 <= half
    uint64_t q = top >> u;
    uint64_t rtop = top & ((UINT64_C(1) << u) - 1);
    uint64_t halftop = UINT64_C(1) << (u - 1); // half = halftop * 2^32
    if (rtop > halftop || (rtop == halftop && (low != 0 || (q & 1))))
        ++q;
    return (uint32_t)q;
}

// Decimal text of the integer m * 2^e (m < 2^53, e > 10): a big integer in
// 32-bit words on the stack, divided down by 10^9.
char *LOG_PutBigInteger(char *p, uint64_t m, int e)
{
    enum { WORDS = 36 }; // 2^1024 needs 32 words
    uint32_t w[WORDS];
    for (int i = 0; i < WORDS; ++i)
        w[i] = 0;
    int word = e / 32, bit = e % 32;
    // m << bit spans up to three words.
    uint64_t lowPart = (m & 0xffffffffu) << bit;
    uint64_t highPart = (m >> 32) << bit;
    w[word] = (uint32_t)lowPart;
    uint64_t mid = (lowPart >> 32) + (uint32_t)highPart;
    w[word + 1] = (uint32_t)mid;
    w[word + 2] = (uint32_t)((highPart >> 32) + (mid >> 32));
    int used = word + 3;
    while (used > 0 && w[used - 1] == 0)
        --used;

    uint32_t groups[36]; // nine digits each: 309 digits need 35
    int n = 0;
    while (used > 0) {
        uint64_t rem = 0;
        for (int i = used - 1; i >= 0; --i) {
            uint64_t cur = (rem << 32) | w[i];
            w[i] = (uint32_t)(cur / 1000000000u);
            rem = cur % 1000000000u;
        }
        groups[n++] = (uint32_t)rem;
        while (used > 0 && w[used - 1] == 0)
            --used;
    }
    p = LOG_PutU32(p, groups[--n]);
    while (n > 0)
        p = LOG_Put9(p, groups[--n]);
    return p;
}

// Decimal digits of an integer part, no leading zeros ("0" for 0).
__attribute__((always_inline)) inline char *LOG_PutIntPart(char *p, uint64_t ipart)
{
    if (ipart < 100) {
        // One or two digits (gain 64 values always), without a branch.
        const char *d = LOG_Digits2 + 2 * ipart;
        const unsigned two = ipart >= 10;
        p[0] = d[1 - two];
        p[1] = d[1];
        p += 1 + two;
    } else if (ipart < 10000) {
        // Up to four digits, leading zeros skipped without a branch: the
        // digits are put together in a register (first digit in the lowest
        // byte), shifted down past the leading zeros, and stored in one go.
        const uint32_t v = (uint32_t)ipart;
        uint16_t hi, lo;
        memcpy(&hi, LOG_Digits2 + 2 * (v / 100), 2);
        memcpy(&lo, LOG_Digits2 + 2 * (v % 100), 2);
        const unsigned nd = 1u + (v >= 10) + (v >= 100) + (v >= 1000);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        const uint32_t w = ((uint32_t)hi << 16 | lo) << (8 * (4 - nd));
#else
        const uint32_t w = ((uint32_t)lo << 16 | hi) >> (8 * (4 - nd));
#endif
        memcpy(p, &w, 4);
        p += nd;
    } else {
        p = LOG_PutU64(p, ipart);
    }
    return p;
}

// "<ipart>.<frac>" with frac 0..999999 as six digits.
__attribute__((always_inline)) inline char *LOG_PutDecimal(char *p, uint64_t ipart, uint32_t frac)
{
    p = LOG_PutIntPart(p, ipart);
    *p++ = '.';
    return LOG_Put6(p, frac);
}

// Everything the fast path below does not cover: zero and almost zero,
// integers from 2^52 on, subnormals, infinities and NaNs. The sign is
// already written.
__attribute__((noinline, cold)) char *LOG_PutValueSlow(char *p, uint64_t bits);

__attribute__((always_inline)) inline char *LOG_PutValue(char *p, double value)
{
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    // The sign, without a branch: recorded values hover around zero.
    *p = '-';
    p += bits >> 63;
    unsigned biased = (unsigned)(bits >> 52) & 0x7ff;
    uint64_t m = bits & ((UINT64_C(1) << 52) - 1);

    // Every value a logger records lies in 2^-11 <= |v| < 2^52 unless it is
    // almost exactly zero: then s = -e is 1..63, the integer part is m >> s and
    // the fraction, shifted to the top of a 64-bit word, is exact. Its six
    // decimals are the top of G * 10^6 (at most 84 bits), and the 64 bits below
    // decide the rounding against one half.
    if ((unsigned)(biased - 1012) <= 62u) {
        m |= UINT64_C(1) << 52;
        const unsigned s = 1075 - biased;
        uint64_t ipart = m >> s;
        const uint64_t G = m << (64 - s);
#ifdef __SIZEOF_INT128__
        const unsigned __int128 prod = (unsigned __int128)G * 1000000u;
        const uint64_t low = (uint64_t)prod; // G * 10^6 mod 2^64
        uint32_t frac = (uint32_t)(prod >> 64);
#else
        // 32-bit targets: the same product from two 32x32->64 multiplications.
        const uint64_t a = (uint64_t)(uint32_t)G * 1000000u;         // < 2^52
        const uint64_t b = (uint64_t)(uint32_t)(G >> 32) * 1000000u; // < 2^52
        const uint64_t mid = b + (a >> 32);                          // G * 10^6 >> 32
        const uint64_t low = (mid << 32) | (uint32_t)a;              // G * 10^6 mod 2^64
        uint32_t frac = (uint32_t)(mid >> 32);
#endif
        const uint64_t half = UINT64_C(1) << 63;
        frac += (uint32_t)((low > half) | ((low == half) & (frac & 1)));
        if (frac == 1000000u) {
            ++ipart;
            frac = 0;
        }
        return LOG_PutDecimal(p, ipart, frac);
    }
    return LOG_PutValueSlow(p, bits);
}

char *LOG_PutValueSlow(char *p, uint64_t bits)
{
    unsigned biased = (unsigned)(bits >> 52) & 0x7ff;
    uint64_t m = bits & ((UINT64_C(1) << 52) - 1);
    if (biased == 0x7ff) {
        memcpy(p, m ? "nan" : "inf", 3);
        return p + 3;
    }
    int e;
    if (biased == 0) {
        e = -1074; // subnormal (or zero: m == 0 gives 0.000000 below)
    } else {
        m |= UINT64_C(1) << 52;
        e = (int)biased - 1075;
    }

    uint64_t ipart;
    uint32_t frac;
    if (e >= 0) {
        if (e > 10) {
            p = LOG_PutBigInteger(p, m, e);
            memcpy(p, ".000000", 7);
            return p + 7;
        }
        ipart = m << e; // < 2^63
        frac = 0;
    } else {
        unsigned s = (unsigned)-e;
        uint64_t F;
        if (s >= 64) {
            ipart = 0;
            F = m;
        } else {
            ipart = m >> s;
            F = m & ((UINT64_C(1) << s) - 1);
        }
        if (s <= 6) {
            frac = (uint32_t)F * (1000000u >> s); // exact
        } else {
            frac = LOG_RoundScaled(F, s - 6);
            if (frac == 1000000u) {
                ++ipart;
                frac = 0;
            }
        }
    }
    p = LOG_PutU64(p, ipart);
    *p++ = '.';
    return LOG_Put6(p, frac);
}

// A channel's scale. When raw * conversion - offset is exact in double for
// every int32 raw, the recorded value is X / 2^q with the integer
// X = raw * a - b, and its text comes from X by integer arithmetic alone.
// That holds when conversion = a / 2^q and offset = b / 2^q with integers
// |a| < 2^21 and |b| < 2^51 (so |raw * a| < 2^52 and |X| < 2^53: the product
// and the difference are both representable, so both roundings are exact).
// The usual scales qualify: 5000/2^29 = 625/2^26, 5000/2^23 = 625/2^20, with
// a float offset down to about 10^-6 in magnitude. q <= 44 keeps the
// fraction times 10^6 within 64 bits.
struct LOG_Channel {
    bool fixed;
    unsigned q;
    int32_t a;
    int64_t b;
    uint64_t mask, half;
    double off;
};

// x = k * 2^e with k odd; false for zero, infinities and NaNs.
bool LOG_SplitDyadic(double x, int64_t *k, int *e)
{
    uint64_t bits;
    memcpy(&bits, &x, sizeof bits);
    unsigned biased = (unsigned)(bits >> 52) & 0x7ff;
    uint64_t m = bits & ((UINT64_C(1) << 52) - 1);
    if (biased == 0x7ff)
        return false;
    if (biased == 0) {
        *e = -1074;
    } else {
        m |= UINT64_C(1) << 52;
        *e = (int)biased - 1075;
    }
    if (m == 0)
        return false;
    while (!(m & 1)) {
        m >>= 1;
        ++*e;
    }
    *k = (bits >> 63) ? -(int64_t)m : (int64_t)m;
    return true;
}

int LOG_BitLength(int64_t v)
{
    uint64_t u = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
    int n = 0;
    while (u) {
        u >>= 1;
        ++n;
    }
    return n;
}

void LOG_SetChannel(LOG_Channel *ch, double conversion, float offset)
{
    ch->fixed = false;
    ch->off = (double)offset;
    int64_t kc, ko = 0;
    int ec, eo = 0;
    if (!LOG_SplitDyadic(conversion, &kc, &ec))
        return;
    if (offset != 0.0f && !LOG_SplitDyadic((double)offset, &ko, &eo))
        return;
    int q = -ec;
    if (ko != 0 && -eo > q)
        q = -eo;
    if (q < 1 || q > 44)
        return;
    const int sa = ec + q, sb = eo + q; // both >= 0
    if (LOG_BitLength(kc) + sa > 21)
        return;
    if (ko != 0 && LOG_BitLength(ko) + sb > 51)
        return;
    ch->a = (int32_t)(kc * ((int64_t)1 << sa));
    ch->b = ko * ((int64_t)1 << sb);
    ch->q = (unsigned)q;
    ch->mask = (UINT64_C(1) << q) - 1;
    ch->half = UINT64_C(1) << (q - 1);
    ch->fixed = true;
}

__attribute__((always_inline)) inline char *LOG_PutChannelValue(char *p, const LOG_Channel &ch, int32_t raw,
                                                                double conversion)
{
    if (ch.fixed) {
        const int64_t X = (int64_t)raw * ch.a - ch.b;
        // X == 0 goes the general way, which knows the sign of a zero result.
        if (X != 0) {
            const uint64_t neg = (uint64_t)X >> 63;
            const uint64_t ax = ((uint64_t)X ^ (0 - neg)) + neg;
            *p = '-';
            p += neg;
            uint64_t ipart = ax >> ch.q;
            const uint64_t P = (ax & ch.mask) * 1000000u; // < 2^64
            uint32_t frac = (uint32_t)(P >> ch.q);
            const uint64_t r = P & ch.mask;
            frac += (uint32_t)((r > ch.half) | ((r == ch.half) & (frac & 1)));
            if (frac == 1000000u) {
                ++ipart;
                frac = 0;
            }
            return LOG_PutDecimal(p, ipart, frac);
        }
    }
    return LOG_PutValue(p, (double)raw * conversion - ch.off);
}

// Longest rows and trailer, for any values.
const size_t LOG_ROW2_MAX = 1 + 1 + LOG_VALUE_CHARS_MAX + 1;          // "3," value "\n"
const size_t LOG_ROW3_MAX = 1 + 1 + 20 + 1 + LOG_VALUE_CHARS_MAX + 1; // "3," row "," value "\n"
const size_t LOG_TRAILER_MAX = 2 + 20 + 1;                            // ",," ms "\n"

// The static buffer holds a whole block whenever every value is below 1e16
// in magnitude: such a row is at most 1+1+20+1+24+1 = 48 bytes. The formatter
// only starts a sweep when the buffer has room for its longest possible rows
// and the trailer, hence the extra room for one worst-case sweep.
const size_t LOG_ROW_TYPICAL_MAX = 48;
const size_t LOG_BUFFER_BYTES = (size_t)LOG_BLOCK_CHANNELS * LOG_BLOCK_COLUMNS * LOG_ROW_TYPICAL_MAX +
                                LOG_BLOCK_CHANNELS * LOG_ROW3_MAX + LOG_TRAILER_MAX;
alignas(4096) char LOG_Buffer[LOG_BUFFER_BYTES];

bool LOG_ArgsValid(int num, int sweeps)
{
    return num >= 1 && num <= LOG_BLOCK_CHANNELS && sweeps >= 0 && sweeps <= LOG_BLOCK_COLUMNS;
}

inline char *LOG_PutTrailer(char *p, int64_t elapsedMs)
{
    *p++ = ',';
    *p++ = ',';
    p = LOG_PutI64(p, elapsedMs);
    *p++ = '\n';
    return p;
}

// ",<row>,": the middle of a three-column row. Returns its length.
size_t LOG_SetRowText(char *text, int64_t row)
{
    char *r = text;
    *r++ = ',';
    r = LOG_PutI64(r, row);
    *r++ = ',';
    return (size_t)(r - text);
}

// Turns the text of row - 1 into that of row by counting up its digits;
// negative numbers and a carry into a new digit are written afresh.
inline size_t LOG_NextRowText(char *text, size_t len, int64_t row)
{
    if (row > 0) { // the previous number was not negative
        char *d = text + len - 2;
        while (*d == '9')
            *d-- = '0';
        if (*d != ',') {
            ++*d;
            return len;
        }
    }
    return LOG_SetRowText(text, row);
}

// One description of a block, formatted sweep range by sweep range so that
// a block too large for the buffer can go out in pieces.
struct LOG_BlockJob {
    const int32_t (*samples)[LOG_BLOCK_COLUMNS];
    int num;
    int sweeps;
    bool threeColumns;
    int64_t firstRow;
    double conversion;
    const float *offset;
    int64_t elapsedMs;
};

// The rows of one sweep, the general way: each channel on its own path.
// Always inlined with a constant num, so that the channel loop unrolls.
__attribute__((always_inline)) inline char *LOG_PutSweep(char *p, const LOG_BlockJob &job,
                                                         const LOG_Channel *ch, int num, int c,
                                                         const char *rowText, size_t rowLen)
{
    for (int i = 0; i < num; ++i) {
        *p++ = (char)('0' + i);
        if (rowText) {
            // A fixed-size copy is a few moves; the room is there (rowMax).
            memcpy(p, rowText, 24);
            p += rowLen;
        } else {
            *p++ = ',';
        }
        p = LOG_PutChannelValue(p, ch[i], job.samples[i][c], job.conversion);
        *p++ = '\n';
    }
    return p;
}

// ---- the integer path of a whole sweep ---------------------------------------
//
// In a real recording every channel is on the integer path (LOG_Channel.fixed)
// and, once brought to the same q, shares its shift, mask and rounding
// constant. The loop below is what a block write spends its time in, so it
// is kept lean: per-channel constants in registers, no per-row branch that
// real data would take both ways, digits three at a time from tables, and
// the tail ".dddddd\n" of every row built in a register and stored with one
// 8-byte write.
//
// Most often the common q is at most 32 (625/2^26 at gain 64, 625/2^20 at
// gain 1, and a zero offset or a float one of at least about 0.002 in
// magnitude, whose last bit is then worth 2^-32 or more) and X can be taken to
// q = 32 itself: the integer part is then the upper word of |X| and the
// fraction its lower word, so no shift by a variable amount is left, and on
// a 32-bit processor the fraction's product with 10^6 is a single
// 32x32->64 multiplication.

enum LOG_Scale { LOG_SCALE_NONE, LOG_SCALE_COMMON, LOG_SCALE_32 };

// Brings the channels in use to the largest q among them (a and b shifted
// left by the difference: X / 2^q stays the same number), and tells whether
// they can go on to q = 32. LOG_SCALE_NONE if a channel is not on the integer
// path or would leave its bounds.
LOG_Scale LOG_CommonScale(LOG_Channel *ch, int num)
{
    unsigned q = 0;
    for (int i = 0; i < num; ++i) {
        if (!ch[i].fixed)
            return LOG_SCALE_NONE;
        if (ch[i].q > q)
            q = ch[i].q;
    }
    for (int i = 0; i < num; ++i) {
        const int d = (int)(q - ch[i].q);
        if (LOG_BitLength(ch[i].a) + d > 21 || LOG_BitLength(ch[i].b) + d > 51)
            return LOG_SCALE_NONE;
    }
    bool to32 = q <= 32;
    for (int i = 0; i < num; ++i) {
        const int d = (int)(q - ch[i].q);
        ch[i].a = (int32_t)((int64_t)ch[i].a * ((int64_t)1 << d));
        ch[i].b = ch[i].b * ((int64_t)1 << d);
        ch[i].q = q;
        ch[i].mask = (UINT64_C(1) << q) - 1;
        ch[i].half = UINT64_C(1) << (q - 1);
        // At q = 32: |raw * a| < 2^31 * 2^31 and |b| < 2^61, so X stays well
        // inside 64 bits and its integer part inside 31.
        if (LOG_BitLength(ch[i].a) + (int)(32 - q) > 31 || LOG_BitLength(ch[i].b) + (int)(32 - q) > 61)
            to32 = false;
    }
    return to32 ? LOG_SCALE_32 : LOG_SCALE_COMMON;
}

// Three-digit tables, four bytes an entry so that an entry is one aligned
// load (4 KB each, built by the compiler):
//  - LOG_Digits3: "000" ... "999", leading zeros kept (fractions);
//  - LOG_Int3: 0 ... 999 without leading zeros, the digits first and the
//    digit count in the last byte (integer parts).
struct LOG_Text3Table {
    char d[1000][4];
};
constexpr LOG_Text3Table LOG_MakeText3(bool leadingZeros)
{
    LOG_Text3Table t{};
    for (int i = 0; i < 1000; ++i) {
        const char digits[3] = {(char)('0' + i / 100), (char)('0' + i / 10 % 10), (char)('0' + i % 10)};
        const int n = leadingZeros ? 3 : 1 + (i >= 10) + (i >= 100);
        for (int k = 0; k < n; ++k)
            t.d[i][k] = digits[3 - n + k];
        if (!leadingZeros)
            t.d[i][3] = (char)n;
    }
    return t;
}
alignas(64) constexpr LOG_Text3Table LOG_Digits3 = LOG_MakeText3(true);
alignas(64) constexpr LOG_Text3Table LOG_Int3 = LOG_MakeText3(false);

inline uint32_t LOG_Load32(const char *s)
{
    uint32_t w;
    memcpy(&w, s, 4);
    return w;
}

// ".dddddd\n" for a fraction 0..999999, stored with one 8-byte write: the
// fraction split into two halves of three digits, each one table look-up.
// f * 4294968 / 2^32 is f / 1000 rounded down for every f < 10^6 (4294968 =
// 2^32 / 1000 rounded up; the excess stays below 1/1000 over that range).
inline void LOG_PutFractionLine(char *p, uint32_t f)
{
    const uint32_t hi = (uint32_t)(((uint64_t)f * 4294968u) >> 32);
    const uint32_t lo = f - hi * 1000u;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    p[0] = '.';
    memcpy(p + 1, LOG_Digits3.d[hi], 3);
    memcpy(p + 4, LOG_Digits3.d[lo], 3);
    p[7] = '\n';
#else
    const uint64_t w = (uint64_t)'.' | (uint64_t)LOG_Load32(LOG_Digits3.d[hi]) << 8 |
                       (uint64_t)LOG_Load32(LOG_Digits3.d[lo]) << 32 |
                       (uint64_t)'\n'
                           << 56;
    memcpy(p, &w, 8);
#endif
}

// Value text and line end of X / 2^q for X != 0; mask = 2^q - 1 and
// halfLess1 = 2^(q-1) - 1. Inlined with q = 32 the shifts are constants.
//
// The six decimals are round(fraction * 10^6 / 2^q), ties to even, in one
// expression: adding 2^(q-1) - 1, plus one more when the truncated result is
// odd, carries into the quotient exactly when the remainder is above one
// half, or equal to it with an odd quotient. With q <= 44 the sum stays
// below 2^64 (fraction * 10^6 < 2^44 * 10^6 < 2^64 - 2^44).
__attribute__((always_inline)) inline char *LOG_PutFixedLine(char *p, int64_t X, unsigned q, uint64_t mask,
                                                             uint64_t halfLess1)
{
    const bool neg = X < 0;
    const uint64_t ax = neg ? 0 - (uint64_t)X : (uint64_t)X;
    *p = '-';
    p += neg;
    uint64_t ipart = ax >> q;
    const uint64_t P = (ax & mask) * 1000000u;
    uint32_t frac = (uint32_t)((P + halfLess1 + ((P >> q) & 1)) >> q);
    if (__builtin_expect(frac == 1000000u, 0)) {
        ++ipart;
        frac = 0;
    }
    if (ipart < 1000) {
        // Up to three digits and their count from one look-up; the bytes
        // stored after the digits are overwritten by the fraction.
        const uint32_t w = LOG_Load32(LOG_Int3.d[ipart]);
        memcpy(p, &w, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        p += w & 0xff;
#else
        p += w >> 24;
#endif
    } else {
        p = LOG_PutIntPart(p, ipart);
    }
    LOG_PutFractionLine(p, frac);
    return p + 8;
}

// A zero result goes the general way, which knows its sign.
__attribute__((noinline)) char *LOG_PutZeroLine(char *p, const LOG_BlockJob &job, const LOG_Channel &ch,
                                                int32_t raw)
{
    p = LOG_PutValue(p, (double)raw * job.conversion - ch.off);
    *p++ = '\n';
    return p;
}

inline void LOG_LoadRowWords(const char *text, uint64_t *t0, uint64_t *t1, uint64_t *t2)
{
    memcpy(t0, text, 8);
    memcpy(t1, text + 8, 8);
    memcpy(t2, text + 16, 8);
}

// Where the last digit of a row text ",<row>," of len bytes sits when the
// text is held as 64-bit words: its word and its bit position there.
inline void LOG_LastDigitAt(size_t len, unsigned *word, unsigned *shift)
{
    const size_t at = len - 2;
    *word = (unsigned)(at / 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    *shift = (unsigned)(8 * (7 - at % 8));
#else
    *shift = (unsigned)(8 * (at % 8));
#endif
}

// Sweeps c..cEnd-1 with every channel on the integer path at a common q (at
// q = 32 when to32). Always inlined with constant num, threeColumns and
// to32. rowText (three columns) holds ",<row>," of sweep c and is counted on
// to that of cEnd.
__attribute__((always_inline)) inline char *LOG_PutFixedSweeps(char *p, const LOG_BlockJob &job,
                                                               const LOG_Channel *ch, int num,
                                                               bool threeColumns, bool to32, int c, int cEnd,
                                                               char *rowText, size_t *rowLen, int64_t *row)
{
    // Local copies: stores through p (a char pointer) could alias anything
    // reached through a pointer, so these would be reloaded after every byte.
    const unsigned up = to32 ? 32 - ch[0].q : 0;
    int64_t a[LOG_BLOCK_CHANNELS], b[LOG_BLOCK_CHANNELS];
    const int32_t *raw[LOG_BLOCK_CHANNELS];
    for (int i = 0; i < num; ++i) {
        a[i] = (int64_t)ch[i].a * ((int64_t)1 << up);
        b[i] = ch[i].b * ((int64_t)1 << up);
        raw[i] = job.samples[i];
    }
    const unsigned q = to32 ? 32 : ch[0].q;
    const uint64_t mask = to32 ? UINT64_C(0xffffffff) : ch[0].mask;
    const uint64_t halfLess1 = to32 ? UINT64_C(0x7fffffff) : ch[0].half - 1;
    // The row text as three words. Counting it up a sweep is then, nine times
    // out of ten, one addition to the word holding its last digit; rewriting
    // single bytes and reading the text back as words would stall every
    // sweep (a load can't be forwarded from several smaller stores).
    uint64_t t0 = 0, t1 = 0, t2 = 0;
    size_t len = 0;
    int64_t r = 0;
    unsigned lastWord = 0, lastShift = 0;
    if (threeColumns) {
        LOG_LoadRowWords(rowText, &t0, &t1, &t2);
        len = *rowLen;
        r = *row;
        LOG_LastDigitAt(len, &lastWord, &lastShift);
    }
    for (; c < cEnd; ++c) {
#pragma GCC unroll 4
        for (int i = 0; i < num; ++i) {
            *p = (char)('0' + i);
            if (threeColumns) {
                memcpy(p + 1, &t0, 8);
                memcpy(p + 9, &t1, 8);
                memcpy(p + 17, &t2, 8);
                p += 1 + len;
            } else {
                p[1] = ',';
                p += 2;
            }
            const int32_t v = raw[i][c];
            const int64_t X = (int64_t)v * a[i] - b[i];
            if (__builtin_expect(X != 0, 1)) {
                p = LOG_PutFixedLine(p, X, q, mask, halfLess1);
            } else {
                p = LOG_PutZeroLine(p, job, ch[i], v);
            }
        }
        if (threeColumns) {
            r = (int64_t)((uint64_t)r + 1);
            uint64_t &last = lastWord == 0 ? t0 : lastWord == 1 ? t1 : t2;
            if (r > 0 && ((last >> lastShift) & 0xff) != '9') {
                last += UINT64_C(1) << lastShift;
            } else {
                char t[24];
                memcpy(t, &t0, 8);
                memcpy(t + 8, &t1, 8);
                memcpy(t + 16, &t2, 8);
                len = LOG_NextRowText(t, len, r);
                LOG_LoadRowWords(t, &t0, &t1, &t2);
                LOG_LastDigitAt(len, &lastWord, &lastShift);
            }
        }
    }
    if (threeColumns) {
        memcpy(rowText, &t0, 8);
        memcpy(rowText + 8, &t1, 8);
        memcpy(rowText + 16, &t2, 8);
        *rowLen = len;
        *row = r;
    }
    return p;
}

// Formats the sweeps from *col on while they fit into [p, end) with their
// longest possible rows (and always the trailer after the last sweep, for
// which room is kept). Advances *col; returns the new end of the text.
char *LOG_FormatSweeps(const LOG_BlockJob &job, int *col, char *p, const char *end)
{
    const int num = job.num;
    LOG_Channel ch[LOG_BLOCK_CHANNELS];
    for (int i = 0; i < num; ++i)
        LOG_SetChannel(&ch[i], job.conversion, job.offset[i]);
    const size_t rowMax = job.threeColumns ? LOG_ROW3_MAX : LOG_ROW2_MAX;
    const size_t sweepRowsMax = (size_t)num * rowMax;

    // The row number is the same for all channels of a sweep, and grows by
    // one from sweep to sweep: its text ",<row>," is counted up in place.
    int c = *col;
    char rowBuf[24];
    const char *rowText = nullptr;
    size_t rowLen = 0;
    int64_t row = (int64_t)((uint64_t)job.firstRow + (uint64_t)c);
    if (job.threeColumns) {
        rowLen = LOG_SetRowText(rowBuf, row);
        rowText = rowBuf;
    }

    const LOG_Scale scale = LOG_CommonScale(ch, num);
    if (scale != LOG_SCALE_NONE) {
        // A sweep starts only while its longest possible rows and the trailer
        // still fit. Rather than checking that before every sweep, run as many
        // sweeps as the room left holds at their longest, then look again: the
        // rows are far shorter than their longest, so a handful of rounds fill
        // the buffer as far as the check sweep by sweep would.
        const int kind = ((num - 1) * 2 + (job.threeColumns ? 1 : 0)) * 2 + (scale == LOG_SCALE_32 ? 1 : 0);
        for (;;) {
            const size_t room = (size_t)(end - p);
            if (c >= job.sweeps || room < sweepRowsMax + LOG_TRAILER_MAX)
                break;
            const size_t fit = (room - LOG_TRAILER_MAX) / sweepRowsMax;
            const int e = fit < (size_t)(job.sweeps - c) ? c + (int)fit : job.sweeps;
            char *const rb = rowBuf;
            switch (kind) {
            case 0:
                p = LOG_PutFixedSweeps(p, job, ch, 1, false, false, c, e, rb, &rowLen, &row);
                break;
            case 1:
                p = LOG_PutFixedSweeps(p, job, ch, 1, false, true, c, e, rb, &rowLen, &row);
                break;
            case 2:
                p = LOG_PutFixedSweeps(p, job, ch, 1, true, false, c, e, rb, &rowLen, &row);
                break;
            case 3:
                p = LOG_PutFixedSweeps(p, job, ch, 1, true, true, c, e, rb, &rowLen, &row);
                break;
            case 4:
                p = LOG_PutFixedSweeps(p, job, ch, 2, false, false, c, e, rb, &rowLen, &row);
                break;
            case 5:
                p = LOG_PutFixedSweeps(p, job, ch, 2, false, true, c, e, rb, &rowLen, &row);
                break;
            case 6:
                p = LOG_PutFixedSweeps(p, job, ch, 2, true, false, c, e, rb, &rowLen, &row);
                break;
            case 7:
                p = LOG_PutFixedSweeps(p, job, ch, 2, true, true, c, e, rb, &rowLen, &row);
                break;
            case 8:
                p = LOG_PutFixedSweeps(p, job, ch, 3, false, false, c, e, rb, &rowLen, &row);
                break;
            case 9:
                p = LOG_PutFixedSweeps(p, job, ch, 3, false, true, c, e, rb, &rowLen, &row);
                break;
            case 10:
                p = LOG_PutFixedSweeps(p, job, ch, 3, true, false, c, e, rb, &rowLen, &row);
                break;
            case 11:
                p = LOG_PutFixedSweeps(p, job, ch, 3, true, true, c, e, rb, &rowLen, &row);
                break;
            case 12:
                p = LOG_PutFixedSweeps(p, job, ch, 4, false, false, c, e, rb, &rowLen, &row);
                break;
            case 13:
                p = LOG_PutFixedSweeps(p, job, ch, 4, false, true, c, e, rb, &rowLen, &row);
                break;
            case 14:
                p = LOG_PutFixedSweeps(p, job, ch, 4, true, false, c, e, rb, &rowLen, &row);
                break;
            case 15:
            default:
                p = LOG_PutFixedSweeps(p, job, ch, 4, true, true, c, e, rb, &rowLen, &row);
                break;
            }
            c = e;
        }
    } else {
        for (; c < job.sweeps && (size_t)(end - p) >= sweepRowsMax + LOG_TRAILER_MAX; ++c) {
            if (rowText && c != *col) {
                row = (int64_t)((uint64_t)row + 1);
                rowLen = LOG_NextRowText(rowBuf, rowLen, row);
            }
            switch (num) {
            case 1:
                p = LOG_PutSweep(p, job, ch, 1, c, rowText, rowLen);
                break;
            case 2:
                p = LOG_PutSweep(p, job, ch, 2, c, rowText, rowLen);
                break;
            case 3:
                p = LOG_PutSweep(p, job, ch, 3, c, rowText, rowLen);
                break;
            default:
                p = LOG_PutSweep(p, job, ch, 4, c, rowText, rowLen);
                break;
            }
        }
    }
    *col = c;
    if (c == job.sweeps && (size_t)(end - p) >= LOG_TRAILER_MAX) {
        p = LOG_PutTrailer(p, job.elapsedMs);
        *col = c + 1; // past the trailer: done
    }
    return p;
}

size_t LOG_FormatAll(char *buf, const LOG_BlockJob &job)
{
    int col = 0;
    // The caller's buffer holds the worst case, so one pass formats everything.
    const char *end = buf + LOG_BlockBytesMax(job.num, job.sweeps);
    return (size_t)(LOG_FormatSweeps(job, &col, buf, end) - buf);
}

// Flags of every open of the log for appending: created if missing, never
// truncated, every write at its end.
const int LOG_APPEND_FLAGS = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;

// open(2) through EINTR; -1 with errno on failure.
int LOG_Open(const char *path, int flags)
{
    int fd;
    do {
        fd = open(path, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// One append of a block in progress: the log open and locked against other
// writers, its size before the block, and how much of the block is in.
struct LOG_Append {
    int fd;
    int readFd;       // the same file for reading its last byte, or -1
    bool regular;     // a regular file (not a FIFO or a device)
    off_t sizeBefore; // under the lock: nobody else's bytes come after it
    off_t written;    // bytes of this append that reached the file
};

// write(2) of all len bytes, through EINTR and partial writes. 0 or errno.
int LOG_WriteAll(LOG_Append *a, const char *p, size_t len)
{
    while (len > 0) {
        ssize_t n = write(a->fd, p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO; // no progress: give up rather than spin
        a->written += n;
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

// The log once more, for reading its last byte: through a second
// descriptor, so that the one the block goes through stays write-only (a
// FIFO opened for reading too would never see its reader go away). Opened
// before the lock is taken and closed only with the other one at the end:
// closing any descriptor of a file drops the process's fcntl locks on it.
// -1 when the file cannot be read by us (or is not the same file).
int LOG_OpenForLastByte(const char *path, const struct stat &written)
{
    int rfd = LOG_Open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (rfd >= 0 && (fstat(rfd, &st) != 0 || st.st_dev != written.st_dev || st.st_ino != written.st_ino)) {
        close(rfd);
        rfd = -1;
    }
    return rfd;
}

// 1 when the file's last byte is not a line end: the last line was cut (a
// power loss, or a run killed outright mid-write).
int LOG_EndsInCutLine(int rfd, off_t size)
{
    if (rfd < 0 || size == 0)
        return 0; // nothing to go by, or nothing in the file
    char last = '\n';
    while (pread(rfd, &last, 1, size - 1) < 0 && errno == EINTR) {
    }
    return last != '\n';
}

// Opens the log for one block and takes its write lock: a second logger
// appending to the same file waits until this block is whole. A file that
// does not end in a line end gets one first, so that the cut line stays a
// line of its own and the block's first row is not glued onto it.
int LOG_AppendOpen(const char *path, LOG_Append *a)
{
    a->fd = -1;
    a->readFd = -1;
    a->regular = false;
    a->sizeBefore = 0;
    a->written = 0;
    a->fd = LOG_Open(path, LOG_APPEND_FLAGS);
    if (a->fd < 0)
        return errno;

    struct stat st;
    if (fstat(a->fd, &st) != 0)
        return errno;
    a->regular = S_ISREG(st.st_mode);
    if (!a->regular)
        return 0;
    a->readFd = LOG_OpenForLastByte(path, st);

    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET; // l_start 0, l_len 0: the whole file
    while (fcntl(a->fd, F_SETLKW, &lock) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == ENOLCK)
            break; // a file system without locks: append unlocked
        return errno;
    }
    // The size only now: another logger may have appended while we waited.
    if (fstat(a->fd, &st) != 0)
        return errno;
    a->sizeBefore = st.st_size;
    if (LOG_EndsInCutLine(a->readFd, st.st_size))
        return LOG_WriteAll(a, "\n", 1);
    return 0;
}

// Ends the append. A block written in full is made durable (fdatasync)
// before the logger takes its next reading; a failure of that counts as a
// failed append. After any failure the part that reached the file is cut
// back off, but only if the file has grown by exactly this append's bytes:
// nothing written by anyone else is ever removed. Returns err, or the errno
// of the sync or close when err was 0.
int LOG_AppendClose(LOG_Append *a, int err)
{
    if (a->fd < 0)
        return err;
    if (err == 0 && fdatasync(a->fd) != 0) {
        // A FIFO or a device has nothing to sync (EINVAL).
        if (a->regular || errno != EINVAL)
            err = errno;
    }
    if (err != 0 && a->written > 0) {
        struct stat st;
        if (fstat(a->fd, &st) == 0 && st.st_size == a->sizeBefore + a->written) {
            while (ftruncate(a->fd, a->sizeBefore) != 0 && errno == EINTR) {
            }
        }
    }
    // Closing releases the lock.
    if (close(a->fd) != 0 && err == 0 && errno != EINTR)
        err = errno;
    if (a->readFd >= 0)
        close(a->readFd);
    a->fd = a->readFd = -1;
    return err;
}

int LOG_WriteJob(const char *path, const LOG_BlockJob &job)
{
    if (!LOG_ArgsValid(job.num, job.sweeps))
        return EINVAL;
    const int savedErrno = errno;

    // The first piece is formatted before the file is opened: it holds the
    // whole block in every real case, so the file is open (and locked) only
    // for the write.
    int col = 0;
    char *end = LOG_FormatSweeps(job, &col, LOG_Buffer, LOG_Buffer + LOG_BUFFER_BYTES);

    LOG_Append a;
    int err = LOG_AppendOpen(path, &a);
    while (err == 0) {
        err = LOG_WriteAll(&a, LOG_Buffer, (size_t)(end - LOG_Buffer));
        if (err != 0 || col > job.sweeps)
            break;
        end = LOG_FormatSweeps(job, &col, LOG_Buffer, LOG_Buffer + LOG_BUFFER_BYTES);
    }
    err = LOG_AppendClose(&a, err);
    errno = savedErrno;
    return err;
}

} // namespace

size_t LOG_BlockBytesMax(int num, int sweeps)
{
    if (!LOG_ArgsValid(num, sweeps))
        return 0;
    return (size_t)num * (size_t)sweeps * LOG_ROW3_MAX + LOG_TRAILER_MAX;
}

size_t LOG_FormatValue(char *buf, double value)
{
    return (size_t)(LOG_PutValue(buf, value) - buf);
}

size_t LOG_FormatBlock2(char *buf, const int32_t (*samples)[LOG_BLOCK_COLUMNS], int num, int sweeps,
                        double conversion, const float *offset, int64_t elapsedMs)
{
    if (!LOG_ArgsValid(num, sweeps))
        return 0;
    const LOG_BlockJob job = {samples, num, sweeps, false, 0, conversion, offset, elapsedMs};
    return LOG_FormatAll(buf, job);
}

size_t LOG_FormatBlock3(char *buf, const int32_t (*samples)[LOG_BLOCK_COLUMNS], int num, int sweeps,
                        int64_t firstRow, double conversion, const float *offset, int64_t elapsedMs)
{
    if (!LOG_ArgsValid(num, sweeps))
        return 0;
    const LOG_BlockJob job = {samples, num, sweeps, true, firstRow, conversion, offset, elapsedMs};
    return LOG_FormatAll(buf, job);
}

int LOG_CheckAppendable(const char *path)
{
    const int savedErrno = errno;
    int fd = LOG_Open(path, LOG_APPEND_FLAGS);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0)
        close(fd);
    errno = savedErrno;
    return err;
}

int LOG_WriteBlock2(const char *path, const int32_t (*samples)[LOG_BLOCK_COLUMNS], int num, int sweeps,
                    double conversion, const float *offset, int64_t elapsedMs)
{
    const LOG_BlockJob job = {samples, num, sweeps, false, 0, conversion, offset, elapsedMs};
    return LOG_WriteJob(path, job);
}

int LOG_WriteBlock3(const char *path, const int32_t (*samples)[LOG_BLOCK_COLUMNS], int num, int sweeps,
                    int64_t firstRow, double conversion, const float *offset, int64_t elapsedMs)
{
    const LOG_BlockJob job = {samples, num, sweeps, true, firstRow, conversion, offset, elapsedMs};
    return LOG_WriteJob(path, job);
}
