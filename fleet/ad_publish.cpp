// SPDX-License-Identifier: GPL-3.0-or-later
// ad_publish: follows a recording as it grows (ad_record's CSV or binary
// file, the loggers' MyFile2.csv) and publishes it to an MQTT broker, one
// message per block of sweeps (message.h).
//
// The file is the journal: the recording never waits for the network. The
// position reached is saved (fsync'd) only once the broker has acknowledged
// every block before it, so a restart of the publisher, the broker or the
// network resumes from there; what may come twice is only the window not
// yet acknowledged, with the same offsets and sweep numbers, which a
// collector drops. A collector that misses blocks all the same (a broker
// restarted without its persistence forgets what it had queued) asks for
// them again on the resend topic, and they are read again from the file.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "link.h"
#include "message.h"
#include "recording.h"

#ifndef ADS1256_FLEET_VERSION
#define ADS1256_FLEET_VERSION "0"
#endif

namespace {

using namespace fleet;

// Polled by the loops in Publisher::run() and set by the handler below; volatile keeps the
// compiler from holding it in a register across turns.
volatile std::sig_atomic_t stopAsked = 0;

extern "C" void askStop(int)
{
    stopAsked = 1;
}

const char* const kUsage =
    "Usage: ad_publish [OPTION]... FILE\n"
    "Publishes a recording to an MQTT broker as it grows: ad_record's CSV or\n"
    "binary file, or the loggers' MyFile2.csv.\n"
    "\n"
    "  -b, --broker URL          mqtt://host[:port] or mqtts://host[:port]\n"
    "                            (default: mqtt://localhost)\n"
    "  -t, --topic TOPIC         topic prefix (default: ads1256/<device>/<file name>)\n"
    "      --device-id ID        this device's name (default: the host name)\n"
    "      --block MS            milliseconds of sweeps per message (default: 100)\n"
    "      --from-start          publish from the file's start, not from the\n"
    "                            position saved by the last run\n"
    "      --state-directory DIR where the position is saved (default: beside FILE)\n"
    "      --qos Q               1: at least once (default); 0: at most once\n"
    "      --summary-every S     also each input's mean, minimum and maximum every\n"
    "                            S seconds, with Home Assistant's discovery\n"
    "      --ca-file FILE        mqtts://: the CA that signed the broker's\n"
    "                            certificate (default: the system's)\n"
    "      --cert FILE           mqtts://: this client's certificate ...\n"
    "      --key FILE            ... and its key\n"
    "  -u, --username NAME       the user name at the broker\n"
    "      --password-file FILE  the password: the first line of FILE\n"
    "      --allow-plain-password  send the password to a broker beyond this\n"
    "                            machine without TLS\n"
    "  -q, --quiet               no progress lines\n"
    "      --help                this text\n"
    "      --version             the program's version\n";

// What parse() gathers. The Publisher refers to it without copying, so it has to outlive the
// Publisher. An empty stateDirectory means beside the recording, and a summaryEvery of 0 means no
// summaries; device and topic are filled in by the end of parse() if not given.
struct Options {
    std::string file;
    Endpoint broker;
    std::string topic;
    std::string device;
    int blockMs = 100;
    bool fromStart = false;
    std::string stateDirectory;
    int qos = 1;
    double summaryEvery = 0;
    Credentials creds;
    bool quiet = false;
};

// The result of parse() when there is nothing to publish: status 0 sends text to standard output,
// any other status to standard error.
struct Exit {
    int status;
    std::string text;
};

Exit bad(const std::string& what)
{
    return Exit{2, "ad_publish: " + what + "\nTry 'ad_publish --help'.\n"};
}

// Falls back to "localhost" when the name cannot be read or is empty. The size less one keeps the
// last byte of the zeroed array as the terminator.
std::string hostName()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || !name[0])
        return "localhost";
    return name;
}

