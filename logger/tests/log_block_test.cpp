// SPDX-License-Identifier: GPL-3.0-or-later
// The block writer against the C library's printf, and its whole-or-nothing
// append on real files.
#include "LOG_Block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "run_program.h"

using testsupport::readFile;
using testsupport::writeFile;

namespace {

const double kGain1 = 5000.0 / 8388608.0;    // mV per code, 5000 / 2^23
const double kGain64 = 5000.0 / 536870912.0; // mV per code, 5000 / 2^29
const int32_t kCodeMin = -8388608;
const int32_t kCodeMax = 8388607;

struct Samples {
    int32_t raw[LOG_BLOCK_CHANNELS][LOG_BLOCK_COLUMNS];
};

// Sweep c of s (its column) into the block, as the logger hands it over.
int addSweep(const Samples& s, int c, int num, LOG_LAYOUT layout, int64_t row, double conversion,
             const float* offset)
{
    int32_t sweep[LOG_BLOCK_CHANNELS];
    for (int i = 0; i < LOG_BLOCK_CHANNELS; ++i)
        sweep[i] = s.raw[i][c];
    return LOG_BlockAddSweep(layout, sweep, num, row, conversion, offset);
}

// What printf makes of the sweeps [from, to) of a block.
std::string printfRows(const Samples& s, int from, int to, int num, LOG_LAYOUT layout, long long firstRow,
                       double conversion, const float* offset)
{
    std::string out;
    char line[512];
    for (int c = from; c < to; ++c) {
        for (int i = 0; i < num; ++i) {
            double v = (double)s.raw[i][c] * conversion - (double)offset[i];
            int n = layout == LOG_THREE_COLUMN
                        ? std::snprintf(line, sizeof line, "%d,%lld,%f\n", i, firstRow + c, v)
                        : std::snprintf(line, sizeof line, "%d,%f\n", i, v);
            out.append(line, (size_t)n);
        }
    }
    return out;
}

std::string printfTrailer(long long elapsed)
{
    char line[64];
    int n = std::snprintf(line, sizeof line, ",,%lli\n", elapsed);
    return std::string(line, (size_t)n);
}

// A fresh directory with the log file's path in it, removed when the test passes.
class LogBlock : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = testsupport::tempDir("log-block");
        path_ = dir_ + "/MyFile2.csv";
        LOG_BlockClear();
    }

    // Sweeps [0, sweeps) of s into the block, one after the other.
    static void addSweeps(const Samples& s, int sweeps, int num, LOG_LAYOUT layout, int64_t firstRow,
                          double conversion, const float* offset)
    {
        for (int c = 0; c < sweeps; ++c)
            ASSERT_EQ(0, addSweep(s, c, num, layout, firstRow + c, conversion, offset)) << c;
    }

    // What one append of the block puts in an empty file.
    std::string appended(int64_t elapsed)
    {
        unlink(path_.c_str());
        EXPECT_EQ(0, LOG_BlockAppend(path_.c_str(), elapsed));
        return readFile(path_);
    }

    std::string dir_, path_;
};

