// SPDX-License-Identifier: GPL-3.0-or-later
// The block formatter against the C library's printf, and the append's
// whole-or-nothing behaviour on real files.
#include "LOG_Block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const double kGain1 = 5000.0 / 8388608.0;    // mV per code, 5000 / 2^23
const double kGain64 = 5000.0 / 536870912.0; // mV per code, 5000 / 2^29
const int32_t kCodeMin = -8388608;
const int32_t kCodeMax = 8388607;

// How many values each randomized family checks. Lowered under emulation
// through LOG_BLOCK_TEST_VALUES.
long valueCount()
{
    const char *env = std::getenv("LOG_BLOCK_TEST_VALUES");
    if (env && *env) {
        long n = std::strtol(env, nullptr, 10);
        if (n > 0)
            return n;
    }
    return 1000000;
}

std::string printfValue(double v)
{
    char buf[400];
    int n = std::snprintf(buf, sizeof buf, "%f", v);
    return std::string(buf, (size_t)n);
}

std::string ourValue(double v)
{
    char buf[LOG_VALUE_CHARS_MAX + 8];
    std::memset(buf, 'X', sizeof buf);
    size_t n = LOG_FormatValue(buf, v);
    EXPECT_LE(n, (size_t)LOG_VALUE_CHARS_MAX);
    EXPECT_EQ(buf[n], 'X') << "wrote past the returned length";
    return std::string(buf, n);
}

// Runs `gen` count times and compares every value; stops after a few
// mismatches so a broken formatter does not flood the output.
template <class Gen> void compareMany(const char *family, long count, Gen gen)
{
    int failures = 0;
    for (long i = 0; i < count && failures < 10; ++i) {
        double v = gen();
        std::string want = printfValue(v);
        std::string got = ourValue(v);
        if (want != got) {
            ++failures;
            ADD_FAILURE() << family << ": value " << std::hexfloat << v << " printf \"" << want
                          << "\" ours \"" << got << "\"";
        }
    }
}

float randomOffset(std::mt19937_64 &rng)
{
    // Offsets of a real input sit within the gain-64 range; a few far ones
    // too, since nothing in the formatter may rely on that.
    std::uniform_real_distribution<float> near(-78.125f, 78.125f);
    std::uniform_real_distribution<float> far(-6000.0f, 6000.0f);
    return (rng() % 8 == 0) ? far(rng) : near(rng);
}

TEST(LogFormatValue, SpecialValuesMatchPrintf)
{
    const double tiny = std::numeric_limits<double>::denorm_min();
    const double cases[] = {
        0.0, -0.0, 1.0, -1.0, 0.5, 0.0078125, -0.0078125, 0.0234375, 1.0 / 256, 3.0 / 256,
        // Round-half-even on exact ties.
        0.0000005, -0.0000005, 0.0000015, 0.0000025, 0.9999995, 999999.9999995, 0.4999995,
        // Values that print as -0.000000.
        -1e-7, -4.9e-7, -1e-300, -tiny, tiny, 1e-7,
        // Full scales at both gains, with and without an offset.
        kCodeMin * kGain1, kCodeMax * kGain1, kCodeMin * kGain64, kCodeMax * kGain64,
        kCodeMin * kGain64 - (double)78.125f, kCodeMax * kGain64 - (double)-78.125f, kGain64, -kGain64,
        kGain1,
        // Around the word boundaries of the exact arithmetic.
        std::ldexp(1.0, -13), std::ldexp(1.0, -14), std::ldexp(1.0, 10), std::ldexp(1.0, 52),
        std::ldexp(1.0, 53), std::ldexp(1.0, 62), std::ldexp(1.0, 63), std::ldexp(1.0, 64),
        std::nextafter(std::ldexp(1.0, 63), 0.0), std::nextafter(std::ldexp(1.0, 64), 0.0),
        std::nextafter(4.0, 0.0), std::nextafter(8.0, 0.0), std::ldexp(1.0, -1022),
        std::nextafter(std::ldexp(1.0, -1022), 0.0),
        // Integers and big values.
        4294967295.0, 4294967296.0, 999999999.0, 1e9, 1e15, 1e16, 1e22, 1e23, -1e23, 1.7976931348623157e308,
        -1.7976931348623157e308, 123456789012345678.0, std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
        -std::numeric_limits<double>::quiet_NaN()};
    for (double v : cases)
        EXPECT_EQ(printfValue(v), ourValue(v)) << std::hexfloat << v;
}

