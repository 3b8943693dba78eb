// SPDX-License-Identifier: GPL-3.0-or-later
// ad_record: records chosen inputs of the ADS1256 at a chosen gain and data
// rate, unattended, into a CSV or binary file (see record_output.h), as
// fast as the converter delivers (see record_converter.h).
//
// Messages go to standard error, so that standard output can carry the
// recording itself (--output -). The board's start-up messages are the other
// programs' ("bcm2835 init failed  !!! \r", "ID Read failed \r"), with the
// same status 1.
//
// SIGINT, SIGTERM, SIGHUP and SIGQUIT end a recording after the sweep in
// progress: every complete sweep is appended, the summary line printed, the
// board given back, status 0.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <variant>

#include "DEV_Config.h"
#include "record_converter.h"
#include "record_options.h"
#include "record_output.h"

#include "LOG_Block.h"

namespace {

volatile std::sig_atomic_t stopAsked = 0;

extern "C" void askStop(int)
{
    stopAsked = 1;
}

void installStop()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = askStop;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a wait in a system call ends at once.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(sig, &sa, nullptr);
    // A reader of standard output that goes away, or a file past its size
    // limit, is a failed append with its errno, not a silent death.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

int64_t unixNs()
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

std::string defaultStem(int64_t startUnixNs)
{
    char stem[48];
    const time_t secs = (time_t)(startUnixNs / 1000000000);
    struct tm utc;
    gmtime_r(&secs, &utc);
    strftime(stem, sizeof stem, "ad_record-%Y%m%dT%H%M%SZ", &utc);
    return stem;
}

// Where the rows go, as a path the block append can open: standard output
// is kept on a descriptor of its own, reached as /dev/fd/N.
std::string dataPath(const rec::Settings& s)
{
    if (s.output != "-")
        return s.output;
    int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd < 0)
        return "/dev/stdout";
    return "/dev/fd/" + std::to_string(fd);
}

struct Summary {
    uint64_t sweeps = 0, lost = 0;
    int64_t firstNs = 0, lastNs = 0; // the first and the last sweep, since the start

    // Readings per second between the first sweep and the last: what the
    // converter and the host together achieved, start-up left out.
    double rate(size_t inputs) const
    {
        const double span = (double)(lastNs - firstNs) / 1e9;
        return sweeps > 1 && span > 0 ? (double)((sweeps - 1) * inputs) / span : 0.0;
    }
};

void printSummary(const Summary& r, size_t inputs)
{
    std::fprintf(stderr, "ad_record: %" PRIu64 " sweeps in %.3f s, %.1f readings/s, lost %" PRIu64 "\n",
                 r.sweeps, (double)r.lastNs / 1e9, r.rate(inputs), r.lost);
}

void showStatus(const Summary& r, size_t inputs)
{
    std::fprintf(stderr, "\r%.1f readings/s, %" PRIu64 " rows, lost %" PRIu64 "   ", r.rate(inputs), r.sweeps,
                 r.lost);
}

} // namespace

int main(int argc, char** argv)
{
    const int64_t startUnixNs = unixNs();
    auto parsed = rec::parseOptions(argc, argv, defaultStem(startUnixNs));
    if (auto* exit = std::get_if<rec::Exit>(&parsed)) {
        std::fputs(exit->text.c_str(), exit->status == 0 ? stdout : stderr);
        return exit->status;
    }
    const rec::Settings& s = std::get<rec::Settings>(parsed);

    // The output must take the recording before the board is touched.
    const std::string path = dataPath(s);
    struct stat st;
    if (s.format == rec::Format::Binary && s.output != "-" && stat(path.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode) && st.st_size > 0) {
        std::fprintf(stderr, "ad_record: %s is not empty: a binary recording starts a file of its own\n",
                     path.c_str());
        return 1;
    }
    if (int err = LOG_CheckAppendable(path.c_str())) {
        std::fprintf(stderr, "ad_record: cannot write %s: %s\n", s.output.c_str(), std::strerror(err));
        return 1;
    }
    // From here on standard output is standard error: the board's messages
    // must not land among the rows.
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    setvbuf(stdout, nullptr, _IONBF, 0);

    if (DEV_ModuleInit() != 0)
        return 1;
    installStop();

    rec::Converter adc(s, stopAsked);
    const rec::Converter::Start started = adc.start();
    if (started == rec::Converter::Start::NotFound) {
        DEV_ModuleExit();
        return 1;
    }

    rec::Output out(s, path);
    Summary sum;
    int status = 0;
    int err = 0;
    const bool live = !s.quiet && isatty(STDERR_FILENO);
    if (started == rec::Converter::Start::Ready) {
        const int64_t t0 = rec::nowNs();
        out.begin(startUnixNs);
        err = out.flush(0);
        std::array<int32_t, 8> codes{};
        int64_t nextStatusNs = 0;
        uint64_t number = 0;
        while (err == 0 && !stopAsked) {
            uint64_t lost = 0;
            int64_t at = 0;
            if (!adc.sweep(codes.data(), lost, at))
                break;
            const int64_t since = at - t0;
            if (lost > 0) {
                number += lost;
                sum.lost += lost;
                err = out.gap(number, lost, since - (int64_t)(adc.periodNs() * (double)lost), adc.periodNs());
            }
            out.sweep(number++, since, codes.data());
            if (sum.sweeps++ == 0)
                sum.firstNs = since;
            sum.lastNs = since;
            if (out.due(since) && err == 0)
                err = out.flush(since);
            if (live && since >= nextStatusNs) {
                showStatus(sum, adc.inputs());
                nextStatusNs = since + 500000000;
            }
            if ((s.count && sum.sweeps >= *s.count) || (s.duration && (double)since >= *s.duration * 1e9))
                break;
        }
        adc.finish();
        const int last = out.finish();
        if (err == 0)
            err = last;
        if (live)
            std::fputs("\n", stderr);
    }
    if (err != 0) {
        std::fprintf(stderr, "ad_record: cannot append to %s: %s\n", s.output.c_str(), std::strerror(err));
        status = 1;
    }
    printSummary(sum, adc.inputs());
    DEV_ModuleExit();
    return status;
}