// Every 24-bit code of [first, last] at one gain, through whole blocks and the
// file, against snprintf. The four channels of a sweep take four codes in a row, each with
// the offset of its channel; the offsets move on by one channel from block to
// block, so that each meets codes of every kind: 0 (the channels that are not
// corrected), a tie itself (2^-7), one that keeps the exact ties of the codes
// (2^19 x odd at gain 64, 2^13 x odd at gain 1) and a measured one. Under
// emulation LOG_BLOCK_TEST_STRIDE takes every n-th code only.
void expectCodesAsSnprintf(const std::string& path, double conversion, int32_t first, int32_t last)
{
    const float kOffsets[LOG_BLOCK_CHANNELS] = {0.0f, 0.0078125f, 0.0625f, -12.407654f};
    const char* env = std::getenv("LOG_BLOCK_TEST_STRIDE");
    const int64_t stride = env && std::atoll(env) > 0 ? std::atoll(env) : 1;
    const unsigned workers = std::max(1u, std::min(2u, std::thread::hardware_concurrency()));
    auto s = std::make_unique<Samples>();
    int64_t rows = 0;
    int64_t code = first;
    for (int block = 0; code <= last; ++block) {
        float offset[LOG_BLOCK_CHANNELS];
        for (int i = 0; i < LOG_BLOCK_CHANNELS; ++i)
            offset[i] = kOffsets[(i + block) % LOG_BLOCK_CHANNELS];
        int sweeps = 0;
        for (; sweeps < LOG_BLOCK_COLUMNS && code <= last; ++sweeps) {
            for (int i = 0; i < LOG_BLOCK_CHANNELS; ++i, code += stride)
                s->raw[i][sweeps] = (int32_t)std::min<int64_t>(code, last);
        }
        // printf's rows come from other threads while the block is built.
        std::vector<std::future<std::string>> parts;
        for (unsigned w = 0; w < workers; ++w) {
            int from = sweeps * (int)w / (int)workers, to = sweeps * (int)(w + 1) / (int)workers;
            parts.push_back(std::async(std::launch::async, printfRows, std::cref(*s), from, to,
                                       LOG_BLOCK_CHANNELS, LOG_TWO_COLUMN, 0, conversion, offset));
        }
        LOG_BlockClear();
        int refused = 0;
        for (int c = 0; c < sweeps; ++c)
            refused += addSweep(*s, c, LOG_BLOCK_CHANNELS, LOG_TWO_COLUMN, 0, conversion, offset) != 0;
        unlink(path.c_str());
        EXPECT_EQ(0, LOG_BlockAppend(path.c_str(), block));
        std::string got = readFile(path);
        std::string want;
        for (auto& p : parts)
            want += p.get();
        want += printfTrailer(block);
        rows += (int64_t)sweeps * LOG_BLOCK_CHANNELS;
        ASSERT_EQ(0, refused) << "block " << block;
        if (got != want) {
            size_t at = std::mismatch(want.begin(), want.end(), got.begin(), got.end()).first - want.begin();
            size_t line = want.rfind('\n', at == 0 ? 0 : at - 1);
            line = line == std::string::npos ? 0 : line + 1;
            FAIL() << "conversion " << conversion << " block " << block << ": printf \""
                   << want.substr(line, 30) << "\" ours \"" << got.substr(line, 30) << "\"";
        }
    }
    EXPECT_GE(rows, ((int64_t)last - first + 1) / stride) << "every code";
}

// Both gains, each in four quarters of the codes so that the test runner can
// spread them.
class LogBlockEveryCode : public LogBlock, public ::testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(LogBlockEveryCode, MatchesSnprintf)
{
    const int gain = std::get<0>(GetParam()), quarter = std::get<1>(GetParam());
    const int32_t first = kCodeMin + quarter * (1 << 22);
    expectCodesAsSnprintf(path_, gain == 64 ? kGain64 : kGain1, first, first + ((1 << 22) - 1));
}

INSTANTIATE_TEST_SUITE_P(Codes, LogBlockEveryCode,
                         ::testing::Combine(::testing::Values(1, 64), ::testing::Range(0, 4)),
                         [](const ::testing::TestParamInfo<LogBlockEveryCode::ParamType>& info) {
                             return "gain" + std::to_string(std::get<0>(info.param)) + "_quarter" +
                                    std::to_string(std::get<1>(info.param));
                         });

// The edges by name, each as printf writes it and as the log must show it.
struct EdgeCase {
    const char* name;
    int32_t code;
    double conversion;
    float offset;
    const char* text;
};

void PrintTo(const EdgeCase& c, std::ostream* os)
{
    *os << c.name;
}

class LogBlockEdgeValue : public LogBlock, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(LogBlockEdgeValue, AsPrintfWritesIt)
{
    const EdgeCase& c = GetParam();
    auto s = std::make_unique<Samples>();
    const float offset[LOG_BLOCK_CHANNELS] = {c.offset};
    s->raw[0][0] = c.code;
    addSweeps(*s, 1, 1, LOG_TWO_COLUMN, 0, c.conversion, offset);
    std::string got = appended(0);
    EXPECT_EQ(got, std::string("0,") + c.text + "\n,,0\n");
    EXPECT_EQ(got, printfRows(*s, 0, 1, 1, LOG_TWO_COLUMN, 0, c.conversion, offset) + printfTrailer(0));
}

