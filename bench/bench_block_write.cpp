// SPDX-License-Identifier: GPL-3.0-or-later
// How long a block write keeps the logger from sampling.
//
//   BM_BlockWrite          the three-column block (4 channels x 10000 sweeps)
//                          formatted and appended by LOG_WriteBlock3 (which
//                          makes it durable with fdatasync)
//   BM_PreformattedWrite   the same bytes, already formatted, in one write
//                          and an fdatasync: the floor set by the file system
//   BM_PreformattedNoSync  the same write without the fdatasync: the
//                          difference is what durability costs per block
//   BM_FprintfBlock        fprintf per row into a stdio stream, then an
//                          fdatasync: the baseline
//   BM_FormatBlock         the three-column block formatted alone, no file:
//                          the formatter's share of BM_BlockWrite
//   BM_BlockWrite2         ad_logger's block (4 channels x 1000 sweeps) by
//                          LOG_WriteBlock2
//   BM_PreformattedWrite2  its bytes in one write and an fdatasync
//   BM_PreformattedNoSync2 the same without the fdatasync
//
// The log goes to a temporary directory under $TMPDIR (default /tmp): for
// the cost of the sync on a given disk, point TMPDIR at a directory on it.
//
// Every iteration appends one block to a file in a temporary directory; the
// file is emptied again outside the timed part. Unless the command line says
// otherwise: nine repetitions of at least 0.2 s each, run in random
// interleaved order, so that a burst of load on the machine falls on all
// cases alike instead of on the few repetitions of one case. At the end the
// medians give the ratios block write / preformatted write, which should stay
// at or below 2. --benchmark_out=<file> --benchmark_out_format=json keeps
// every repetition as well.
#include "LOG_Block.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const double kGain64 = 5000.0 / 536870912.0; // mV per code at gain 64
const int kChannels = 4;
const int kSweeps3 = LOG_BLOCK_COLUMNS; // three-column logger
const int kSweeps2 = 1000;              // ad_logger
const int64_t kFirstRow = 30000;        // the fourth block of a run

struct Fixture {
    int32_t samples[LOG_BLOCK_CHANNELS][LOG_BLOCK_COLUMNS];
    float offset[LOG_BLOCK_CHANNELS];
    std::string dir, path;
    std::vector<char> text3, text2; // the blocks, formatted once
};

Fixture &fixture()
{
    static std::unique_ptr<Fixture> f;
    if (f)
        return *f;
    f = std::make_unique<Fixture>();
    // Gain 64 codes around a signal of a few millivolts with noise, and a
    // measured zero offset on channel 0 only, as the logger records them.
    std::mt19937_64 rng(42);
    std::normal_distribution<double> noise(0.0, 400.0);
    for (int i = 0; i < LOG_BLOCK_CHANNELS; ++i) {
        for (int c = 0; c < LOG_BLOCK_COLUMNS; ++c) {
            double mv = 1.5 + 20.0 * std::sin(c / 80.0 + i) + 0.3 * i;
            f->samples[i][c] = (int32_t)std::lround(mv / kGain64 + noise(rng));
        }
    }
    f->offset[0] = -0.412765f;
    for (int i = 1; i < LOG_BLOCK_CHANNELS; ++i)
        f->offset[i] = 0.0f;

    const char *root = std::getenv("TMPDIR");
    std::string tmpl = std::string(root && *root ? root : "/tmp") + "/bench_block_write.XXXXXX";
    if (!mkdtemp(&tmpl[0])) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    f->dir = tmpl;
    f->path = f->dir + "/MyFile2.csv";

    f->text3.resize(LOG_BlockBytesMax(kChannels, kSweeps3));
    f->text3.resize(LOG_FormatBlock3(f->text3.data(), f->samples, kChannels, kSweeps3, kFirstRow, kGain64,
                                     f->offset, 123456));
    f->text2.resize(LOG_BlockBytesMax(kChannels, kSweeps2));
    f->text2.resize(
        LOG_FormatBlock2(f->text2.data(), f->samples, kChannels, kSweeps2, kGain64, f->offset, 123456));
    return *f;
}