// The part after the last slash: /data/run.csv gives run.csv. A path ending in a slash gives an
// empty string, which parse() then puts to safeName.
std::string baseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads the options first and fills in the defaults afterwards, because the default topic depends
// on the device and the file name, which are not known until all arguments are seen.
std::variant<Options, Exit> parse(int argc, char** argv)
{
    // Numbered from 256 so that no long option shares a value with an option letter.
    enum { kDevice = 256, kBlock, kFromStart, kStateDir, kQos, kSummary, kHelp, kVersion };
    static const std::vector<struct option> longOptions = withConnectionOptions({
        {"broker", required_argument, nullptr, 'b'},
        {"topic", required_argument, nullptr, 't'},
        {"device-id", required_argument, nullptr, kDevice},
        {"block", required_argument, nullptr, kBlock},
        {"from-start", no_argument, nullptr, kFromStart},
        {"state-directory", required_argument, nullptr, kStateDir},
        {"qos", required_argument, nullptr, kQos},
        {"summary-every", required_argument, nullptr, kSummary},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},
    });
    Options o;
    o.broker = *parseBroker("mqtt://localhost");
    opterr = 0;
    optind = 1;
    int c;
    // The colon in front asks getopt to report a missing value as ':', separate from an unknown
    // option. 'u' is not handled here and goes to takeConnectionOption with the other connection
    // options.
    while ((c = getopt_long(argc, argv, ":b:t:u:q", longOptions.data(), nullptr)) != -1) {
        const std::string arg = optarg ? optarg : "";
        switch (c) {
        case 'b': {
            auto e = parseBroker(arg);
            if (!e)
                return bad("--broker " + arg + ": not a broker; mqtt://host[:port] or mqtts://host[:port]");
            o.broker = *e;
            break;
        }
        case 't':
            // + and # are wildcards for subscribers and are not allowed in a topic that is
            // published to. A slash at the end would give an empty level once "/block" or
            // "/status" is added.
            if (arg.empty() || arg.find_first_of("+#") != std::string::npos || arg.back() == '/')
                return bad("--topic " + arg + ": not a topic to publish to; no + or #, no / at the end");
            o.topic = arg;
            break;
        case kDevice:
            if (!safeName(arg))
                return bad("--device-id " + arg + ": not a device id; letters, digits, . - _ :");
            o.device = arg;
            break;
        case kBlock: {
            char* end = nullptr;
            const long ms = std::strtol(arg.c_str(), &end, 10);
            // *end is not zero when something follows the number, so "100ms" is refused. A number
            // too large for long comes back as LONG_MAX or LONG_MIN and fails the range check.
            if (arg.empty() || *end || ms < 1 || ms > 60000)
                return bad("--block " + arg + ": not a block; 1 to 60000 milliseconds");
            o.blockMs = (int)ms;
            break;
        }
        case kFromStart:
            o.fromStart = true;
            break;
        case kStateDir:
            o.stateDirectory = arg;
            break;
        case kQos:
            if (arg != "0" && arg != "1")
                return bad("--qos " + arg + ": not a quality of service; 0 or 1");
            o.qos = arg[0] - '0';
            break;
        case kSummary: {
            char* end = nullptr;
            const double s = std::strtod(arg.c_str(), &end);
            // Written as !(s >= 1) so that "nan" is refused as well: comparisons with NaN are
            // false, and s < 1 would let it through. "inf" fails the upper limit.
            if (arg.empty() || *end || !(s >= 1) || s > 86400)
                return bad("--summary-every " + arg + ": not a period; 1 to 86400 seconds");
            o.summaryEvery = s;
            break;
        }
        case 'q':
            o.quiet = true;
            break;
        case kHelp:
            return Exit{0, kUsage};
        case kVersion:
            return Exit{0, std::string("ad_publish ") + ADS1256_FLEET_VERSION + "\n"};
        case ':':
            return bad(std::string(argv[optind - 1]) + ": a value is missing");
        default: {
            std::string error;
            if (!takeConnectionOption(c, arg, argv, o.creds, error))
                return bad(std::string("unknown option ") + argv[optind - 1]);
            if (!error.empty())
                return bad(error);
            break;
        }
        }
    }
    // Exactly one argument must be left over. With none, optind equals argc; with more, the
    // message names the second one.
    if (optind + 1 != argc)
        return bad(optind == argc ? "no recording to publish"
                                  : std::string("unexpected argument ") + argv[optind + 1]);
    o.file = argv[optind];
    // The file's name goes out as the recording's name, and ad_collect refuses a status whose
    // recording name fails this same check.
    if (!safeName(baseName(o.file)))
        return bad(o.file + ": a file name of letters, digits, . - _ : is needed");
    if (o.creds.certFile.empty() != o.creds.keyFile.empty())
        return bad("--cert and --key go together");
    // The host name has to pass the same check as --device-id. A name that fails is reported
    // rather than changed, so the device does not appear under an id nobody chose.
    if (o.device.empty()) {
        o.device = hostName();
        if (!safeName(o.device))
            return bad("the host name " + o.device + " is no device id: give --device-id");
    }
    // For the device pi and the file /data/run.csv this gives ads1256/pi/run.csv. The endings
    // /block, /status, /summary and /resend are added where the topic is used.
    if (o.topic.empty())
        o.topic = "ads1256/" + o.device + "/" + baseName(o.file);
    return o;
}