const EdgeCase kEdges[] = {
    {"zero", 0, kGain64, 0.0f, "0.000000"},
    {"negative_rounding_to_zero", 0, kGain64, 1e-7f, "-0.000000"},
    {"negative_rounding_to_zero_from_a_code", 1, kGain64, 9.6e-6f, "-0.000000"},
    {"tie_to_even_down", 1 << 19, kGain64, 0.0f, "4.882812"}, // 4.8828125
    {"tie_to_even_up", 3 << 19, kGain64, 0.0f, "14.648438"},  // 14.6484375
    {"tie_to_even_below_zero", -(3 << 19), kGain64, 0.0f, "-14.648438"},
    {"tie_at_gain_1", 1 << 13, kGain1, 0.0f, "4.882812"},
    {"positive_full_scale_gain_64", kCodeMax, kGain64, 0.0f, "78.124991"},
    {"negative_full_scale_gain_64", kCodeMin, kGain64, 0.0f, "-78.125000"},
    {"negative_full_scale_less_an_offset", kCodeMin, kGain64, 78.125f, "-156.250000"},
    {"positive_full_scale_gain_1", kCodeMax, kGain1, 0.0f, "4999.999404"},
    {"negative_full_scale_gain_1", kCodeMin, kGain1, 0.0f, "-5000.000000"},
    {"measured_offset_widened_from_float", 1234567, kGain64, -12.407654f, "23.905455"},
};
INSTANTIATE_TEST_SUITE_P(Edges, LogBlockEdgeValue, ::testing::ValuesIn(kEdges),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) { return info.param.name; });

// Row numbers and trailers of both layouts: 64-bit numbers either side of
// 2^31, negative and extreme trailers, a block of no sweep.
struct RowCase {
    const char* name;
    LOG_LAYOUT layout;
    int sweeps;
    int64_t firstRow;
    int64_t elapsed;
    std::string text;
};

void PrintTo(const RowCase& c, std::ostream* os)
{
    *os << c.name;
}

class LogBlockRows : public LogBlock, public ::testing::WithParamInterface<RowCase> {};

TEST_P(LogBlockRows, NumbersAndTrailers)
{
    const RowCase& c = GetParam();
    auto s = std::make_unique<Samples>();
    s->raw[0][0] = 1024;
    s->raw[1][0] = -1024;
    s->raw[0][1] = 0;
    s->raw[1][1] = 1;
    const float offset[LOG_BLOCK_CHANNELS] = {0.5f, 0.0f};
    addSweeps(*s, c.sweeps, 2, c.layout, c.firstRow, kGain64, offset);
    EXPECT_EQ(appended(c.elapsed), c.text);
    EXPECT_EQ(c.text, printfRows(*s, 0, c.sweeps, 2, c.layout, c.firstRow, kGain64, offset) +
                          printfTrailer(c.elapsed));
}

const int64_t kBig = std::numeric_limits<int64_t>::max();
const RowCase kRows[] = {
    {"two_column", LOG_TWO_COLUMN, 2, 0, 10462,
     "0,-0.490463\n1,-0.009537\n0,-0.500000\n1,0.000009\n,,10462\n"},
    {"either_side_of_2_to_the_31_negative_trailer", LOG_THREE_COLUMN, 2, 2147483647, -1,
     "0,2147483647,-0.490463\n1,2147483647,-0.009537\n0,2147483648,-0.500000\n1,2147483648,0.000009\n,,-"
     "1\n"},
    {"largest_row_smallest_trailer", LOG_THREE_COLUMN, 1, kBig, std::numeric_limits<int64_t>::min(),
     "0,9223372036854775807,-0.490463\n1,9223372036854775807,-0.009537\n,,-9223372036854775808\n"},
    {"no_sweep_largest_trailer", LOG_THREE_COLUMN, 0, 0, kBig, ",,9223372036854775807\n"},
};
INSTANTIATE_TEST_SUITE_P(Rows, LogBlockRows, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<RowCase>& info) { return info.param.name; });

