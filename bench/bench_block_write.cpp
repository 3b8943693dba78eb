// SPDX-License-Identifier: GPL-3.0-or-later
// What the block writer costs the recording.
//
//   BM_BlockEnd            a block boundary of the three-column logger: the
//                          trailer and the append of a full block (4 channels
//                          x 10000 sweeps) by LOG_BlockAppend, which makes it
//                          durable with fdatasync
//   BM_PreformattedWrite   the same bytes written the same way (open, append,
//                          fdatasync, close) from a buffer of their own: the
//                          floor set by the file system
//   BM_PreformattedNoSync  the same write without the fdatasync: the
//                          difference is what durability costs per block
//   BM_BlockEnd2           ad_logger's block boundary (4 channels x 1000
//                          sweeps)
//   BM_PreformattedWrite2  its bytes, written the same way
//   BM_PreformattedNoSync2 the same without the fdatasync
//   BM_SweepRows           one four-channel sweep's three-column rows going
//                          into the block as the sweep completes
//   BM_SnprintfSweepRows   the same rows made with snprintf
//
// The log goes to a temporary directory under $TMPDIR (default /tmp): for
// the cost of the sync on a given disk, point TMPDIR at a directory on it.
//
// Every block-end iteration appends one block to a file in a temporary
// directory; the file is emptied again outside the timed part. Unless the
// command line says otherwise: nine repetitions of at least 0.2 s each, run in
// random interleaved order, so that a burst of load on the machine falls on
// all cases alike instead of on the few repetitions of one case. At the end
// the medians give the ratios block end / preformatted write (goal at most
// 1.10) and sweep rows / snprintf (goal at most 0.50).
// --benchmark_out=<file> --benchmark_out_format=json keeps every repetition.
#include "LOG_Block.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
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
const int64_t kElapsedMs = 123456;

struct Fixture {
    int32_t samples[LOG_BLOCK_CHANNELS][LOG_BLOCK_COLUMNS];
    float offset[LOG_BLOCK_CHANNELS];
    std::string dir, path;
    std::vector<char> text3, text2; // the blocks as they reach the file
};

// Sweep c (column c of the samples) into the block, as the logger hands it over.
int addSweep(const Fixture& f, LOG_LAYOUT layout, int c)
{
    int32_t sweep[LOG_BLOCK_CHANNELS];
    for (int i = 0; i < LOG_BLOCK_CHANNELS; ++i)
        sweep[i] = f.samples[i][c];
    return LOG_BlockAddSweep(layout, sweep, kChannels, kFirstRow + c, kGain64, f.offset);
}

// The block of `sweeps` sweeps in the block writer's buffer.
void fillBlock(const Fixture& f, LOG_LAYOUT layout, int sweeps)
{
    LOG_BlockClear();
    for (int c = 0; c < sweeps; ++c)
        addSweep(f, layout, c);
}

std::vector<char> blockText(const Fixture& f, LOG_LAYOUT layout, int sweeps)
{
    fillBlock(f, layout, sweeps);
    unlink(f.path.c_str());
    if (LOG_BlockAppend(f.path.c_str(), kElapsedMs) != 0) {
        std::perror("LOG_BlockAppend");
        std::exit(1);
    }
    std::ifstream in(f.path, std::ios::binary);
    std::vector<char> text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(f.path.c_str());
    return text;
}

Fixture& fixture()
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

    const char* root = std::getenv("TMPDIR");
    std::string tmpl = std::string(root && *root ? root : "/tmp") + "/bench_block_write.XXXXXX";
    if (!mkdtemp(&tmpl[0])) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    f->dir = tmpl;
    f->path = f->dir + "/MyFile2.csv";
    f->text3 = blockText(*f, LOG_THREE_COLUMN, kSweeps3);
    f->text2 = blockText(*f, LOG_TWO_COLUMN, kSweeps2);
    return *f;
}

void removeFixtureFiles()
{
    Fixture& f = fixture();
    unlink(f.path.c_str());
    rmdir(f.dir.c_str());
}

// Empties the log file outside the timed part, so that every iteration
// appends to a file of the same size.
void emptyLog(benchmark::State& state, const Fixture& f)
{
    state.PauseTiming();
    if (truncate(f.path.c_str(), 0) != 0 && errno != ENOENT)
        state.SkipWithError("truncate failed");
    state.ResumeTiming();
}

