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
// progress, within a second whatever the output does: every sweep that
// reaches the output is whole, the summary line says how many are in it
// (and how many could not be written), the board is given back. Status 0
// when every sweep is in the output, 1 when some are not. A SIGINT, SIGHUP
// or SIGQUIT that was ignored when the program started (nohup, a background
// job of a shell) stays ignored.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "DEV_Config.h"
#include "record_converter.h"
#include "record_options.h"
#include "record_output.h"

namespace {

// Set by the stop signals (and by the end of --duration): the converter's
// waits and the recording loop end on it.
volatile std::sig_atomic_t stopAsked = 0;
// Only by the stop signals.
volatile std::sig_atomic_t signalled = 0;

// Async-signal-safe: two stores, nothing else.
extern "C" void askStop(int sig)
{
    if (sig != SIGALRM)
        signalled = 1;
    stopAsked = 1;
}

sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM})
        sigaddset(&set, sig);
    return set;
}

// First thing of all: a signal at any moment ends the run with its summary.
// The stop signals are unblocked once their handlers are in place: a parent
// may have left them blocked, and one sent before we started is pending
// then, taken here.
void installStop()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = askStop;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a wait in a system call (a named pipe's open) ends at
    // once.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM}) {
        struct sigaction old;
        // Ignored on purpose by whoever started us: nohup, or a shell's
        // background job (SIGINT and SIGQUIT). SIGTERM always stops.
        if (sig != SIGTERM && sig != SIGALRM && sigaction(sig, nullptr, &old) == 0 &&
            old.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &sa, nullptr);
    }
    // A reader of standard output that goes away, or a file past its size
    // limit, is a failed append with its errno, not a silent death.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    const sigset_t stops = stopSignals();
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);
}

// Descriptors 0 to 2 open, on /dev/null where they were closed: otherwise
// the first file opened would become standard output or error, and the
// board's messages would land in the recording. True when standard output
// itself was closed.
bool guardStandardStreams()
{
    bool outClosed = false;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        outClosed |= fd == STDOUT_FILENO;
        // The lowest free descriptor: fd itself.
        if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
            _exit(1);
    }
    return outClosed;
}

int64_t unixNs()
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

// The wall-clock time of an instant on the monotonic clock (a moment ago).
int64_t unixAt(int64_t monotonicNs)
{
    const int64_t before = rec::nowNs();
    const int64_t wall = unixNs();
    const int64_t after = rec::nowNs();
    return wall - ((before + after) / 2 - monotonicNs);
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

// The reading thread at SCHED_FIFO, its memory locked; "" or why not. The
// writer thread keeps its ordinary priority: the storage is not in a hurry.
std::string goRealtime()
{
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0)
        return std::string("--realtime: cannot lock the memory (") + std::strerror(errno) +
               "): raise its limit (LimitMEMLOCK= in a unit, ulimit -l)";
    struct sched_param p;
    std::memset(&p, 0, sizeof p);
    p.sched_priority = rec::kRealtimePriority;
    if (int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p))
        return "--realtime: SCHED_FIFO " + std::to_string(rec::kRealtimePriority) + " not permitted (" +
               std::strerror(err) + "): it needs CAP_SYS_NICE or an RLIMIT_RTPRIO of " +
               std::to_string(rec::kRealtimePriority) + " (LimitRTPRIO= in a unit, rtprio in limits.conf)";
    return "";
}

// --duration by the wall clock, even while the converter delivers nothing:
// a timer of the kernel's raises SIGALRM at the end.
class DurationLimit {
public:
    explicit DurationLimit(const std::optional<double>& seconds)
    {
        if (!seconds)
            return;
        struct sigevent ev;
        std::memset(&ev, 0, sizeof ev);
        ev.sigev_notify = SIGEV_SIGNAL;
        ev.sigev_signo = SIGALRM;
        made_ = timer_create(CLOCK_MONOTONIC, &ev, &timer_) == 0;
        limitNs_ = (int64_t)(*seconds * 1e9);
    }
    ~DurationLimit()
    {
        if (made_)
            timer_delete(timer_);
    }
    // From the loop's start: a converter that never delivers sweep 0 is
    // bounded too.
    void start(int64_t nowNs)
    {
        startNs_ = nowNs;
        arm(limitNs_);
    }
    // From sweep 0, as the recording's time counts, and a period and a
    // little later than the limit: the sweep due at the limit is still read
    // (the loop ends on it), the timer ends only a run without it.
    void fromSweep0(int64_t atNs, int64_t nowNs, double periodNs)
    {
        startNs_ = atNs;
        limitNs_ += (int64_t)periodNs + 10000000;
        arm(std::max<int64_t>(limitNs_ - (nowNs - atNs), 1000000));
    }
    // A stop that came from the timer while the program's clock (a
    // simulation's, running slower than the wall clock) has not reached the
    // end yet: taken back, and the timer set for the rest. True then.
    bool early(int64_t nowNs)
    {
        if (!made_ || signalled || nowNs - startNs_ >= limitNs_)
            return false;
        const sigset_t stops = stopSignals();
        sigset_t before;
        sigprocmask(SIG_BLOCK, &stops, &before);
        const bool takeBack = !signalled;
        if (takeBack) {
            stopAsked = 0;
            arm(std::max<int64_t>(limitNs_ - (nowNs - startNs_), 1000000));
        }
        sigprocmask(SIG_SETMASK, &before, nullptr);
        return takeBack;
    }

private:
    void arm(int64_t ns)
    {
        if (!made_)
            return;
        struct itimerspec t;
        std::memset(&t, 0, sizeof t);
        t.it_value.tv_sec = (time_t)(ns / 1000000000);
        t.it_value.tv_nsec = (long)(ns % 1000000000);
        timer_settime(timer_, 0, &t, nullptr);
    }
    timer_t timer_{};
    bool made_ = false;
    int64_t limitNs_ = 0, startNs_ = 0;
};