TEST(LogFormatValue, RecordedValuesAtBothGainsMatchPrintf)
{
    std::mt19937_64 rng(1);
    std::uniform_int_distribution<int32_t> code(kCodeMin, kCodeMax);
    const long n = valueCount();
    for (double conversion : {kGain1, kGain64}) {
        compareMany("random code", n, [&] {
            float off = randomOffset(rng);
            return (double)code(rng) * conversion - (double)off;
        });
    }
    // Codes near zero: the small values and the ones that round to -0.000000.
    std::uniform_int_distribution<int32_t> small(-64, 64);
    compareMany("small code", n / 4, [&] {
        std::uniform_real_distribution<float> offs(-0.001f, 0.001f);
        return (double)small(rng) * kGain64 - (double)offs(rng);
    });
}

TEST(LogFormatValue, ExactTiesRoundToEven)
{
    // The only values exactly halfway between two six-decimal numbers are
    // odd multiples of 1/128 (= 0.0078125).
    std::mt19937_64 rng(2);
    const long n = valueCount();
    compareMany("tie below 2^20", n / 2, [&] {
        int64_t j = (int64_t)(rng() % (UINT64_C(1) << 27)) * 2 + 1;
        return ((rng() & 1) ? 1.0 : -1.0) * (double)j / 128.0;
    });
    compareMany("tie below 8", n / 8, [&] {
        int64_t j = (int64_t)(rng() % 512) * 2 + 1;
        return ((rng() & 1) ? 1.0 : -1.0) * (double)j / 128.0;
    });
    compareMany("tie up to 2^46", n / 4, [&] {
        int64_t j = (int64_t)(rng() >> 11) | 1; // odd, below 2^53: exact
        return ((rng() & 1) ? 1.0 : -1.0) * std::ldexp((double)j, -7);
    });
    // Ties built from codes: raw * 5000/2^23 is an odd multiple of 1/128 for
    // raw = 8192 * odd, and at gain 64 for raw = 524288 * odd.
    for (int32_t raw = kCodeMin; raw <= kCodeMax - 8191; raw += 8192) {
        EXPECT_EQ(printfValue(raw * kGain1), ourValue(raw * kGain1)) << raw;
        EXPECT_EQ(printfValue(raw * kGain64), ourValue(raw * kGain64)) << raw;
    }
}

TEST(LogFormatValue, NeighboursOfRoundingBoundariesMatchPrintf)
{
    // Doubles a few ulps either side of n + 0.5 millionths: the remainder
    // comparison decides each of them.
    std::mt19937_64 rng(3);
    std::uniform_int_distribution<int64_t> millionths(-200000000000LL, 200000000000LL);
    long k = 0;
    double v = 0.0;
    compareMany("boundary", valueCount(), [&] {
        if (k % 8 == 0)
            v = ((double)millionths(rng) + 0.5) / 1e6;
        double w = v;
        for (long s = 0; s < (k % 8) - 3; ++s)
            w = std::nextafter(w, HUGE_VAL);
        for (long s = 0; s < 3 - (k % 8); ++s)
            w = std::nextafter(w, -HUGE_VAL);
        ++k;
        return w;
    });
}

TEST(LogFormatValue, AnyBitPatternMatchesPrintf)
{
    // Every exponent, subnormals, huge integers, infinities and NaNs.
    std::mt19937_64 rng(4);
    compareMany("bit pattern", valueCount() / 10, [&] {
        uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    });
    // Exponents where the values have few digits are the ones a logger
    // actually produces: weight them.
    std::uniform_int_distribution<int> exponent(-40, 70);
    compareMany("moderate exponent", valueCount() / 2, [&] {
        double mant = (double)(rng() >> 11) / 9007199254740992.0; // [0, 1)
        return ((rng() & 1) ? 1.0 : -1.0) * std::ldexp(mant, exponent(rng));
    });
}

// ---- whole blocks ----------------------------------------------------------

struct Samples {
    int32_t raw[LOG_BLOCK_CHANNELS][LOG_BLOCK_COLUMNS];
};

