// SPDX-License-Identifier: GPL-3.0-or-later
// Values that outgrow 32 bits on a 32-bit Pi (armhf): a log file past 2 GiB
// and wall-clock times after January 2038. The build asks glibc for 64-bit
// off_t and time_t everywhere; these tests prove that it took effect, in the
// block writer and in a whole ad_logger run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "LOG_Block.h"
#include "logger_expect.h"
#include "run_program.h"

using namespace testsupport;
using namespace loggertest;

static_assert(sizeof(off_t) == 8, "file offsets must be 64 bits: MyFile2.csv would stop growing at 2 GiB");
static_assert(sizeof(time_t) == 8, "time_t must be 64 bits: the clock would break in January 2038");

namespace {

// Just past the largest 32-bit file offset.
const off_t kPast2GiB = (off_t(1) << 31) + 123;
// 2041-01-01 00:00:00 UTC.
const long long kAfter2038 = 2240524800LL;

// A log file that already holds kPast2GiB bytes, sparse so that it costs no
// disk space, its last line ended (so nothing is put before the next block).
std::string largeLog(const char* tag)
{
    std::string path = tempDir(tag) + "/MyFile2.csv";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, kPast2GiB), 0);
    EXPECT_EQ(pwrite(fd, "\n", 1, kPast2GiB - 1), 1);
    close(fd);
    return path;
}

off_t fileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The bytes of the file from `from` to its end.
std::string readFrom(const std::string& path, off_t from)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return text;
    char buf[65536];
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, from + (off_t)text.size())) > 0)
        text.append(buf, (size_t)n);
    close(fd);
    return text;
}

int32_t samples[LOG_BLOCK_CHANNELS][LOG_BLOCK_COLUMNS];

TEST(LargeLog, BlockWritesAppendPast2GiB)
{
    std::string path = largeLog("large-block");
    ASSERT_EQ(fileSize(path), kPast2GiB);
    for (int s = 0; s < 1000; s++) {
        samples[0][s] = s;
        samples[1][s] = -s;
    }
    const float offset[LOG_BLOCK_CHANNELS] = {0.25f, 0, 0, 0};
    std::string one;
    for (int s = 0; s < 1000; s++) {
        const int32_t sweep[] = {samples[0][s], samples[1][s]};
        ASSERT_EQ(LOG_BlockAddSweep(LOG_TWO_COLUMN, sweep, 2, 0, 0.5, offset), 0);
        one += format("0,%f\n1,%f\n", s * 0.5 - 0.25, -s * 0.5);
    }
    one += ",,4321\n";

    // Two blocks in a row: the second one's append position is computed from
    // a size that no longer fits 31 bits either.
    ASSERT_EQ(LOG_BlockAppend(path.c_str(), 4321), 0);
    ASSERT_EQ(LOG_BlockAppend(path.c_str(), 4321), 0);
    EXPECT_EQ(fileSize(path), kPast2GiB + 2 * (off_t)one.size());
    EXPECT_EQ(readFrom(path, kPast2GiB), one + one);
    EXPECT_EQ(readFrom(path, kPast2GiB - 1), std::string(1, '\n') + one + one)
        << "the old content is untouched";
}

// ad_logger appending to a log that is already past 2 GiB, its clock set to
// 2041: every block arrives whole after the old content, with elapsed times
// that count up from the start of the recording.
TEST(LargeLog, LoggerAppendsWholeBlocksPast2GiBAfter2038)
{
    std::string path = largeLog("large-run");
    std::string dir = path.substr(0, path.rfind('/'));
    RunOptions o = onBench("1\nn\n", dir, {"ADS1256_SIM_TIME=virtual:" + std::to_string(kAfter2038)});
    o.maxFileBytes = RLIM_INFINITY; // the log is past 2 GiB before the run (a sparse file)
    OutputCounter sweeps{kBench.recordingLine(0, 1000)};
    o.interruptWhen = [&](const std::string& out) { return sweeps(out) >= 2500; };
    RunResult r = run(program("ad_logger"), o);
    ASSERT_FALSE(r.timedOut);
    ASSERT_TRUE(r.interrupted) << r.out.substr(0, 2000) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;

    ASSERT_GT(fileSize(path), kPast2GiB);
    Log log = parseLog(readFrom(path, kPast2GiB));
    EXPECT_TRUE(log.endsWithTrailer);
    ASSERT_GE(log.blocks.size(), 3u) << "two full blocks and the sweeps after the Ctrl-C";
    for (size_t b = 0; b < log.blocks.size(); b++) {
        const Block& block = log.blocks[b];
        if (b + 1 < log.blocks.size()) {
            EXPECT_EQ(block.rows.size(), 1000u) << "block " << b;
        }
        for (size_t i = 0; i < block.rows.size(); i++)
            ASSERT_EQ(block.rows[i], kBench.row2(0)) << "block " << b << " row " << i;
        // Each block of 1000 sweeps takes well under a minute; a clock that
        // wrapped or fell back to 1970 gives nonsense here.
        EXPECT_GT(block.elapsedMs, b ? log.blocks[b - 1].elapsedMs : 0) << "block " << b;
        EXPECT_LT(block.elapsedMs, 60000LL * (long long)(b + 1)) << "block " << b;
    }
}

} // namespace