// The position saved between runs: how far the broker has acknowledged the
// file, and which file it was (its inode: a new recording under the same
// name starts again from its beginning).
struct Saved {
    uint64_t inode = 0;
    uint64_t offset = 0;
    uint64_t sweeps = 0;
};

// Keeps one Saved position in a small text file. The object holds nothing but the path; Publisher
// decides when to load and save, and whether a loaded position still fits the recording.
class StateFile {
public:
    explicit StateFile(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }

    // Gives nothing when the file is missing, has another first line, or lacks one of the three
    // numbers in their order. The caller treats all of these alike and publishes from the start.
    std::optional<Saved> load() const
    {
        std::ifstream in(path_);
        std::string magic;
        Saved s;
        if (!std::getline(in, magic) || magic != "ad_publish position 1")
            return std::nullopt;
        std::string key;
        // Each test reads a word and a number and then compares the word, so the order inode,
        // offset, sweeps is part of the format that save() writes.
        if (!(in >> key >> s.inode) || key != "inode" || !(in >> key >> s.offset) || key != "offset" ||
            !(in >> key >> s.sweeps) || key != "sweeps")
            return std::nullopt;
        return s;
    }

    // Written beside, synced, renamed over, the directory synced: after a
    // power cut the file holds the old position or the new one.
    int save(const Saved& s) const
    {
        // The temporary file is in the same directory because rename can replace a file in one
        // step only within one file system.
        const std::string tmp = path_ + ".new";
        const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return errno;
        const std::string text = "ad_publish position 1\ninode " + std::to_string(s.inode) + "\noffset " +
                                 std::to_string(s.offset) + "\nsweeps " + std::to_string(s.sweeps) + "\n";
        int err = 0;
        // A short write is a failure too but need not set errno, so EIO stands in when errno is 0;
        // otherwise err would be 0 and the incomplete file would be renamed over the good one.
        if (write(fd, text.data(), text.size()) != (ssize_t)text.size() || fsync(fd) != 0)
            err = errno ? errno : EIO;
        if (close(fd) != 0 && err == 0)
            err = errno;
        // Renaming comes after the fsync. In the other order, a power cut could leave the new name
        // on a file whose contents had not reached the disk. After an error the old position file
        // stays in place.
        if (err == 0 && rename(tmp.c_str(), path_.c_str()) != 0)
            err = errno;
        if (err == 0) {
            const size_t slash = path_.rfind('/');
            // The three cases: "run.csv.publish-state" has no slash and gives ".", "/data/x" gives
            // "/data", and "/x" has its slash at 0 and gives "/" rather than an empty path.
            const std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash ? slash : 1);
            const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (d >= 0) {
                fsync(d);
                close(d);
            }
        }
        return err;
    }

private:
    std::string path_;
};

// Each input's mean, minimum and maximum over a while.
struct Summary {
    // The three vectors have one entry per input and the same length; add() sizes them from the
    // first sweep it gets. The mean is made by the reader of the summary as sum divided by n.
    std::vector<double> sum, min, max;
    uint64_t n = 0;
    double fromS = 0, toS = 0;
    void add(const Unit& u)
    {
        // A change in the number of inputs starts the summary over, since sums for different sets
        // of inputs cannot be joined. The starting values of 1e300 and -1e300 give way to the
        // first real reading.
        if (u.values.size() != sum.size()) {
            *this = Summary{};
            sum.assign(u.values.size(), 0.0);
            min.assign(u.values.size(), 1e300);
            max.assign(u.values.size(), -1e300);
        }
        // fromS and toS are the times of the first and last sweep added, on the recording's own
        // scale, so their difference is the span of data covered.
        if (n == 0)
            fromS = u.timeS;
        toS = u.timeS;
        for (size_t i = 0; i < u.values.size(); ++i) {
            sum[i] += u.values[i];
            min[i] = std::min(min[i], u.values[i]);
            max[i] = std::max(max[i], u.values[i]);
        }
        ++n;
    }
};