// Codes that follow a signal around a level, as a real input does.
std::unique_ptr<Samples> signalSamples(uint64_t seed)
{
    auto s = std::make_unique<Samples>();
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> noise(0.0, 3000.0);
    for (int i = 0; i < LOG_BLOCK_CHANNELS; ++i) {
        double level = (double)((int64_t)(rng() % 16000000) - 8000000);
        for (int c = 0; c < LOG_BLOCK_COLUMNS; ++c) {
            double x = level + 200000.0 * std::sin(c / 50.0 + i) + noise(rng);
            s->raw[i][c] = (int32_t)std::lround(std::fmin(std::fmax(x, kCodeMin), kCodeMax));
        }
    }
    // Full scales and zero somewhere in every row.
    for (int i = 0; i < LOG_BLOCK_CHANNELS; ++i) {
        s->raw[i][1] = kCodeMin;
        s->raw[i][2] = kCodeMax;
        s->raw[i][3] = 0;
    }
    return s;
}

std::string printfBlock(const Samples &s, int num, int sweeps, bool three, long long firstRow,
                        double conversion, const float *offset, long long elapsed)
{
    std::string out;
    char line[512];
    for (int c = 0; c < sweeps; ++c) {
        for (int i = 0; i < num; ++i) {
            double v = (double)s.raw[i][c] * conversion - (double)offset[i];
            int n = three ? std::snprintf(line, sizeof line, "%d,%lld,%f\n", i, firstRow + c, v)
                          : std::snprintf(line, sizeof line, "%d,%f\n", i, v);
            out.append(line, (size_t)n);
        }
    }
    int n = std::snprintf(line, sizeof line, ",,%lli\n", elapsed);
    out.append(line, (size_t)n);
    return out;
}

std::string formatBlock(const Samples &s, int num, int sweeps, bool three, int64_t firstRow,
                        double conversion, const float *offset, int64_t elapsed)
{
    size_t cap = LOG_BlockBytesMax(num, sweeps);
    std::vector<char> buf(cap + 16, 'X');
    size_t n = three ? LOG_FormatBlock3(buf.data(), s.raw, num, sweeps, firstRow, conversion, offset, elapsed)
                     : LOG_FormatBlock2(buf.data(), s.raw, num, sweeps, conversion, offset, elapsed);
    EXPECT_LE(n, cap);
    return std::string(buf.data(), n);
}

struct BlockCase {
    int num;
    int sweeps;
    bool three;
    int64_t firstRow;
    double conversion;
    int64_t elapsed;
};

TEST(LogFormatBlock, MatchesPrintfRowByRow)
{
    auto s = signalSamples(5);
    const float offset[LOG_BLOCK_CHANNELS] = {-12.407654f, 0.0f, 0.0f, 0.0f};
    const float farOffset[LOG_BLOCK_CHANNELS] = {77.9f, -1.0e-7f, 3.0e9f, -5000.0f};
    const int64_t big = std::numeric_limits<int64_t>::max();
    const BlockCase cases[] = {
        {1, 1000, false, 0, kGain64, 10462},
        {2, 1000, false, 0, kGain64, 0},
        {4, 1000, false, 0, kGain1, -1},
        {3, 1, false, 0, kGain64, 5},
        {1, 0, false, 0, kGain64, 7}, // trailer alone
        {4, 0, true, 0, kGain64, std::numeric_limits<int64_t>::min()},
        {1, 10000, true, 0, kGain64, 123},
        {4, 10000, true, 10000, kGain64, 1234567},
        {2, 10000, true, 2147480000LL, kGain64, 99}, // row numbers cross 2^31
        {4, 10000, true, 4294967296LL - 5000, kGain1, 1},
        {3, 10000, true, big - 9999, kGain64, big}, // up to the largest row number
        {2, 100, true, -50, kGain64, 0},
    };
    for (const BlockCase &c : cases) {
        for (const float *off : {offset, farOffset}) {
            EXPECT_EQ(printfBlock(*s, c.num, c.sweeps, c.three, c.firstRow, c.conversion, off, c.elapsed),
                      formatBlock(*s, c.num, c.sweeps, c.three, c.firstRow, c.conversion, off, c.elapsed))
                << "num " << c.num << " sweeps " << c.sweeps << " three " << c.three << " firstRow "
                << c.firstRow;
        }
    }
}