struct Summary {
    uint64_t sweeps = 0, lost = 0; // taken, and lost by the converter
    int64_t lastNs = 0;            // the last sweep, since sweep 0

    // Readings per second between the first sweep and the last: what the
    // converter and the host together achieved, start-up left out.
    double rate(size_t inputs) const
    {
        const double span = (double)lastNs / 1e9;
        return sweeps > 1 && span > 0 ? (double)((sweeps - 1) * inputs) / span : 0.0;
    }
};

// Standard error when it is a terminal: a description of our own that never
// blocks (rec::openTerminal), so that a terminal whose output is stopped
// (Ctrl-S) holds up neither the recording nor its end. -1 otherwise.
int terminalFd = -1;
// From the end of the recording on: a kernel timer that says when the last
// messages stop waiting for such a terminal, so that a stop still ends the
// run within a second. -1 before.
int messagesUntil = -1;

int endMessagesTimer();

// A message at the end: on a terminal, as far as it takes it in time.
void say(const std::string& text)
{
    if (terminalFd >= 0 && messagesUntil < 0)
        messagesUntil = endMessagesTimer();
    if (terminalFd >= 0)
        rec::writeUntil(terminalFd, text.data(), text.size(), messagesUntil);
    else
        std::fputs(text.c_str(), stderr);
}

void printSummary(const Summary& r, uint64_t written, size_t inputs)
{
    char line[200];
    int n = std::snprintf(line, sizeof line,
                          "ad_record: %" PRIu64 " sweeps in %.3f s, %.1f readings/s, lost %" PRIu64, written,
                          (double)r.lastNs / 1e9, r.rate(inputs), r.lost);
    if (written < r.sweeps)
        n += std::snprintf(line + n, sizeof line - (size_t)n, "; %" PRIu64 " sweeps could not be written",
                           r.sweeps - written);
    say(std::string(line, (size_t)n) + "\n");
}

std::string bytesText(uint64_t n)
{
    char t[32];
    if (n < 1000)
        std::snprintf(t, sizeof t, "%" PRIu64 " B", n);
    else if (n < 1000000)
        std::snprintf(t, sizeof t, "%.1f kB", (double)n / 1e3);
    else if (n < 1000000000)
        std::snprintf(t, sizeof t, "%.1f MB", (double)n / 1e6);
    else
        std::snprintf(t, sizeof t, "%.2f GB", (double)n / 1e9);
    return t;
}

// One line, rewritten in place, never wider than the terminal (a wrapped
// line would stack a new one per update): the most useful first.
void showStatus(const Summary& r, size_t inputs, const rec::Output& out)
{
    const uint64_t secs = (uint64_t)(r.lastNs / 1000000000);
    char text[160];
    std::snprintf(text, sizeof text,
                  "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64 " %s, %.1f readings/s, lost %" PRIu64 ", %" PRIu64
                  " sweeps",
                  secs / 3600, secs / 60 % 60, secs % 60, bytesText(out.bytesWritten()).c_str(),
                  r.rate(inputs), r.lost, r.sweeps);
    struct winsize ws;
    size_t width = sizeof text - 1;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        width = ws.ws_col - 1u; // the last column would move the cursor on
    text[std::min(width, std::strlen(text))] = '\0';
    // Back to the line's start, the text, the rest of the old one cleared.
    // An update the terminal does not take now is left out: the next one
    // rewrites the line whole.
    const std::string line = std::string("\r") + text + "\33[K";
    (void)!::write(terminalFd, line.data(), line.size());
}

// The limit of the last messages' wait for a terminal that does not take
// them: a kernel timer (the program's own clocks may be a simulation's),
// kEndWaitNs for the output's last blocks and some more.
int endMessagesTimer()
{
    const int t = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    const int64_t ns = rec::Output::kEndWaitNs + 200000000;
    struct itimerspec at;
    std::memset(&at, 0, sizeof at);
    at.it_value.tv_sec = (time_t)(ns / 1000000000);
    at.it_value.tv_nsec = (long)(ns % 1000000000);
    if (t >= 0)
        timerfd_settime(t, 0, &at, nullptr);
    return t;
}

} // namespace