// A sweep that cannot be added leaves the block as it was: channel counts
// out of range, and rows too long for what is left. An empty block takes a
// sweep of the longest rows there are.
TEST_F(LogBlock, RefusedSweepsLeaveTheBlockAsItWas)
{
    auto s = std::make_unique<Samples>();
    const float offset[LOG_BLOCK_CHANNELS] = {};
    for (int i = 0; i < LOG_BLOCK_CHANNELS; ++i)
        for (int c = 0; c < LOG_BLOCK_COLUMNS; ++c)
            s->raw[i][c] = std::numeric_limits<int32_t>::min();
    for (int num : {0, LOG_BLOCK_CHANNELS + 1, -1}) {
        EXPECT_EQ(EINVAL, addSweep(*s, 0, num, LOG_TWO_COLUMN, 0, kGain64, offset)) << num;
        EXPECT_EQ(0u, LOG_BlockBytes());
    }

    // 2^31 x DBL_MAX / 2^31: "-" and 309 digits per value.
    const double huge = DBL_MAX / 2147483648.0;
    int c = 0;
    int err = 0;
    size_t before = 0;
    for (; c < LOG_BLOCK_COLUMNS; ++c) {
        before = LOG_BlockBytes();
        err = addSweep(*s, c, 4, LOG_THREE_COLUMN, c, huge, offset);
        if (err != 0)
            break;
    }
    ASSERT_EQ(EOVERFLOW, err);
    EXPECT_GT(c, 1000) << "a buffer of a whole block of ordinary rows";
    EXPECT_EQ(before, LOG_BlockBytes());
    std::string want = printfRows(*s, 0, c, 4, LOG_THREE_COLUMN, 0, huge, offset) + printfTrailer(3);
    EXPECT_EQ(appended(3), want);

    LOG_BlockClear();
    ASSERT_EQ(0, addSweep(*s, 0, 4, LOG_THREE_COLUMN, std::numeric_limits<int64_t>::max(), huge, offset));
    EXPECT_EQ(appended(4),
              printfRows(*s, 0, 1, 4, LOG_THREE_COLUMN, std::numeric_limits<int64_t>::max(), huge, offset) +
                  printfTrailer(4));
}

// ---- appends ---------------------------------------------------------------

// The block stays until it is cleared: appended twice it is there twice,
// after what the file held; a missing file is created with 0666 less umask.
TEST_F(LogBlock, AppendsAfterExistingContentAndKeepsTheBlock)
{
    auto s = std::make_unique<Samples>();
    for (int c = 0; c < 1000; ++c)
        s->raw[0][c] = s->raw[1][c] = c * 997 - 400000;
    const float offset[LOG_BLOCK_CHANNELS] = {-1.25f, 0.0f};
    addSweeps(*s, 1000, 2, LOG_TWO_COLUMN, 0, kGain64, offset);
    ASSERT_EQ(0, LOG_BlockAppend(path_.c_str(), 10462));
    const std::string block = printfRows(*s, 0, 1000, 2, LOG_TWO_COLUMN, 0, kGain64, offset);
    EXPECT_EQ(block + ",,10462\n", readFile(path_));
    struct stat st;
    ASSERT_EQ(0, stat(path_.c_str(), &st));
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(0666 & ~mask, st.st_mode & 0777);

    ASSERT_EQ(0, LOG_BlockAppend(path_.c_str(), 20924));
    EXPECT_EQ(block + ",,10462\n" + block + ",,20924\n", readFile(path_));
    LOG_BlockClear();
    EXPECT_EQ(0u, LOG_BlockBytes());
    ASSERT_EQ(0, LOG_BlockAppend(path_.c_str(), 5));
    EXPECT_EQ(block + ",,10462\n" + block + ",,20924\n,,5\n", readFile(path_));
}