TEST(LogFormatBlock, RandomScalesAndOffsetsMatchPrintf)
{
    // Blocks take a pure integer path for channels whose scale and offset make
    // the recorded value exact in double, and the general one otherwise: mix
    // scales and offsets on both sides of that line, and codes whose value is
    // exactly zero (of either sign).
    std::mt19937_64 rng(8);
    auto s = std::make_unique<Samples>();
    std::uniform_int_distribution<int32_t> code(kCodeMin, kCodeMax);
    const float offsetPool[] = {0.0f,
                                -0.0f,
                                -12.407654f,
                                78.125f,
                                -78.125f,
                                1.0e-6f,
                                -3.0e-7f,
                                1.0e-30f,
                                1.4e-45f,
                                3.0e9f,
                                -5000.0f,
                                0.0078125f,
                                (float)(1024 * kGain64)};
    const long blocks = std::max(4L, valueCount() / 4000);
    for (long b = 0; b < blocks; ++b) {
        double conversion;
        switch (b % 6) {
        case 0:
            conversion = kGain64;
            break;
        case 1:
            conversion = kGain1;
            break;
        case 2:
            conversion = -kGain64;
            break;
        case 3:
            conversion = std::ldexp((double)(int64_t)(rng() % (1u << 23)), -(int)(rng() % 50));
            break;
        case 4:
            conversion = std::ldexp((double)(rng() >> 11), -(int)(rng() % 80));
            break;
        default:
            conversion = std::uniform_real_distribution<double>(-1e-3, 1e-3)(rng);
            break;
        }
        float offset[LOG_BLOCK_CHANNELS];
        for (int i = 0; i < LOG_BLOCK_CHANNELS; ++i) {
            offset[i] = (rng() % 2) ? offsetPool[rng() % (sizeof offsetPool / sizeof offsetPool[0])]
                                    : randomOffset(rng);
        }
        const int sweeps = 1000;
        for (int i = 0; i < LOG_BLOCK_CHANNELS; ++i) {
            for (int c = 0; c < sweeps; ++c)
                s->raw[i][c] = code(rng);
            s->raw[i][0] = 0;
            s->raw[i][1] = 1024; // 1024 codes at gain 64 is exactly one of the offsets
            s->raw[i][2] =
                std::numeric_limits<int32_t>::min(); // beyond 24 bits: nothing may assume the range
            s->raw[i][3] = std::numeric_limits<int32_t>::max();
        }
        const bool three = b % 2;
        std::string want = printfBlock(*s, 4, sweeps, three, 0, conversion, offset, b);
        std::string got = formatBlock(*s, 4, sweeps, three, 0, conversion, offset, b);
        if (want != got) {
            size_t at = std::mismatch(want.begin(), want.end(), got.begin(), got.end()).first - want.begin();
            size_t line = want.rfind('\n', at == 0 ? 0 : at - 1);
            line = line == std::string::npos ? 0 : line + 1;
            ADD_FAILURE() << "conversion " << std::hexfloat << conversion << " offsets " << offset[0] << " "
                          << offset[1] << " " << offset[2] << " " << offset[3] << ": printf \""
                          << want.substr(line, 40) << "\" ours \"" << got.substr(line, 40) << "\"";
            break;
        }
    }
}

TEST(LogFormatBlock, ExactTiesInBlocksRoundToEven)
{
    // The block loop rounds on its own: codes whose value lies exactly halfway
    // between two sixth decimals (2^19 x odd at gain 64, 2^13 x odd at gain 1),
    // with offsets that keep the tie, move it, or are themselves a tie.
    auto s = std::make_unique<Samples>();
    const float offsets[][LOG_BLOCK_CHANNELS] = {
        {0.0f, 0.0f, 0.0f, 0.0f},
        {0.0078125f, -0.0078125f, 0.015625f, -12.407654f},
    };
    for (double conversion : {kGain64, kGain1}) {
        const int32_t step = conversion == kGain64 ? (1 << 19) : (1 << 13);
        const int32_t maxOdd = kCodeMax / step;
        for (int i = 0; i < LOG_BLOCK_CHANNELS; ++i) {
            for (int c = 0; c < LOG_BLOCK_COLUMNS; ++c) {
                int32_t odd = 2 * ((c * 7 + i) % (maxOdd + 1) / 2) + 1;
                if (odd > maxOdd)
                    odd -= 2;
                s->raw[i][c] = (c % 2 ? -1 : 1) * odd * step;
            }
        }
        for (const auto &off : offsets) {
            for (bool three : {false, true}) {
                EXPECT_EQ(printfBlock(*s, 4, 2500, three, 0, conversion, off, 1),
                          formatBlock(*s, 4, 2500, three, 0, conversion, off, 1))
                    << "conversion " << conversion << " three " << three << " offset " << off[0];
            }
        }
    }
    // The first value is a tie indeed, so this case checks what it says.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.7f", (double)(1 << 19) * kGain64);
    EXPECT_EQ(std::string(buf).back(), '5');
}

