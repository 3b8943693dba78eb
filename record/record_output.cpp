// SPDX-License-Identifier: GPL-3.0-or-later
#include "record_output.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <array>
#include <charconv>
#include <climits>
#include <cstring>

#include "LOG_Block.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the binary form is little-endian as written");

namespace rec {

namespace {

// One block: a second of the fastest recording (30,000 rows of about 40
// bytes, or 4,374 readings of eight inputs) fits with room to spare.
constexpr size_t kBlockBytes = 4u << 20;
// The longest CSV row: a 20-digit sweep, a time, and eight values of at most
// 24 characters each, with commas and the line end.
constexpr size_t kRowMax = 20 + 1 + 24 + 8 * (1 + 24) + 1;

constexpr double kVref = 2.5;
constexpr double kFullScaleCode = 8388607.0; // 2^23 - 1

} // namespace

struct Output::Block {
    std::array<char, kBlockBytes> bytes;
    size_t used = 0;
};

double volts(int32_t code, int gain)
{
    return (double)code * (2.0 * kVref) / (gain * kFullScaleCode);
}

Output::Output(const Settings& settings, std::string path) : s_(settings), path_(std::move(path))
{
    // Static: nothing is allocated while recording. One Output per program.
    static Block storage[2];
    filling_ = &storage[0];
    spare_ = &storage[1];
    // The stop signals belong to the reading thread: the writer starts with
    // them blocked, and keeps them so.
    sigset_t stops, before;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&stops, sig);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    writer_ = std::thread([this] { write(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

Output::~Output()
{
    finish();
}

void Output::write()
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        changed_.wait(hold, [this] { return pending_ != nullptr || closing_; });
        if (!pending_)
            return;
        Block* b = pending_;
        hold.unlock();
        // A binary file is no text: its last byte says nothing about a cut
        // line.
        int err = LOG_AppendWhole(path_.c_str(), b->bytes.data(), b->used, s_.format == Format::Csv);
        hold.lock();
        if (err != 0 && error_ == 0)
            error_ = err;
        b->used = 0;
        pending_ = nullptr;
        changed_.notify_all();
    }
}

bool Output::room(size_t bytes) const
{
    return filling_->used + bytes <= filling_->bytes.size();
}

void Output::put(const void* bytes, size_t len)
{
    std::memcpy(filling_->bytes.data() + filling_->used, bytes, len);
    filling_->used += len;
}

void Output::begin(int64_t startUnixNs)
{
    if (s_.format == Format::Binary) {
        struct {
            char magic[8];
            uint32_t version, inputs;
            double rate, voltsPerCode;
            uint32_t gain, flags;
            uint8_t mux[8];
            int64_t start;
            uint8_t zero[8];
        } h{};
        static_assert(sizeof h == 64, "the header is 64 bytes");
        std::memcpy(h.magic, "ADS1256R", 8);
        h.version = 1;
        h.inputs = (uint32_t)s_.inputs.size();
        h.rate = s_.rate.sps;
        h.voltsPerCode = volts(1, s_.gain);
        h.gain = (uint32_t)s_.gain;
        h.flags = (s_.buffer ? 1u : 0u) | (s_.calibration ? 2u : 0u);
        for (size_t i = 0; i < s_.inputs.size(); ++i)
            h.mux[i] = s_.inputs[i].mux();
        h.start = startUnixNs;
        put(&h, sizeof h);
        return;
    }
    char when[32];
    const time_t secs = (time_t)(startUnixNs / 1000000000);
    struct tm utc;
    gmtime_r(&secs, &utc);
    strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string head = std::string("# ad_record ") + kVersion + "\n# start " + when + "\n# " + describe(s_) +
                       "\nsweep,time_s";
    for (const Input& in : s_.inputs)
        head += "," + in.name() + "_V";
    head += "\n";
    put(head.data(), head.size());
}

void Output::sweep(uint64_t number, int64_t sinceStartNs, const int32_t* codes)
{
    const size_t n = s_.inputs.size();
    if (s_.format == Format::Binary) {
        put(&sinceStartNs, sizeof sinceStartNs);
        put(codes, n * sizeof *codes);
        return;
    }
    char* p = filling_->bytes.data() + filling_->used;
    char* const end = filling_->bytes.data() + filling_->bytes.size();
    p = std::to_chars(p, end, number).ptr;
    *p++ = ',';
    p = std::to_chars(p, end, (double)sinceStartNs / 1e9, std::chars_format::fixed, 6).ptr;
    for (size_t i = 0; i < n; ++i) {
        *p++ = ',';
        p = std::to_chars(p, end, volts(codes[i], s_.gain)).ptr;
    }
    *p++ = '\n';
    filling_->used = (size_t)(p - filling_->bytes.data());
}

int Output::gap(uint64_t number, uint64_t lost, int64_t sinceStartNs, double periodNs)
{
    if (s_.format == Format::Binary) {
        std::array<int32_t, 8> none;
        none.fill(INT32_MIN);
        for (uint64_t k = 0; k < lost; ++k) {
            // A long gap may take more than a block.
            if (!room(2 * kRowMax + 64))
                if (int err = flush(lastFlushNs_))
                    return err;
            sweep(number - lost + k, sinceStartNs + (int64_t)(periodNs * (double)k), none.data());
        }
        return 0;
    }
    const std::string line =
        "# lost " + std::to_string(lost) + " conversions before sweep " + std::to_string(number) + "\n";
    put(line.data(), line.size());
    return 0;
}

bool Output::due(int64_t sinceStartNs) const
{
    return sinceStartNs - lastFlushNs_ >= kFlushIntervalNs || !room(2 * kRowMax + 64);
}

int Output::flush(int64_t sinceStartNs)
{
    lastFlushNs_ = sinceStartNs;
    std::unique_lock<std::mutex> hold(lock_);
    if (filling_->used > 0 && error_ == 0) {
        // The block before must be in the file before its block goes.
        changed_.wait(hold, [this] { return pending_ == nullptr; });
        pending_ = filling_;
        std::swap(filling_, spare_);
        changed_.notify_all();
    }
    return error_;
}

int Output::finish()
{
    int err = flush(lastFlushNs_);
    {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [this] { return pending_ == nullptr; });
        closing_ = true;
        err = error_;
        changed_.notify_all();
    }
    if (writer_.joinable())
        writer_.join();
    return err;
}

} // namespace rec