// Follows one file and keeps three positions in it: read_, up to where blocks were handed to the
// link; acked_, up to where the broker has acknowledged without a gap; and saved_, what the state
// file holds. run() alternates pump(), which reads and sends, the link's step, which delivers the
// callbacks, and settle(), which moves acked_ and sends what is due. The callbacks for
// acknowledgements and resends just leave notes for the next turn.
class Publisher {
public:
    // The state file is /data/run.csv.publish-state for /data/run.csv, or run.csv.publish-state in
    // the state directory. Two recordings with the same file name therefore need different state
    // directories. The form Csv is a placeholder until the file's first bytes have been
    // recognised.
    explicit Publisher(const Options& o)
        : o_(o), id_{o.device, baseName(o.file), Form::Csv},
          state_((o.stateDirectory.empty() ? o.file : o.stateDirectory + "/" + baseName(o.file)) +
                 ".publish-state"),
          link_("ad_publish", "ad_publish-" + o.device + "-" + baseName(o.file), false)
    {}

    int run()
    {
        std::string why = link_.setUp(o_.broker, o_.creds);
        if (!why.empty()) {
            std::fprintf(stderr, "ad_publish: %s\n", why.c_str());
            return 2;
        }
        // The will is what the broker sends if the connection breaks without a goodbye. It is made
        // before the file is opened, so it carries no format and no run, and its position is 0.
        link_.will(o_.topic + "/status", statusPayload("offline"));
        link_.onConnect = [this] { connected(); };
        link_.onPublish = [this](int mid) { acknowledged(mid); };
        link_.onMessage = [this](const mosquitto_message& m) { resendAsked(m); };
        // openFile() leaves the reason for its failure in errno. A missing file is waited for,
        // with the link kept running between tries; any other error ends the program.
        while (!stopAsked && !openFile()) {
            if (errno != ENOENT)
                return 1;
            // Started before the recorder: the file comes.
            link_.step(200);
        }
        while (!stopAsked) {
            // Reading pauses while the link is down. The data waits in the recording, so a long
            // outage does not fill this program's memory.
            const bool more = link_.up() && pump();
            // With more to read, the link gets a step without waiting, which still lets
            // acknowledgements in between two reads. Otherwise the wait is 50 ms or one block,
            // whichever is shorter: --block 20 gives 20 ms.
            link_.step(more ? 0 : std::min(50, o_.blockMs));
            settle();
        }
        // What was sent gets its acknowledgement if the broker is there.
        const int64_t until = monotonicNs() + 3000000000LL;
        // Ends when the window is empty, the link goes down or three seconds have passed. Blocks
        // left unacknowledged are sent again by the next run, which starts from the saved
        // position.
        while (link_.up() && !pending_.empty() && monotonicNs() < until) {
            link_.step(20);
            settle();
        }
        // Called directly, because settle() holds back a save that follows the last one within a
        // second.
        saveNow();
        // A broker discards the will after an orderly disconnect, so the offline status has to be
        // published here. It is retained and replaces the "online" one.
        if (link_.up()) {
            const std::string off = statusPayload("offline");
            mosquitto_publish(link_.handle(), nullptr, (o_.topic + "/status").c_str(), (int)off.size(),
                              off.data(), 1, true);
        }
        link_.close(2000);
        std::fprintf(stderr, "ad_publish: %llu blocks published, %llu bytes of %s acknowledged\n",
                     (unsigned long long)blocks_, (unsigned long long)acked_.offset, o_.file.c_str());
        return 0;
    }

private:
    // A block on its way to the broker. end is the position just after it, which becomes acked_
    // once this block and all those before it in the queue are acknowledged.
    struct Sent {
        int mid;
        Position end;
        bool acked = false;
    };

    void say(const std::string& text) { std::fprintf(stderr, "ad_publish: %s\n", text.c_str()); }

    // True when publishing can begin, either at a restored position or at the start. On failure
    // errno holds the reason for run().
    bool openFile()
    {
        fd_ = open(o_.file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            const int err = errno;
            if (err != ENOENT || !waitSaid_)
                say(err == ENOENT ? "waiting for " + o_.file + " to be recorded"
                                  : "cannot read " + o_.file + ": " + std::strerror(err));
            waitSaid_ = true;
            // say() prints and may change errno, which run() tests next, so the value from open()
            // is put back.
            errno = err;
            return false;
        }
        struct stat st;
        fstat(fd_, &st);
        inode_ = (uint64_t)st.st_ino;
        auto saved = state_.load();
        // A saved position is taken up if it belongs to this very file (same inode), the file has
        // not become shorter than it, and it is past the start. If restore() then fails, it has
        // changed no member, so reading begins at byte 0.
        if (saved && !o_.fromStart && saved->inode == inode_ && (uint64_t)st.st_size >= saved->offset &&
            saved->offset > 0) {
            if (restore(Position{saved->offset, saved->sweeps})) {
                acked_ = Position{saved->offset, saved->sweeps};
                say("resuming " + o_.file + " at byte " + std::to_string(saved->offset));
                return true;
            }
            say(state_.path() + " does not match " + o_.file + ": publishing from the start");
        }
        return true;
    }