TEST(LogFormatBlock, RejectsOutOfRangeShapes)
{
    auto s = signalSamples(6);
    const float offset[LOG_BLOCK_CHANNELS] = {};
    char buf[64] = {};
    const int shapes[][2] = {{0, 10}, {5, 10}, {-1, 10}, {1, -1}, {1, LOG_BLOCK_COLUMNS + 1}};
    for (const auto &sh : shapes) {
        EXPECT_EQ(0u, LOG_BlockBytesMax(sh[0], sh[1]));
        EXPECT_EQ(0u, LOG_FormatBlock2(buf, s->raw, sh[0], sh[1], kGain64, offset, 0));
        EXPECT_EQ(0u, LOG_FormatBlock3(buf, s->raw, sh[0], sh[1], 0, kGain64, offset, 0));
    }
    EXPECT_EQ('\0', buf[0]);
}

// ---- appends ---------------------------------------------------------------

class LogAppend : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/log_block_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        path_ = dir_ + "/MyFile2.csv";
        samples_ = signalSamples(7);
    }
    void TearDown() override
    {
        chmod(dir_.c_str(), 0700);
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0)
            ADD_FAILURE() << "could not remove " << dir_;
    }
    static std::string slurp(const std::string &p)
    {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void spit(const std::string &p, const std::string &text)
    {
        std::ofstream out(p, std::ios::binary);
        out << text;
    }
    std::string dir_, path_;
    std::unique_ptr<Samples> samples_;
    const float offset_[LOG_BLOCK_CHANNELS] = {-1.25f, 0.0f, 0.5f, 0.0f};
};

TEST_F(LogAppend, CreatesMissingFileAndAppendsAfterExistingContent)
{
    ASSERT_EQ(0, LOG_WriteBlock2(path_.c_str(), samples_->raw, 2, 1000, kGain64, offset_, 10462));
    std::string first = printfBlock(*samples_, 2, 1000, false, 0, kGain64, offset_, 10462);
    EXPECT_EQ(first, slurp(path_));
    struct stat st;
    ASSERT_EQ(0, stat(path_.c_str(), &st));
    EXPECT_EQ(
        0666 &
            ~[] {
                mode_t m = umask(0);
                umask(m);
                return m;
            }(),
        st.st_mode & 0777);

    ASSERT_EQ(0, LOG_WriteBlock3(path_.c_str(), samples_->raw, 4, 10000, 10000, kGain64, offset_, 20924));
    std::string second = printfBlock(*samples_, 4, 10000, true, 10000, kGain64, offset_, 20924);
    EXPECT_EQ(first + second, slurp(path_));
}

TEST_F(LogAppend, BlockOfHugeValuesGoesOutInPiecesButWhole)
{
    // Values near 1e300 make rows of ~330 bytes: 4 x 2500 of them are more
    // than the static buffer holds.
    const float offset[LOG_BLOCK_CHANNELS] = {};
    spit(path_, "before\n");
    ASSERT_EQ(0, LOG_WriteBlock3(path_.c_str(), samples_->raw, 4, 2500, 0, 1e300, offset, 5));
    EXPECT_EQ("before\n" + printfBlock(*samples_, 4, 2500, true, 0, 1e300, offset, 5), slurp(path_));
}