// The bytes appended as the block writer appends them: open, one write, the
// sync (unless asked not to), close.
void appendBytes(benchmark::State& state, const Fixture& f, const std::vector<char>& text, bool sync)
{
    int fd = open(f.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        state.SkipWithError("open failed");
        return;
    }
    const char* p = text.data();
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

void blockEnd(benchmark::State& state, LOG_LAYOUT layout, int sweeps, const std::vector<char>& text)
{
    Fixture& f = fixture();
    fillBlock(f, layout, sweeps); // the cases run interleaved: each fills the one block buffer
    for (auto _ : state) {
        if (LOG_BlockAppend(f.path.c_str(), kElapsedMs) != 0)
            state.SkipWithError("LOG_BlockAppend failed");
        emptyLog(state, f);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
    state.counters["block_bytes"] = (double)text.size();
}

void preformattedWrite(benchmark::State& state, const std::vector<char>& text, bool sync)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        appendBytes(state, f, text, sync);
        emptyLog(state, f);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
    state.counters["block_bytes"] = (double)text.size();
}

void BM_BlockEnd(benchmark::State& state)
{
    blockEnd(state, LOG_THREE_COLUMN, kSweeps3, fixture().text3);
}

void BM_PreformattedWrite(benchmark::State& state)
{
    preformattedWrite(state, fixture().text3, true);
}

void BM_PreformattedNoSync(benchmark::State& state)
{
    preformattedWrite(state, fixture().text3, false);
}

void BM_BlockEnd2(benchmark::State& state)
{
    blockEnd(state, LOG_TWO_COLUMN, kSweeps2, fixture().text2);
}

void BM_PreformattedWrite2(benchmark::State& state)
{
    preformattedWrite(state, fixture().text2, true);
}

void BM_PreformattedNoSync2(benchmark::State& state)
{
    preformattedWrite(state, fixture().text2, false);
}

// Sweep after sweep through a whole block, as the recording fills it.
void BM_SweepRows(benchmark::State& state)
{
    Fixture& f = fixture();
    LOG_BlockClear();
    int c = 0;
    for (auto _ : state) {
        if (addSweep(f, LOG_THREE_COLUMN, c) != 0)
            state.SkipWithError("LOG_BlockAddSweep failed");
        if (++c == kSweeps3) {
            c = 0;
            LOG_BlockClear();
        }
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kChannels);
}

void BM_SnprintfSweepRows(benchmark::State& state)
{
    Fixture& f = fixture();
    static std::vector<char> buf(f.text3.size() + 1024);
    char* p = buf.data();
    int c = 0;
    for (auto _ : state) {
        for (int i = 0; i < kChannels; ++i) {
            p += std::snprintf(p, 64, "%d,%lld,%f\n", i, (long long)(kFirstRow + c),
                               (double)f.samples[i][c] * kGain64 - (double)f.offset[i]);
        }
        if (++c == kSweeps3) {
            c = 0;
            p = buf.data();
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kChannels);
}

BENCHMARK(BM_BlockEnd)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreformattedWrite)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreformattedNoSync)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockEnd2)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreformattedWrite2)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreformattedNoSync2)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SweepRows)->UseRealTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_SnprintfSweepRows)->UseRealTime()->Unit(benchmark::kNanosecond);

// The console reporter, also keeping the median real time of each case.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    MedianReporter() : ConsoleReporter(isatty(1) ? OO_ColorTabular : OO_Tabular) {}
    std::map<std::string, double> medians; // in each case's own unit
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                medians[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

bool hasFlag(int argc, char** argv, const char* name)
{
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], name, std::strlen(name)) == 0)
            return true;
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    // Defaults that the command line can override: repetitions, their
    // minimum time and interleaved order, and the console showing their
    // aggregates (the output file keeps every run).
    std::vector<char*> args(argv, argv + argc);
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

    Fixture& f = fixture();
    std::printf("\nblock bytes: three-column %zu (%d rows + trailer), two-column %zu (%d rows + trailer)\n",
                f.text3.size(), kChannels * kSweeps3, f.text2.size(), kChannels * kSweeps2);
    const struct {
        const char *subject, *baseline, *unit;
        double goal;
    } pairs[] = {
        {"BM_BlockEnd", "BM_PreformattedWrite", "us", 1.10},
        {"BM_BlockEnd2", "BM_PreformattedWrite2", "us", 1.10},
        {"BM_SweepRows", "BM_SnprintfSweepRows", "ns", 0.50},
    };
    for (const auto& p : pairs) {
        auto s = reporter.medians.find(p.subject);
        auto b = reporter.medians.find(p.baseline);
        if (s == reporter.medians.end() || b == reporter.medians.end() || b->second <= 0)
            continue;
        double ratio = s->second / b->second;
        std::printf("ratio %s / %s (medians): %.2f  (%.1f %s / %.1f %s, goal <= %.2f: %s)\n", p.subject,
                    p.baseline, ratio, s->second, p.unit, b->second, p.unit, p.goal,
                    ratio <= p.goal ? "met" : "NOT met");
    }
    const struct {
        const char *block, *synced, *plain;
    } syncs[] = {{"three-column", "BM_PreformattedWrite", "BM_PreformattedNoSync"},
                 {"two-column", "BM_PreformattedWrite2", "BM_PreformattedNoSync2"}};
    for (const auto& p : syncs) {
        auto sy = reporter.medians.find(p.synced);
        auto pl = reporter.medians.find(p.plain);
        if (sy != reporter.medians.end() && pl != reporter.medians.end())
            std::printf("fdatasync per %s block (medians %s - %s): %.1f us (in %s)\n", p.block, p.synced,
                        p.plain, sy->second - pl->second, f.dir.c_str());
    }
    removeFixtureFiles();
    return 0;
}