    // Reads the file again from its start up to `at`, for the run it is in
    // and the sweeps before it; false when `at` is no unit boundary.
    bool restore(const Position& at)
    {
        std::vector<char> buf(1u << 20);
        char head[16];
        const ssize_t h = pread(fd_, head, sizeof head, 0);
        auto form = Reader::detect(head, h > 0 ? (size_t)h : 0);
        if (!form)
            return false;
        Reader r(*form);
        uint64_t pos = 0;
        std::vector<Unit> units;
        while (pos < at.offset) {
            // The read stops at the target, so the reader cannot run past it. If the target lies
            // inside a unit, the reader comes to a point where it can use nothing more, and the
            // result is false.
            const size_t want = (size_t)std::min<uint64_t>(buf.size(), at.offset - pos);
            const ssize_t got = pread(fd_, buf.data(), want, (off_t)pos);
            if (got <= 0)
                return false;
            units.clear();
            const size_t used = r.read(buf.data(), (size_t)got, pos == 0, units);
            if (used == 0)
                return false;
            pos += used;
        }
        // The sweep count must agree as well as the byte offset. A position with the right offset
        // but another count would give the following blocks wrong sweep numbers.
        if (pos != at.offset || r.sweeps() != at.firstSweep)
            return false;
        // The members change here, after all checks, and together: read_ has to be the place where
        // reader_ stands.
        reader_ = std::make_unique<Reader>(r);
        id_.form = *form;
        read_ = at;
        return true;
    }

    void connected()
    {
        // Runs at each connection, so the resend topic is subscribed to again after a
        // reconnection. Setting lastStatusNs_ to 0 leaves the status due, should publishStatus()
        // find the link not yet up.
        mosquitto_subscribe(link_.handle(), nullptr, (o_.topic + "/resend").c_str(), 1);
        lastStatusNs_ = 0;
        publishStatus();
        if (o_.summaryEvery > 0)
            discovery();
    }