// Runs a block write in a child limited to `limit` bytes of file size, with
// SIGXFSZ ignored so that the write fails with EFBIG instead of killing it.
int writeWithSizeLimit(const char *path, const int32_t (*raw)[LOG_BLOCK_COLUMNS], double conversion,
                       const float *offset, off_t limit)
{
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {(rlim_t)limit, (rlim_t)limit};
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
            _exit(200);
        errno = 1234;
        int r = LOG_WriteBlock3(path, raw, 4, 10000, 0, conversion, offset, 77);
        if (errno != 1234)
            _exit(201);
        _exit(r);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(LogAppend, FailedWriteLeavesFileAsBefore)
{
    const float noOffset[LOG_BLOCK_CHANNELS] = {};
    struct Case {
        const char *name;
        double conversion;
        const float *offset;
        off_t extra; // limit above the size before the block
    } cases[] = {
        {"one write, cut short", kGain64, offset_, 100},
        {"one write, no byte fits", kGain64, offset_, 0},
        {"pieces, failing in a later piece", 1e300, noOffset, 3000000},
    };
    // The second ends in a cut line: the line end put before the block is
    // taken back with it.
    for (const std::string before : {"0,1.000000\n,,5\n", "0,1.000000\n,,5\n0,2.5"}) {
        for (const Case &c : cases) {
            spit(path_, before);
            EXPECT_EQ(EFBIG, writeWithSizeLimit(path_.c_str(), samples_->raw, c.conversion, c.offset,
                                                (off_t)before.size() + c.extra))
                << c.name;
            EXPECT_EQ(before, slurp(path_)) << c.name;
        }
    }
}

// A last line cut by a power loss (or a run killed outright) stays a line of
// its own: the block starts on a new line, and every old byte is kept.
TEST_F(LogAppend, CutLastLineGetsALineEndBeforeTheBlock)
{
    const std::string block = printfBlock(*samples_, 1, 1000, false, 0, kGain64, offset_, 9);
    const struct {
        std::string before, after;
    } cases[] = {
        {"", block},
        {"0,1.000000\n,,5\n", "0,1.000000\n,,5\n" + block},
        {"0,1.000000\n,,5\n3,10.0", "0,1.000000\n,,5\n3,10.0\n" + block},
        {",,", ",,\n" + block},
    };
    for (const auto &c : cases) {
        spit(path_, c.before);
        ASSERT_EQ(0, LOG_WriteBlock2(path_.c_str(), samples_->raw, 1, 1000, kGain64, offset_, 9));
        EXPECT_EQ(c.after, slurp(path_)) << c.before;
    }
}

// A second writer holds the log's lock while it appends: the block waits
// for it and goes after its bytes, and a block that then fails is cut back
// to where the other writer's bytes end, never into them.
TEST_F(LogAppend, WaitsForAnotherWritersLockAndKeepsItsBytes)
{
    const std::string other = "0,7.000000\n,,1\n";
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "block fails on the size limit" : "block fits");
        spit(path_, "");
        int ready[2];
        ASSERT_EQ(0, pipe(ready));
        pid_t holder = fork();
        if (holder == 0) {
            int fd = open(path_.c_str(), O_WRONLY | O_APPEND);
            struct flock lk = {};
            lk.l_type = F_WRLCK;
            lk.l_whence = SEEK_SET;
            if (fd < 0 || fcntl(fd, F_SETLK, &lk) != 0)
                _exit(1);
            if (write(ready[1], "x", 1) != 1)
                _exit(1);
            usleep(300 * 1000); // the block write has started waiting meanwhile
            if (write(fd, other.data(), other.size()) != (ssize_t)other.size())
                _exit(1);
            _exit(0); // releases the lock
        }
        close(ready[1]);
        char x;
        ASSERT_EQ(1, read(ready[0], &x, 1));
        close(ready[0]);
        if (failing) {
            EXPECT_EQ(EFBIG, writeWithSizeLimit(path_.c_str(), samples_->raw, kGain64, offset_,
                                                (off_t)other.size() + 1000));
        } else {
            ASSERT_EQ(0, LOG_WriteBlock2(path_.c_str(), samples_->raw, 1, 1000, kGain64, offset_, 9));
        }
        int status = 0;
        waitpid(holder, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::string expected = other;
        if (!failing)
            expected += printfBlock(*samples_, 1, 1000, false, 0, kGain64, offset_, 9);
        EXPECT_EQ(expected, slurp(path_));
    }
}