void removeFixtureFiles()
{
    Fixture &f = fixture();
    unlink(f.path.c_str());
    rmdir(f.dir.c_str());
}

// Empties the log file outside the timed part, so that every iteration
// appends to a file of the same size.
void emptyLog(benchmark::State &state, const Fixture &f)
{
    state.PauseTiming();
    if (truncate(f.path.c_str(), 0) != 0 && errno != ENOENT)
        state.SkipWithError("truncate failed");
    state.ResumeTiming();
}

void appendBytes(benchmark::State &state, const Fixture &f, const std::vector<char> &text, bool sync)
{
    int fd = open(f.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        state.SkipWithError("open failed");
        return;
    }
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n <= 0) {
            state.SkipWithError("write failed");
            break;
        }
        p += n;
        left -= (size_t)n;
    }
    if (sync && fdatasync(fd) != 0)
        state.SkipWithError("fdatasync failed");
    close(fd);
}

void BM_BlockWrite(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        if (LOG_WriteBlock3(f.path.c_str(), f.samples, kChannels, kSweeps3, kFirstRow, kGain64, f.offset,
                            123456) != 0)
            state.SkipWithError("LOG_WriteBlock3 failed");
        emptyLog(state, f);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)f.text3.size());
    state.counters["block_bytes"] = (double)f.text3.size();
}

void preformatted(benchmark::State &state, const std::vector<char> &text, bool sync)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        appendBytes(state, f, text, sync);
        emptyLog(state, f);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
    state.counters["block_bytes"] = (double)text.size();
}

void BM_PreformattedWrite(benchmark::State &state)
{
    preformatted(state, fixture().text3, true);
}
void BM_PreformattedNoSync(benchmark::State &state)
{
    preformatted(state, fixture().text3, false);
}
void BM_PreformattedWrite2(benchmark::State &state)
{
    preformatted(state, fixture().text2, true);
}
void BM_PreformattedNoSync2(benchmark::State &state)
{
    preformatted(state, fixture().text2, false);
}

void BM_FprintfBlock(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        FILE *fp = std::fopen(f.path.c_str(), "a");
        if (!fp) {
            state.SkipWithError("fopen failed");
            break;
        }
        for (int c = 0; c < kSweeps3; ++c) {
            for (int i = 0; i < kChannels; ++i) {
                std::fprintf(fp, "%d,%lld,%f\n", i, (long long)(kFirstRow + c),
                             (double)f.samples[i][c] * kGain64 - (double)f.offset[i]);
            }
        }
        std::fprintf(fp, ",,%lli\n", (long long)123456);
        std::fflush(fp);
        if (fdatasync(fileno(fp)) != 0)
            state.SkipWithError("fdatasync failed");
        std::fclose(fp);
        emptyLog(state, f);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)f.text3.size());
    state.counters["block_bytes"] = (double)f.text3.size();
}

// The formatting step alone, into a buffer of its own.
void BM_FormatBlock(benchmark::State &state)
{
    Fixture &f = fixture();
    static std::vector<char> buf(LOG_BlockBytesMax(kChannels, kSweeps3));
    for (auto _ : state) {
        size_t n = LOG_FormatBlock3(buf.data(), f.samples, kChannels, kSweeps3, kFirstRow, kGain64, f.offset,
                                    123456);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)f.text3.size());
}

void BM_BlockWrite2(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        if (LOG_WriteBlock2(f.path.c_str(), f.samples, kChannels, kSweeps2, kGain64, f.offset, 123456) != 0)
            state.SkipWithError("LOG_WriteBlock2 failed");
        emptyLog(state, f);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)f.text2.size());
    state.counters["block_bytes"] = (double)f.text2.size();
}