    // Reads what the file has grown by and publishes it; true when there is
    // more to read at once.
    bool pump()
    {
        // Handled before the window is looked at, so a request is taken up even when 64 blocks are
        // waiting. A position at or past read_ needs no step back, because those bytes are still
        // to be sent. acked_ stays where it is.
        if (rewind_) {
            const Position to = *rewind_;
            rewind_.reset();
            if (to.offset < read_.offset || !reader_) {
                if (restore(to))
                    say("a collector asked for " + o_.file + " again from byte " + std::to_string(to.offset));
                else
                    say("a resend from byte " + std::to_string(to.offset) + " is not at a block of " +
                        o_.file + ": ignored");
            }
        }
        // Holds back further reading until the broker has caught up. The test is made once per
        // buffer and not per block, so the blocks of one buffer can take the window past the
        // limit.
        if (pending_.size() >= kWindow)
            return false;
        struct stat st;
        // No growth since the last read, which is the usual case for a recording in progress when
        // the publisher has caught up.
        if (fstat(fd_, &st) != 0 || (uint64_t)st.st_size <= read_.offset)
            return false;
        const size_t want = (size_t)std::min<uint64_t>(buf_.size(), (uint64_t)st.st_size - read_.offset);
        const ssize_t got = pread(fd_, buf_.data(), want, (off_t)read_.offset);
        if (got <= 0)
            return false;
        // Without a reader nothing has been read yet, so the buffer holds the start of the file.
        // If the form cannot be told from these bytes, the same bytes are read again with whatever
        // has been added by then.
        if (!reader_) {
            auto form = Reader::detect(buf_.data(), (size_t)got);
            if (!form)
                return false;
            id_.form = *form;
            reader_ = std::make_unique<Reader>(*form);
            lastStatusNs_ = 0; // the settings go out with the next status
        }
        units_.clear();
        // A copy from before the read, because reader_ then stands after the whole buffer, while
        // the first block needs the sweep count at its start.
        const Reader before = *reader_;
        size_t used = reader_->read(buf_.data(), (size_t)got, read_.offset == 0, units_);
        if (used == 0 && (size_t)got == buf_.size()) {
            // A line longer than the buffer: no form has one; it goes as it is.
            Unit u;
            u.end = used = (size_t)got;
            units_.push_back(u);
        }
        // No whole unit yet, such as half a row. read_ has not moved, so the next call reads these
        // bytes again together with the rest of the row.
        if (units_.empty())
            return false;
        // at is the start of the block being built and moves on with each one sent; read_ follows
        // after the loop, when all units of the buffer are out.
        Position at = read_;
        at.firstSweep = before.sweeps();
        size_t first = 0;
        int64_t firstMs = 0;
        bool timed = false;
        // One turn more than there are units: the last turn cuts whatever remains into a block, so
        // no whole unit is held back to wait for the file to grow.
        for (size_t i = 0; i <= units_.size(); ++i) {
            bool cut = i == units_.size();
            if (!cut && i > first) {
                const Unit& u = units_[i];
                const bool sweepLike = u.kind == Unit::Sweep || u.kind == Unit::Lost;
                // The loggers' file is cut after a trailer, which keeps the rows and the trailer
                // that closes them in one message. kMaxUnits bounds a stretch without a trailer.
                if (id_.form == Form::Logger)
                    cut = units_[i - 1].kind == Unit::Trailer || i - first >= kMaxUnits;
                else
                    cut = (timed && sweepLike && (int64_t)(u.timeS * 1000) - firstMs >= o_.blockMs) ||
                          i - first >= kMaxUnits || u.end - units_[first].begin > kMaxBlockBytes;
            }
            if (!cut) {
                const Unit& u = units_[i];
                if (!timed && (u.kind == Unit::Sweep || u.kind == Unit::Lost) && id_.form != Form::Logger) {
                    timed = true;
                    firstMs = (int64_t)(u.timeS * 1000);
                }
                continue;
            }
            if (i == first)
                continue;
            uint64_t sweeps = 0;
            for (size_t k = first; k < i; ++k) {
                sweeps += units_[k].newSweep ? 1 : 0;
                if (o_.summaryEvery > 0 && units_[k].kind == Unit::Sweep && id_.form != Form::Logger)
                    summarise(units_[k]);
            }
            const std::string payload =
                blockPayload(id_, reader_->run(), at.offset, at.firstSweep, buf_.data(), units_, first, i);
            int mid = 0;
            const int rc = mosquitto_publish(link_.handle(), &mid, (o_.topic + "/block").c_str(),
                                             (int)payload.size(), payload.data(), o_.qos, false);
            // reader_ has already gone through the whole buffer, so it is rebuilt at the start of
            // the block that failed, and read_ with it. Blocks of this buffer sent before it stay
            // in pending_ and are not sent twice.
            if (rc != MOSQ_ERR_SUCCESS) {
                // Not sent: read again from here next time.
                restore(at);
                return false;
            }
            // begin and end count within the buffer, so their difference is the block's length. If
            // its units run from 300 to 750 and at.offset is 10000, the next block starts at
            // 10450.
            at.offset += units_[i - 1].end - units_[first].begin;
            at.firstSweep += sweeps;
            // at has already moved past the block, so what is stored is the position that its
            // acknowledgement allows.
            pending_.push_back(Sent{mid, at});
            ++blocks_;
            first = i;
            timed = false;
        }
        read_ = at;
        return pending_.size() < kWindow;
    }

    // Marks the block and leaves the queue alone; settle() does the rest. The ids of status,
    // summary and discovery messages come here too and normally match nothing in pending_.
    void acknowledged(int mid)
    {
        for (Sent& s : pending_)
            if (s.mid == mid)
                s.acked = true;
    }

    // The acknowledged front of the window moves the saved position.
    void settle()
    {
        // Acknowledgements may come out of order. With 5, 6 and 7 waiting, one for 6 moves
        // nothing; when 5 follows, both leave the queue and acked_ becomes the end of 6.
        while (!pending_.empty() && pending_.front().acked) {
            // Blocks sent again for a collector end before a position reached earlier. Without
            // this test their acknowledgements would take the saved position backwards.
            if (pending_.front().end.offset > acked_.offset)
                acked_ = pending_.front().end;
            pending_.pop_front();
        }
        const int64_t now = monotonicNs();
        // At most one save a second, since each one costs an fsync of the file and of its
        // directory. A crash in between means some blocks are sent again, which collectors drop.
        if (acked_.offset != saved_.offset && now - lastSaveNs_ >= kSaveEveryNs)
            saveNow();
        // A status goes out two seconds after the last one if the acknowledged position has moved,
        // and every thirty seconds otherwise. A collector compares that position with its own to
        // find a loss.
        if (link_.up() &&
            now - lastStatusNs_ >= (acked_.offset != statusAt_ ? kStatusChangedNs : kStatusEveryNs))
            publishStatus();
        // The period is measured in the recording's time, not by the clock, so a backlog read
        // quickly gives as many summaries as it would have given live.
        if (o_.summaryEvery > 0 && summary_.n > 0 && summary_.toS - summary_.fromS >= o_.summaryEvery)
            publishSummary();
    }