// The lock is held until the block is whole, not only while the append
// starts. A block of huge values goes out in two pieces with a long
// formatting step between them; another process watching the file finds
// the lock taken whenever the file is part way between its size before and
// after the block.
TEST_F(LogAppend, LockIsHeldUntilTheBlockIsWhole)
{
    const float noOffset[LOG_BLOCK_CHANNELS] = {};
    const std::string before = "0,1.000000\n,,5\n";
    const off_t after =
        (off_t)(before.size() + printfBlock(*samples_, 4, 2500, true, 0, 1e300, noOffset, 5).size());
    spit(path_, before);
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t watcher = fork();
    if (watcher == 0) {
        int fd = open(path_.c_str(), O_RDWR);
        if (fd < 0 || write(ready[1], "x", 1) != 1)
            _exit(3);
        long partWay = 0;
        struct stat st;
        for (int i = 0; i < 2000000; i++) {
            if (fstat(fd, &st) != 0)
                _exit(3);
            if (st.st_size >= after)
                break;
            if (st.st_size <= (off_t)before.size())
                continue;
            struct flock lk = {};
            lk.l_type = F_RDLCK;
            lk.l_whence = SEEK_SET;
            if (fcntl(fd, F_GETLK, &lk) != 0)
                _exit(3);
            // Still part way after the look: the lock was free mid-block.
            if (lk.l_type == F_UNLCK && fstat(fd, &st) == 0 && st.st_size < after)
                _exit(1);
            partWay++;
        }
        _exit(partWay > 0 ? 0 : 2);
    }
    close(ready[1]);
    char x;
    ASSERT_EQ(1, read(ready[0], &x, 1));
    close(ready[0]);
    ASSERT_EQ(0, LOG_WriteBlock3(path_.c_str(), samples_->raw, 4, 2500, 0, 1e300, noOffset, 5));
    int status = 0;
    waitpid(watcher, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(1, WEXITSTATUS(status)) << "the lock was free while the block was part way in";
    EXPECT_NE(2, WEXITSTATUS(status)) << "the watcher never saw the file part way";
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(after, (off_t)slurp(path_).size());
}

TEST_F(LogAppend, AppendableCheckChangesNoFile)
{
    spit(dir_ + "/plain", "x");
    ASSERT_EQ(0, mkdir((dir_ + "/sub").c_str(), 0777));
    spit(dir_ + "/kept.csv", "0,1.000000\n3,1");
    const struct {
        std::string path;
        int err;
    } cases[] = {
        {dir_ + "/kept.csv", 0},
        {dir_ + "/new.csv", 0},
        {dir_ + "/sub", EISDIR},
        {dir_ + "/plain/MyFile2.csv", ENOTDIR},
    };
    for (const auto &c : cases) {
        errno = 0;
        EXPECT_EQ(c.err, LOG_CheckAppendable(c.path.c_str())) << c.path;
        EXPECT_EQ(0, errno);
    }
    EXPECT_EQ("0,1.000000\n3,1", slurp(dir_ + "/kept.csv"));
    EXPECT_EQ("", slurp(dir_ + "/new.csv"));
    EXPECT_EQ(0, access((dir_ + "/new.csv").c_str(), F_OK));
}

TEST_F(LogAppend, UnopenableFileReturnsErrnoAndLeavesErrnoAlone)
{
    std::string path;
    int expected;
    if (geteuid() == 0) {
        // Root ignores permissions: use a path whose parent is a regular file.
        spit(dir_ + "/plain", "x");
        path = dir_ + "/plain/MyFile2.csv";
        expected = ENOTDIR;
    } else {
        ASSERT_EQ(0, chmod(dir_.c_str(), 0555));
        path = path_;
        expected = EACCES;
    }
    errno = 0;
    EXPECT_EQ(expected, LOG_WriteBlock2(path.c_str(), samples_->raw, 1, 1000, kGain64, offset_, 1));
    EXPECT_EQ(expected, LOG_WriteBlock3(path.c_str(), samples_->raw, 1, 1000, 0, kGain64, offset_, 1));
    EXPECT_EQ(0, errno);
}

TEST_F(LogAppend, OutOfRangeShapeTouchesNoFile)
{
    EXPECT_EQ(EINVAL, LOG_WriteBlock2(path_.c_str(), samples_->raw, 0, 1000, kGain64, offset_, 1));
    EXPECT_EQ(EINVAL, LOG_WriteBlock3(path_.c_str(), samples_->raw, 5, 1000, 0, kGain64, offset_, 1));
    EXPECT_EQ(EINVAL, LOG_WriteBlock3(path_.c_str(), samples_->raw, 1, LOG_BLOCK_COLUMNS + 1, 0, kGain64,
                                      offset_, 1));
    EXPECT_NE(0, access(path_.c_str(), F_OK));
}

} // namespace
