// SPDX-License-Identifier: GPL-3.0-or-later
#include "record_output.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "LOG_Block.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the binary form is little-endian as written");

namespace rec {

namespace {

// One block: a second of the fastest recording (30,000 rows of about 40
// bytes, or 4,374 readings of eight inputs) fits with room to spare.
constexpr size_t kBlockBytes = 4u << 20;
// The longest CSV row: a 20-digit sweep, a time, a Unix time, and eight
// values of at most 24 characters each, with commas and the line end.
constexpr size_t kRowMax = 20 + 1 + 24 + 1 + 21 + 8 * (1 + 24) + 1;
// A pipe takes a write of up to PIPE_BUF bytes whole or not at all: the
// pieces of whole rows a stream is written in.
constexpr size_t kPieceBytes = PIPE_BUF;
static_assert(kRowMax < kPieceBytes, "a piece holds a row");

constexpr double kVref = 2.5;
constexpr double kFullScaleCode = 8388607.0; // 2^23 - 1

constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY;

std::string errorText(int err)
{
    return std::strerror(err);
}

// Opens a path for appending, creating it if it is missing (*created then).
// `fresh`: only a new file will do (EEXIST otherwise). A named pipe's open
// waits for a reader; a stop signal ends the wait (-1, EINTR).
int openPath(const std::string& path, bool fresh, bool& created, const volatile std::sig_atomic_t& stop)
{
    created = false;
    if (fresh) {
        const int fd = ::open(path.c_str(), kOpenFlags | O_CREAT | O_EXCL, 0666);
        created = fd >= 0;
        return fd;
    }
    for (int tries = 0;; ++tries) {
        int fd = ::open(path.c_str(), kOpenFlags);
        if (fd >= 0)
            return fd;
        if (errno == EINTR) {
            if (stop)
                return -1;
            --tries;
            continue;
        }
        if (errno != ENOENT)
            return -1;
        // A link whose target is missing is followed, as O_CREAT alone
        // does, once O_EXCL has refused it.
        fd = ::open(path.c_str(), kOpenFlags | O_CREAT | (tries < 2 ? O_EXCL : 0), 0666);
        if (fd >= 0 || errno != EEXIST) {
            created = fd >= 0;
            return fd;
        }
    }
}

// "ad_record-<stamp>.csv" as its k-th variant: "ad_record-<stamp>-k.csv".
std::string variant(const std::string& path, int k)
{
    if (k == 1)
        return path;
    const size_t dot = path.rfind('.');
    return path.substr(0, dot) + "-" + std::to_string(k) + path.substr(dot);
}

// The fields of a settings line ("inputs ..., rate ..., gain ...").
std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        const size_t comma = line.find(", ", from);
        out.push_back(line.substr(from, comma - from));
        if (comma == std::string::npos)
            return out;
        from = comma + 2;
    }
}

// Why an existing CSV, whose first bytes are `head`, cannot take this run's
// rows ("" when it can): every recording in one file has the same settings
// and columns, so that the file reads as one table.
std::string mismatch(const std::string& head, const std::string& settings, const std::string& columns)
{
    if (head.rfind("# ad_record ", 0) != 0)
        return "is not a recording of ad_record";
    std::string theirs, theirColumns;
    size_t at = 0;
    while (at < head.size()) {
        size_t end = head.find('\n', at);
        if (end == std::string::npos)
            break; // a line cut by the read: not needed
        const std::string line = head.substr(at, end - at);
        at = end + 1;
        if (line.rfind("# inputs ", 0) == 0 && theirs.empty())
            theirs = line.substr(2);
        else if (line.rfind("#", 0) != 0) {
            theirColumns = line;
            break;
        }
    }
    if (theirs.empty() || theirColumns.empty())
        return "is not a recording of ad_record";
    const std::vector<std::string> a = fields(theirs), b = fields(settings);
    for (size_t i = 0; i < a.size() || i < b.size(); ++i) {
        const std::string x = i < a.size() ? a[i] : "", y = i < b.size() ? b[i] : "";
        if (x != y)
            return "was recorded with " + x + ", this run has " + y;
    }
    if (theirColumns != columns)
        return "has the columns " + theirColumns + ", this run " + columns;
    return "";
}