    void saveNow()
    {
        if (acked_.offset == saved_.offset)
            return;
        // Taken before the attempt, so a failing save is retried once a second and not on every
        // turn of the loop.
        lastSaveNs_ = monotonicNs();
        if (int err = state_.save(Saved{inode_, acked_.offset, acked_.firstSweep})) {
            // Said once per run of failures; saveFailed_ is cleared by the next success. saved_
            // stays behind after a failure, which is what makes settle() try again.
            if (!saveFailed_)
                say("cannot save the position in " + state_.path() + ": " + std::strerror(err));
            saveFailed_ = true;
            return;
        }
        saveFailed_ = false;
        saved_ = acked_;
    }

    // The position is the acknowledged one, not the one read, so a collector does not take blocks
    // still in the window for lost. Format and run are added once the file's form is known.
    std::string statusPayload(const char* state)
    {
        nlohmann::json j = {{"schema", kStatusSchema},    {"state", state},         {"device", id_.device},
                            {"recording", id_.recording}, {"block_ms", o_.blockMs}, {"qos", o_.qos}};
        if (reader_) {
            j["format"] = formName(id_.form);
            j["run"] = runJson(reader_->run());
        }
        j["position"] = {{"offset", acked_.offset}, {"first_sweep", acked_.firstSweep}};
        return j.dump();
    }

    // Retained, so a collector that subscribes later gets the last status at once.
    void publishStatus()
    {
        if (!link_.up())
            return;
        lastStatusNs_ = monotonicNs();
        statusAt_ = acked_.offset;
        const std::string s = statusPayload("online");
        mosquitto_publish(link_.handle(), nullptr, (o_.topic + "/status").c_str(), (int)s.size(), s.data(), 1,
                          true);
    }

    void summarise(const Unit& u) { summary_.add(u); }

    void publishSummary()
    {
        // A summary exists only after sweeps have been read, so reader_ is set and n is above 0
        // when this runs. Inputs without a name in the run are called input0, input1 and so on.
        nlohmann::json inputs = nlohmann::json::array();
        const auto& names = reader_->run().inputs;
        for (size_t i = 0; i < summary_.sum.size(); ++i)
            inputs.push_back({{"name", i < names.size() ? names[i] : "input" + std::to_string(i)},
                              {"unit", "V"},
                              {"mean", summary_.sum[i] / (double)summary_.n},
                              {"min", summary_.min[i]},
                              {"max", summary_.max[i]}});
        nlohmann::json j = {{"schema", kSummarySchema}, {"device", id_.device}, {"recording", id_.recording},
                            {"from_s", summary_.fromS}, {"to_s", summary_.toS}, {"sweeps", summary_.n},
                            {"inputs", inputs},         {"time_ns", unixNs()}};
        // The same object with mean_0, mean_1 and so on added at the top level, where the value
        // templates written by discovery() look for them.
        nlohmann::json flat = j;
        for (size_t i = 0; i < summary_.sum.size(); ++i)
            flat["mean_" + std::to_string(i)] = summary_.sum[i] / (double)summary_.n;
        const std::string s = flat.dump();
        mosquitto_publish(link_.handle(), nullptr, (o_.topic + "/summary").c_str(), (int)s.size(), s.data(),
                          0, false);
        // At the first connection the inputs may not be known yet, so discovery() may have done
        // nothing. It is made up for here, and repeated if the number of inputs changes.
        if (discovered_ != summary_.sum.size())
            discovery();
        summary_ = Summary{};
    }