int main(int argc, char** argv)
{
    installStop();
    const bool stdoutClosed = guardStandardStreams();
    auto parsed = rec::parseOptions(argc, argv, defaultStem(unixNs()));
    if (auto* exit = std::get_if<rec::Exit>(&parsed)) {
        std::fputs(exit->text.c_str(), exit->status == 0 ? stdout : stderr);
        return exit->status;
    }
    const rec::Settings& s = std::get<rec::Settings>(parsed);
    if (s.output == "-" && stdoutClosed) {
        std::fputs("ad_record: standard output is closed\n", stderr);
        return 1;
    }

    // Stopped already (a signal pending at the start, taken by installStop):
    // no output opened, no board touched.
    if (stopAsked) {
        printSummary(Summary{}, 0, s.inputs.size());
        return 0;
    }
    // The output must take the recording before the board is touched.
    std::string message;
    std::unique_ptr<rec::Output> out = rec::Output::open(s, stopAsked, message);
    if (!out) {
        if (!message.empty()) {
            std::fprintf(stderr, "%s\n", message.c_str());
            return 1;
        }
        printSummary(Summary{}, 0, s.inputs.size()); // stopped while a named pipe waited
        return 0;
    }
    if (stopAsked) {
        // Stopped while the output opened: the board stays untouched.
        out->discard();
        printSummary(Summary{}, 0, s.inputs.size());
        return 0;
    }

    // From here on standard output is standard error: the board's messages
    // must not land among the rows. On a terminal, both go through our own
    // description of it, which never blocks: a message that a stopped
    // terminal does not take is left out (the summary waits a little, see
    // say), and no message of the board's or the converter's holds the run.
    if (isatty(STDERR_FILENO))
        terminalFd = rec::openTerminal(STDERR_FILENO);
    std::fflush(stderr);
    if (terminalFd >= 0 && dup2(terminalFd, STDERR_FILENO) < 0)
        terminalFd = -1;
    std::fflush(stdout);
    if (dup2(terminalFd >= 0 ? terminalFd : STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::fprintf(stderr, "ad_record: standard output: %s\n", std::strerror(errno));
        out->discard();
        return 1;
    }
    setvbuf(stdout, nullptr, _IONBF, 0);

    if (s.realtime) {
        const std::string why = goRealtime();
        if (!why.empty()) {
            std::fprintf(stderr, "ad_record: %s\n", why.c_str());
            out->discard();
            return 1;
        }
    }

    if (DEV_ModuleInit() != 0) {
        out->discard();
        return 1;
    }
    rec::Converter adc(s, stopAsked);
    const rec::Converter::Start started = adc.start();
    if (started == rec::Converter::Start::NotFound) {
        DEV_ModuleExit();
        out->discard();
        return 1;
    }

    Summary sum;
    int err = 0;
    const bool live = !s.quiet && terminalFd >= 0;
    DurationLimit limit(s.duration);
    if (started == rec::Converter::Start::Ready) {
        limit.start(rec::nowNs());
        std::array<int32_t, 8> codes{};
        int64_t nextStatusNs = 0;
        int64_t firstNs = 0;
        uint64_t number = 0;
        for (;;) {
            if (stopAsked && !limit.early(rec::nowNs()))
                break;
            if ((err = out->error()) != 0)
                break;
            uint64_t lost = 0;
            int64_t at = 0;
            if (!adc.sweep(codes.data(), lost, at))
                continue; // a stop: seen above
            if (sum.sweeps == 0) {
                // Time counts from sweep 0's result.
                firstNs = at;
                out->begin(unixAt(at));
                limit.fromSweep0(at, rec::nowNs(), adc.periodNs() * (double)adc.inputs());
            }
            const int64_t since = at - firstNs;
            if (lost > 0) {
                number += lost;
                sum.lost += lost;
                err =
                    out->gap(number, lost, since - (int64_t)(adc.periodNs() * (double)lost), adc.periodNs());
            }
            out->sweep(number++, since, codes.data());
            ++sum.sweeps;
            sum.lastNs = since;
            if (err == 0 && out->due(since))
                err = out->flush(since);
            if (err != 0)
                break;
            if (live && since >= nextStatusNs) {
                showStatus(sum, adc.inputs(), *out);
                nextStatusNs = since + 500000000;
            }
            if ((s.count && sum.sweeps >= *s.count) || (s.duration && (double)since >= *s.duration * 1e9))
                break;
        }
        messagesUntil = endMessagesTimer();
        adc.finish();
        const int last = out->finish();
        if (err == 0)
            err = last;
        if (live) {
            showStatus(sum, adc.inputs(), *out);
            say("\n");
        }
    } else {
        out->discard();
    }
    const uint64_t written = out->sweepsWritten();
    if (err != 0)
        say("ad_record: cannot append to " + out->name() + ": " + std::strerror(err) + "\n");
    printSummary(sum, written, adc.inputs());
    DEV_ModuleExit();
    // A writer still inside the storage's write keeps using its output
    // until the process ends: it is not taken down under it.
    if (out->writerStuck())
        (void)out.release();
    return err != 0 || written < sum.sweeps ? 1 : 0;
}