// The column line of a CSV recording.
std::string columnLine(const Settings& s)
{
    std::string line = s.unixTime ? "sweep,time_s,unix_time_s" : "sweep,time_s";
    for (const Input& in : s.inputs)
        line += "," + in.name() + "_V";
    return line;
}

} // namespace

struct Output::Block {
    std::array<char, kBlockBytes> bytes;
    size_t used = 0;
    size_t lead = 0;     // the binary header at the block's start
    uint64_t sweeps = 0; // sweeps among its rows (gap records not counted)
};

double volts(int32_t code, int gain)
{
    return (double)code * (2.0 * kVref) / (gain * kFullScaleCode);
}

int openTerminal(int fd)
{
    char path[PATH_MAX];
    if (int err = ttyname_r(fd, path, sizeof path)) {
        errno = err;
        return -1;
    }
    const int t = ::open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct stat given, opened;
    if (t >= 0 && (fstat(fd, &given) != 0 || fstat(t, &opened) != 0 || given.st_rdev != opened.st_rdev)) {
        ::close(t);
        errno = ENOTTY;
        return -1;
    }
    return t;
}

bool writeUntil(int fd, const char* text, size_t len, int until)
{
    while (len > 0) {
        const ssize_t n = ::write(fd, text, len);
        if (n > 0) {
            text += n;
            len -= (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno != EAGAIN || until < 0)
            return false;
        struct pollfd p[2] = {{fd, POLLOUT, 0}, {until, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR)
            return false;
        if (p[1].revents & POLLIN)
            return false;
    }
    return true;
}

std::unique_ptr<Output> Output::open(const Settings& s, const volatile std::sig_atomic_t& stop,
                                     std::string& message)
{
    const bool csv = s.format == Format::Csv;
    std::string name = s.output;
    int fd = -1;
    bool created = false;
    if (s.output == "-") {
        fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) {
            message = "ad_record: standard output: " + errorText(errno);
            return nullptr;
        }
    } else {
        // A name of ad_record's own is a new file: a second run in the same
        // second gets the next variant.
        for (int k = 1; k <= 1000; ++k) {
            name = s.outputDefault ? variant(s.output, k) : s.output;
            fd = openPath(name, s.outputDefault, created, stop);
            if (fd >= 0 || errno != EEXIST || !s.outputDefault)
                break;
        }
        if (fd < 0) {
            if (errno == EINTR && stop)
                message.clear();
            else
                message = "ad_record: cannot write " + name + ": " + errorText(errno);
            return nullptr;
        }
    }
    const std::string shown = s.output == "-" ? std::string("standard output") : name;
    auto refuse = [&](const std::string& why) -> std::unique_ptr<Output> {
        message = "ad_record: " + why;
        if (created)
            ::unlink(name.c_str());
        ::close(fd);
        return nullptr;
    };
    struct stat st;
    if (fstat(fd, &st) != 0)
        return refuse("cannot write " + shown + ": " + errorText(errno));
    const bool terminal = isatty(fd);
    const Kind kind = S_ISREG(st.st_mode)                                        ? Kind::File
                      : S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || terminal ? Kind::Stream
                                                                                 : Kind::Other;
    if (created) {
        if (int err = LOG_SyncParentDirectory(name.c_str()))
            return refuse("cannot write " + shown + ": " + errorText(err));
    }
    if (!csv && kind == Kind::File && st.st_size > 0)
        return refuse(shown + " is not empty: a binary recording starts a file of its own");

    int readFd = -1;
    int flags = -1;
    bool appending = false;
    if (csv && kind == Kind::File && s.output != "-") {
        // The file once more, for its last byte and its first lines.
        readFd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat rs;
        if (readFd >= 0 && (fstat(readFd, &rs) != 0 || rs.st_dev != st.st_dev || rs.st_ino != st.st_ino)) {
            ::close(readFd);
            readFd = -1;
        }
        if (st.st_size > 0) {
            char head[4096];
            ssize_t got = readFd >= 0 ? pread(readFd, head, sizeof head, 0) : -1;
            if (got < 0) {
                const int err = readFd >= 0 ? errno : EACCES;
                if (readFd >= 0)
                    ::close(readFd);
                return refuse("cannot read " + shown + " to compare its settings: " + errorText(err));
            }
            const std::string why = mismatch(std::string(head, (size_t)got), describe(s), columnLine(s));
            if (!why.empty()) {
                ::close(readFd);
                return refuse(shown + " " + why + ": a CSV file holds recordings of one setting");
            }
            appending = true;
        }
    }
    // A terminal gets a description of its own, non-blocking; where it
    // cannot be opened again, the one given is made non-blocking as a
    // pipe's is.
    const int ownTerminal = terminal ? openTerminal(fd) : -1;
    if (ownTerminal >= 0) {
        ::close(fd);
        fd = ownTerminal;
    } else if (kind == Kind::Stream) {
        // Written without blocking (see writeStream): a reader that stalls
        // must not hold up the end of the recording.
        flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
            return refuse("cannot write " + shown + ": " + errorText(errno));
    }
    std::unique_ptr<Output> out(new Output(s, shown, fd, readFd, created, kind, appending));
    out->stop_ = &stop;
    out->flagsBefore_ = flags;
    return out;
}

Output::Output(const Settings& settings, std::string name, int fd, int readFd, bool created, Kind kind,
               bool appending)
    : s_(settings), name_(std::move(name)), fd_(fd), readFd_(readFd),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), created_(created), kind_(kind), appending_(appending),
      blocks_(new Block[2]())
{
    // Allocated here, before the recording, and zeroed, so that their pages
    // are there too: nothing is allocated or faulted in while it runs.
    filling_ = &blocks_[0];
    spare_ = &blocks_[1];
    // The end's wait is limited in real time by a timer of the kernel's:
    // the program's own clocks may be a simulation's.
    struct sigevent ev;
    std::memset(&ev, 0, sizeof ev);
    ev.sigev_notify = SIGEV_THREAD;
    ev.sigev_notify_function = [](union sigval v) { static_cast<Output*>(v.sival_ptr)->abandon(); };
    ev.sigev_value.sival_ptr = this;
    endTimerMade_ = timer_create(CLOCK_MONOTONIC, &ev, &endTimer_) == 0;
    // The stop signals belong to the reading thread: the writer starts with
    // them blocked, and keeps them so.
    sigset_t stops, before;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM})
        sigaddset(&stops, sig);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    writer_ = std::thread([this] { write(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

Output::~Output()
{
    finish();
    if (endTimerMade_)
        timer_delete(endTimer_);
    // Standard output's open file may be shared with whoever started us
    // (a shell's pipe): blocking again, as it was.
    if (flagsBefore_ >= 0)
        fcntl(fd_, F_SETFL, flagsBefore_);
    ::close(fd_);
    if (readFd_ >= 0)
        ::close(readFd_);
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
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
        // After a failed append nothing more goes out: the file keeps the
        // blocks before the failure, and no hole.
        int err = 0;
        if (error_.load() == 0 && !abandoned_.load()) {
            if (kind_ == Kind::Stream) {
                err = writeStream(*b);
            } else {
                // A binary file is no text: its last byte says nothing about
                // a cut line.
                err = LOG_AppendWholeFd(fd_, readFd_, b->bytes.data(), b->used,
                                        kind_ == Kind::File && s_.format == Format::Csv, wakeFd_);
                // The lock's wait given up at the end: the block is left
                // out whole, and that is no failure of the output.
                if (err == ECANCELED)
                    err = 0;
                else if (err == 0) {
                    sweepsWritten_ += b->sweeps;
                    bytesWritten_ += b->used;
                }
            }
        }
        hold.lock();
        if (err != 0 && error_.load() == 0)
            error_ = err;
        b->used = b->lead = 0;
        b->sweeps = 0;
        pending_ = nullptr;
        changed_.notify_all();
    }
}

size_t Output::pieceEnd(const Block& b, size_t from) const
{
    if (from < b.lead)
        return b.lead;
    const size_t left = b.used - from;
    if (s_.format == Format::Binary) {
        const size_t record = sizeof(int64_t) + s_.inputs.size() * sizeof(int32_t);
        const size_t n = std::max<size_t>(1, std::min(left, kPieceBytes) / record);
        return from + n * record;
    }
    if (left <= kPieceBytes)
        return b.used; // a block ends with a line end
    const void* nl = memrchr(b.bytes.data() + from, '\n', kPieceBytes);
    return (size_t)(static_cast<const char*>(nl) - b.bytes.data()) + 1;
}

uint64_t Output::sweepsIn(const Block& b, size_t from, size_t to) const
{
    uint64_t n = 0;
    if (s_.format == Format::Binary) {
        const size_t record = sizeof(int64_t) + s_.inputs.size() * sizeof(int32_t);
        for (size_t at = std::max(from, b.lead); at + record <= to; at += record) {
            int32_t first;
            std::memcpy(&first, b.bytes.data() + at + sizeof(int64_t), sizeof first);
            n += first != INT32_MIN;
        }
        return n;
    }
    // A row starts with its sweep number; comment and column lines do not.
    for (size_t at = from; at < to;) {
        const char* line = b.bytes.data() + at;
        n += *line >= '0' && *line <= '9';
        const void* nl = std::memchr(line, '\n', to - at);
        if (!nl)
            break;
        at = (size_t)(static_cast<const char*>(nl) - b.bytes.data()) + 1;
    }
    return n;
}

int Output::writeStream(Block& b)
{
    for (size_t pos = 0; pos < b.used;) {
        const size_t end = pieceEnd(b, pos);
        size_t at = pos;
        while (at < end) {
            const ssize_t n = ::write(fd_, b.bytes.data() + at, end - at);
            if (n > 0) {
                at += (size_t)n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN)
                return errno;
            if (n == 0)
                return EIO;
            // Full: wait until the reader takes some, or the end gives up
            // on it (the rest is then left out, in whole rows).
            struct pollfd p[2] = {{fd_, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
            while (::poll(p, 2, -1) < 0 && errno == EINTR) {
            }
            if (p[1].revents != 0 || abandoned_.load()) {
                bytesWritten_ += at - pos;
                return 0;
            }
        }
        sweepsWritten_ += sweepsIn(b, pos, end);
        bytesWritten_ += end - pos;
        pos = end;
    }
    return 0;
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
    startUnixNs_ = startUnixNs;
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
        filling_->lead = filling_->used;
        return;
    }
    // ISO 8601, UTC, to the microsecond.
    char when[40];
    const time_t secs = (time_t)(startUnixNs / 1000000000);
    struct tm utc;
    gmtime_r(&secs, &utc);
    const size_t len = strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(when + len, sizeof when - len, ".%06dZ", (int)(startUnixNs % 1000000000 / 1000));
    std::string head =
        std::string("# ad_record ") + kVersion + "\n# start " + when + "\n# " + describe(s_) + "\n";
    if (!appending_)
        head += columnLine(s_) + "\n";
    put(head.data(), head.size());
}

void Output::row(uint64_t number, int64_t sinceStartNs, const int32_t* codes)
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
    if (s_.unixTime) {
        // Whole nanoseconds, not a double: 16 digits would round its last.
        const int64_t unix = startUnixNs_ + sinceStartNs;
        char micro[16];
        std::snprintf(micro, sizeof micro, ".%06d", (int)(unix % 1000000000 / 1000));
        *p++ = ',';
        p = std::to_chars(p, end, unix / 1000000000).ptr;
        std::memcpy(p, micro, 7);
        p += 7;
    }
    for (size_t i = 0; i < n; ++i) {
        *p++ = ',';
        p = std::to_chars(p, end, volts(codes[i], s_.gain)).ptr;
    }
    *p++ = '\n';
    filling_->used = (size_t)(p - filling_->bytes.data());
}

void Output::sweep(uint64_t number, int64_t sinceStartNs, const int32_t* codes)
{
    // No room only when a stop came while the writer still held the other
    // block: the run ends, and this sweep counts as not written.
    if (!room(kRowMax + 64))
        return;
    row(number, sinceStartNs, codes);
    ++filling_->sweeps;
}

int Output::gap(uint64_t number, uint64_t lost, int64_t sinceStartNs, double periodNs)
{
    if (s_.format == Format::Binary) {
        std::array<int32_t, 8> none;
        none.fill(INT32_MIN);
        for (uint64_t k = 0; k < lost; ++k) {
            // A long gap may take more than a block.
            if (!room(2 * kRowMax + 64)) {
                if (int err = flush(lastFlushNs_))
                    return err;
                if (!room(2 * kRowMax + 64))
                    return 0; // stopped while the writer was busy
            }
            row(number - lost + k, sinceStartNs + (int64_t)(periodNs * (double)k), none.data());
        }
        return 0;
    }
    if (!room(kRowMax + 64))
        return 0;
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
    std::unique_lock<std::mutex> hold(lock_);
    if (filling_->used == 0 || error_.load() != 0)
        return error_.load();
    // The block before must be in the file before this one goes. A block
    // with room goes on filling meanwhile; a full one waits, until a stop.
    if (pending_ != nullptr) {
        if (room(2 * kRowMax + 64))
            return 0;
        while (pending_ != nullptr && !(stop_ && *stop_))
            changed_.wait_for(hold, std::chrono::milliseconds(20));
        if (pending_ != nullptr)
            return 0;
    }
    if (error_.load() != 0)
        return error_.load();
    lastFlushNs_ = sinceStartNs;
    pending_ = filling_;
    std::swap(filling_, spare_);
    changed_.notify_all();
    return 0;
}

void Output::abandon()
{
    // The first expiry gives the output up: the writer, woken, leaves the
    // rest out. The next, kGraceNs later, gives the writer up, if it is
    // still inside the storage's write or sync.
    if (abandoned_.exchange(true)) {
        givenUp_ = true;
    } else {
        const uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
    }
    std::lock_guard<std::mutex> hold(lock_);
    changed_.notify_all();
}

int Output::finish()
{
    if (!writer_.joinable())
        return error_.load();
    // From here on at most kEndWaitNs, in real time, for an output that
    // does not take the last blocks.
    if (endTimerMade_) {
        struct itimerspec limit;
        std::memset(&limit, 0, sizeof limit);
        limit.it_value.tv_sec = kEndWaitNs / 1000000000;
        limit.it_value.tv_nsec = kEndWaitNs % 1000000000;
        limit.it_interval.tv_nsec = kGraceNs;
        timer_settime(endTimer_, 0, &limit, nullptr);
    }
    std::unique_lock<std::mutex> hold(lock_);
    // Until the writer has taken the block in hand, or has been given up.
    auto settled = [&] { changed_.wait(hold, [this] { return pending_ == nullptr || givenUp_.load(); }); };
    settled();
    if (pending_ == nullptr && filling_->used > 0 && error_.load() == 0 && !abandoned_.load()) {
        pending_ = filling_;
        std::swap(filling_, spare_);
        changed_.notify_all();
        settled();
    }
    if (pending_ != nullptr) {
        // Still inside a write or a sync of a storage that stalls: left
        // there (see the class's comment), its block not counted.
        stuck_ = true;
        writer_.detach();
        return error_.load();
    }
    closing_ = true;
    changed_.notify_all();
    hold.unlock();
    writer_.join();
    if (endTimerMade_) {
        struct itimerspec off;
        std::memset(&off, 0, sizeof off);
        timer_settime(endTimer_, 0, &off, nullptr);
    }
    return error_.load();
}

void Output::discard()
{
    struct stat mine, named;
    if (created_ && kind_ == Kind::File && fstat(fd_, &mine) == 0 && mine.st_size == 0 &&
        stat(name_.c_str(), &named) == 0 && named.st_dev == mine.st_dev && named.st_ino == mine.st_ino)
        ::unlink(name_.c_str());
}

} // namespace rec