// Appends the block in a child limited to `limit` bytes of file size, with
// SIGXFSZ ignored so that the write fails with EFBIG instead of killing it.
int appendWithSizeLimit(const char* path, off_t limit)
{
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {(rlim_t)limit, (rlim_t)limit};
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
            _exit(200);
        errno = 1234;
        int r = LOG_BlockAppend(path, 77);
        if (errno != 1234)
            _exit(201);
        _exit(r);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A block that fails part way, by the room the size limit leaves: a partial
// write of 100 bytes, of a single byte, or none at all. The file before it
// ends in a whole line, or in a cut one: then the line end put before the
// block is taken back with it (with one byte of room, that line end is all
// that got in).
struct FailedWriteCase {
    const char* name;
    std::string before;
    off_t room;
};

void PrintTo(const FailedWriteCase& c, std::ostream* os)
{
    *os << c.name;
}

class LogBlockFailedWrite : public LogBlock, public ::testing::WithParamInterface<FailedWriteCase> {};

TEST_P(LogBlockFailedWrite, LeavesFileAsBefore)
{
    const FailedWriteCase& c = GetParam();
    auto s = std::make_unique<Samples>();
    const float offset[LOG_BLOCK_CHANNELS] = {};
    addSweeps(*s, LOG_BLOCK_COLUMNS, 4, LOG_THREE_COLUMN, 0, kGain64, offset);
    writeFile(path_, c.before);
    EXPECT_EQ(EFBIG, appendWithSizeLimit(path_.c_str(), (off_t)c.before.size() + c.room));
    EXPECT_EQ(c.before, readFile(path_));
}

const FailedWriteCase kFailedWrites[] = {
    {"whole_line_100_bytes_of_room", "0,1.000000\n,,5\n", 100},
    {"whole_line_1_byte_of_room", "0,1.000000\n,,5\n", 1},
    {"whole_line_no_room", "0,1.000000\n,,5\n", 0},
    {"cut_line_100_bytes_of_room", "0,1.000000\n,,5\n0,2.5", 100},
    {"cut_line_1_byte_of_room", "0,1.000000\n,,5\n0,2.5", 1},
    {"cut_line_no_room", "0,1.000000\n,,5\n0,2.5", 0},
};
INSTANTIATE_TEST_SUITE_P(Rooms, LogBlockFailedWrite, ::testing::ValuesIn(kFailedWrites),
                         [](const ::testing::TestParamInfo<FailedWriteCase>& info) {
                             return info.param.name;
                         });

// A block of one channel, 1000 sweeps, and its text with the trailer ",,9".
std::string oneChannelBlock()
{
    auto s = std::make_unique<Samples>();
    const float offset[LOG_BLOCK_CHANNELS] = {-1.25f};
    LOG_BlockClear();
    for (int c = 0; c < 1000; ++c) {
        s->raw[0][c] = c * 4099 - 2000000;
        EXPECT_EQ(0, addSweep(*s, c, 1, LOG_TWO_COLUMN, 0, kGain64, offset));
    }
    return printfRows(*s, 0, 1000, 1, LOG_TWO_COLUMN, 0, kGain64, offset) + printfTrailer(9);
}

// A last line cut by a power loss (or a run killed outright) stays a line of
// its own: the block starts on a new line, and every old byte is kept.
struct CutLineCase {
    const char* name;
    std::string before; // the block's text follows what is after this
    std::string keptAs;
};

void PrintTo(const CutLineCase& c, std::ostream* os)
{
    *os << c.name;
}

class LogBlockCutLine : public LogBlock, public ::testing::WithParamInterface<CutLineCase> {};

TEST_P(LogBlockCutLine, GetsALineEndBeforeTheBlock)
{
    const CutLineCase& c = GetParam();
    const std::string block = oneChannelBlock();
    writeFile(path_, c.before);
    ASSERT_EQ(0, LOG_BlockAppend(path_.c_str(), 9));
    EXPECT_EQ(c.keptAs + block, readFile(path_));
}

const CutLineCase kCutLines[] = {
    {"empty_file", "", ""},
    {"whole_lines", "0,1.000000\n,,5\n", "0,1.000000\n,,5\n"},
    {"cut_row", "0,1.000000\n,,5\n3,10.0", "0,1.000000\n,,5\n3,10.0\n"},
    {"cut_trailer", ",,", ",,\n"},
};
INSTANTIATE_TEST_SUITE_P(Files, LogBlockCutLine, ::testing::ValuesIn(kCutLines),
                         [](const ::testing::TestParamInfo<CutLineCase>& info) { return info.param.name; });

// A second writer holds the log's lock while it appends: the block waits
// for it and goes after its bytes, and a block that then fails is cut back
// to where the other writer's bytes end, never into them.
class LogBlockLockedByAnother : public LogBlock, public ::testing::WithParamInterface<bool> {};

TEST_P(LogBlockLockedByAnother, WaitsForTheLockAndKeepsTheOtherWritersBytes)
{
    const std::string block = oneChannelBlock();
    const std::string other = "0,7.000000\n,,1\n";
    const bool failing = GetParam();
    writeFile(path_, "");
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
    if (failing)
        EXPECT_EQ(EFBIG, appendWithSizeLimit(path_.c_str(), (off_t)other.size() + 1000));
    else
        ASSERT_EQ(0, LOG_BlockAppend(path_.c_str(), 9));
    int status = 0;
    waitpid(holder, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(failing ? other : other + block, readFile(path_));
}

INSTANTIATE_TEST_SUITE_P(Blocks, LogBlockLockedByAnother, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "block_fails_on_the_size_limit" : "block_fits";
                         });

// The append through a kept descriptor, with a way to give up its wait for
// the lock: given up while another process holds the lock, it returns
// ECANCELED and writes nothing; not given up, it waits until the lock is
// free and appends.
class LogBlockLockWait : public LogBlock, public ::testing::WithParamInterface<bool> {};

TEST_P(LogBlockLockWait, GivenUpOrWaitedFor)
{
    const bool givenUp = GetParam();
    const std::string bytes = "0,1.000000\n";
    writeFile(path_, "");
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open(path_.c_str(), O_WRONLY | O_APPEND);
        struct flock lk = {};
        lk.l_type = F_WRLCK;
        lk.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_SETLK, &lk) != 0 || write(ready[1], "x", 1) != 1)
            _exit(1);
        if (givenUp)
            pause(); // holds it until it is killed
        usleep(300 * 1000);
        _exit(0); // releases the lock
    }
    close(ready[1]);
    char x;
    ASSERT_EQ(1, read(ready[0], &x, 1));
    close(ready[0]);
    const int cancel = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(cancel, 0);
    std::thread giver;
    if (givenUp)
        giver = std::thread([cancel] {
            usleep(200 * 1000);
            const uint64_t one = 1;
            EXPECT_EQ((ssize_t)sizeof one, write(cancel, &one, sizeof one));
        });
    const int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(givenUp ? ECANCELED : 0, LOG_AppendWholeFd(fd, -1, bytes.data(), bytes.size(), 1, cancel));
    close(fd);
    if (giver.joinable())
        giver.join();
    close(cancel);
    if (givenUp)
        kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(givenUp ? "" : bytes, readFile(path_));
}