BENCHMARK(BM_BlockWrite)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreformattedWrite)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreformattedNoSync)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FprintfBlock)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FormatBlock)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockWrite2)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreformattedWrite2)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreformattedNoSync2)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The console reporter, also keeping the median real time of each case.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    MedianReporter() : ConsoleReporter(isatty(1) ? OO_ColorTabular : OO_Tabular) {}
    std::map<std::string, double> medians; // microseconds
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                medians[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

bool hasFlag(int argc, char **argv, const char *name)
{
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], name, std::strlen(name)) == 0)
            return true;
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    // Defaults that the command line can override: repetitions, their
    // minimum time and interleaved order, and the console showing their
    // aggregates (the output file keeps every run).
    std::vector<char *> args(argv, argv + argc);
    std::string reps = "--benchmark_repetitions=9";
    std::string minTime = "--benchmark_min_time=0.2";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string aggr = "--benchmark_display_aggregates_only=true";
    if (!hasFlag(argc, argv, "--benchmark_repetitions"))
        args.push_back(&reps[0]);
    if (!hasFlag(argc, argv, "--benchmark_min_time"))
        args.push_back(&minTime[0]);
    if (!hasFlag(argc, argv, "--benchmark_enable_random_interleaving"))
        args.push_back(&interleave[0]);
    if (!hasFlag(argc, argv, "--benchmark_display_aggregates_only") &&
        !hasFlag(argc, argv, "--benchmark_report_aggregates_only"))
        args.push_back(&aggr[0]);
    int n = (int)args.size();
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data()))
        return 1;

    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    Fixture &f = fixture();
    std::printf("\nblock bytes: three-column %zu (%d rows + trailer), two-column %zu (%d rows + trailer)\n",
                f.text3.size(), kChannels * kSweeps3, f.text2.size(), kChannels * kSweeps2);
    const struct {
        const char *block, *floor;
    } pairs[] = {{"BM_BlockWrite", "BM_PreformattedWrite"}, {"BM_BlockWrite2", "BM_PreformattedWrite2"}};
    for (const auto &p : pairs) {
        auto b = reporter.medians.find(p.block);
        auto fl = reporter.medians.find(p.floor);
        if (b == reporter.medians.end() || fl == reporter.medians.end() || fl->second <= 0)
            continue;
        double ratio = b->second / fl->second;
        std::printf("ratio %s / %s (medians): %.2f  (%.1f us / %.1f us, goal <= 2.00)\n", p.block, p.floor,
                    ratio, b->second, fl->second);
    }
    const struct {
        const char *block, *synced, *plain;
    } syncs[] = {{"three-column", "BM_PreformattedWrite", "BM_PreformattedNoSync"},
                 {"two-column", "BM_PreformattedWrite2", "BM_PreformattedNoSync2"}};
    for (const auto &p : syncs) {
        auto sy = reporter.medians.find(p.synced);
        auto pl = reporter.medians.find(p.plain);
        if (sy != reporter.medians.end() && pl != reporter.medians.end())
            std::printf("fdatasync per %s block (medians %s - %s): %.1f us (in %s)\n", p.block, p.synced,
                        p.plain, sy->second - pl->second, f.dir.c_str());
    }
    auto fp = reporter.medians.find("BM_FprintfBlock");
    auto b3 = reporter.medians.find("BM_BlockWrite");
    auto fm = reporter.medians.find("BM_FormatBlock");
    if (fm != reporter.medians.end() && b3 != reporter.medians.end() && b3->second > 0)
        std::printf("formatting alone: %.1f us of BM_BlockWrite's %.1f us (%.2f ns per row)\n", fm->second,
                    b3->second, fm->second * 1000.0 / (kChannels * kSweeps3));
    if (fp != reporter.medians.end() && b3 != reporter.medians.end() && b3->second > 0)
        std::printf("ratio BM_FprintfBlock / BM_BlockWrite (medians): %.1f\n", fp->second / b3->second);
    removeFixtureFiles();
    return 0;
}