    // Home Assistant's MQTT discovery: one sensor per input, retained, so
    // that it appears however late Home Assistant starts.
    void discovery()
    {
        if (!reader_ || !link_.up())
            return;
        const auto& names = reader_->run().inputs;
        // Letters and digits are kept and the rest becomes an underscore: pi-1 with run.csv gives
        // pi_1_run_csv. Names that differ in punctuation alone therefore end up with the same ids.
        std::string node;
        for (char c : id_.device + "_" + id_.recording)
            node += std::isalnum((unsigned char)c) ? c : '_';
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string objectId = node + "_" + std::to_string(i);
            nlohmann::json config = {{"name", names[i]},
                                     {"unique_id", "ads1256_" + objectId},
                                     {"object_id", "ads1256_" + objectId},
                                     {"state_topic", o_.topic + "/summary"},
                                     {"value_template", "{{ value_json.mean_" + std::to_string(i) + " }}"},
                                     {"unit_of_measurement", "V"},
                                     {"device_class", "voltage"},
                                     {"state_class", "measurement"},
                                     {"availability_topic", o_.topic + "/status"},
                                     {"availability_template", "{{ value_json.state }}"},
                                     {"payload_available", "online"},
                                     {"payload_not_available", "offline"},
                                     {"device",
                                      {{"identifiers", nlohmann::json::array({"ads1256_" + node})},
                                       {"name", id_.device + " " + id_.recording},
                                       {"manufacturer", "ADS1256 add-on board"},
                                       {"model", "ADS1256"},
                                       {"sw_version", ADS1256_FLEET_VERSION}}}};
            const std::string s = config.dump();
            const std::string topic =
                "homeassistant/sensor/" + node + "/input" + std::to_string(i) + "/config";
            mosquitto_publish(link_.handle(), nullptr, topic.c_str(), (int)s.size(), s.data(), 1, true);
        }
        // Remembered so that publishSummary() can tell whether the sensors announced still match
        // the inputs it reports.
        discovered_ = names.size();
    }

    // Notes the request for pump(), which does the reading. Going back here would change reader_
    // and read_ from inside a callback.
    void resendAsked(const mosquitto_message& m)
    {
        Position from;
        if (!parseResend((const char*)m.payload, (size_t)m.payloadlen, from)) {
            say("a message on " + std::string(m.topic) + " that is no resend request: ignored");
            return;
        }
        // Several collectors may ask before the next pump(). The lowest offset serves them all: of
        // requests for 5000 and 3000, 3000 is kept, and the collector that already has bytes 3000
        // to 5000 drops them.
        if (!rewind_ || from.offset < rewind_->offset)
            rewind_ = from;
    }

    static constexpr size_t kWindow = 64;
    static constexpr size_t kMaxUnits = 50000;
    static constexpr size_t kMaxBlockBytes = 1u << 20;
    static constexpr int64_t kSaveEveryNs = 1000000000;
    static constexpr int64_t kStatusChangedNs = 2000000000;
    static constexpr int64_t kStatusEveryNs = 30000000000;

    const Options& o_;
    Identity id_;
    StateFile state_;
    Link link_;
    int fd_ = -1;
    uint64_t inode_ = 0;
    std::unique_ptr<Reader> reader_;
    // One buffer for the program's life. Its size bounds how much one pump() reads, so a large
    // backlog goes out a megabyte at a time with the link served in between.
    std::vector<char> buf_ = std::vector<char>(1u << 20);
    std::vector<Unit> units_;
    // saved_ follows acked_, and acked_ does not go back. read_ is normally ahead of both but
    // falls behind them during a resend.
    Position read_, acked_, saved_;
    std::optional<Position> rewind_;
    std::deque<Sent> pending_;
    uint64_t blocks_ = 0;
    int64_t lastSaveNs_ = 0, lastStatusNs_ = 0;
    uint64_t statusAt_ = 0;
    bool saveFailed_ = false;
    bool waitSaid_ = false;
    Summary summary_;
    size_t discovered_ = 0;
};

} // namespace

int main(int argc, char** argv)
{
    auto parsed = parse(argc, argv);
    if (auto* e = std::get_if<Exit>(&parsed)) {
        std::fputs(e->text.c_str(), e->status == 0 ? stdout : stderr);
        return e->status;
    }
    // sa_flags stays 0, so a signal interrupts a blocking call instead of having it restarted, and
    // the loop soon comes to its test of stopAsked.
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = askStop;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(sig, &sa, nullptr);
    // A write to a connection the broker has closed then returns an error, and the link can be set
    // up again; by default the signal would end the program.
    signal(SIGPIPE, SIG_IGN);
    // The Publisher keeps a reference to the Options held in parsed, so parsed has to stay in
    // scope until run() returns.
    Publisher p(std::get<Options>(parsed));
    return p.run();
}