INSTANTIATE_TEST_SUITE_P(Waits, LogBlockLockWait, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "given_up" : "waited_for";
                         });

// The start-of-recording check on each kind of path: it opens what can be
// appended to and changes nothing in it, creates a missing file empty, and
// says why it cannot (errno itself left alone).
struct AppendableCase {
    const char* name;
    const char* path;    // under the test's directory
    int err;             // what the check returns
    const char* content; // what the path then holds, if it is a file
};

void PrintTo(const AppendableCase& c, std::ostream* os)
{
    *os << c.name;
}

class LogBlockAppendableCheck : public LogBlock, public ::testing::WithParamInterface<AppendableCase> {};

TEST_P(LogBlockAppendableCheck, ChangesNoFile)
{
    const AppendableCase& c = GetParam();
    writeFile(dir_ + "/plain", "x");
    ASSERT_EQ(0, mkdir((dir_ + "/sub").c_str(), 0777));
    writeFile(dir_ + "/kept.csv", "0,1.000000\n3,1");
    const std::string path = dir_ + c.path;
    errno = 0;
    EXPECT_EQ(c.err, LOG_CheckAppendable(path.c_str()));
    EXPECT_EQ(0, errno);
    if (c.content) {
        EXPECT_EQ(0, access(path.c_str(), F_OK));
        EXPECT_EQ(c.content, readFile(path));
    }
    EXPECT_EQ("x", readFile(dir_ + "/plain"));
}

const AppendableCase kAppendables[] = {
    {"existing_file", "/kept.csv", 0, "0,1.000000\n3,1"},
    {"missing_file", "/new.csv", 0, ""},
    {"directory", "/sub", EISDIR, nullptr},
    {"below_a_plain_file", "/plain/MyFile2.csv", ENOTDIR, nullptr},
};
INSTANTIATE_TEST_SUITE_P(Paths, LogBlockAppendableCheck, ::testing::ValuesIn(kAppendables),
                         [](const ::testing::TestParamInfo<AppendableCase>& info) {
                             return info.param.name;
                         });

TEST_F(LogBlock, UnopenableFileReturnsErrnoAndLeavesErrnoAlone)
{
    std::string path;
    int expected;
    if (geteuid() == 0) {
        // Root ignores permissions: use a path whose parent is a regular file.
        writeFile(dir_ + "/plain", "x");
        path = dir_ + "/plain/MyFile2.csv";
        expected = ENOTDIR;
    } else {
        ASSERT_EQ(0, chmod(dir_.c_str(), 0555));
        path = path_;
        expected = EACCES;
    }
    errno = 0;
    EXPECT_EQ(expected, LOG_BlockAppend(path.c_str(), 1));
    EXPECT_EQ(0, errno);
}

} // namespace
