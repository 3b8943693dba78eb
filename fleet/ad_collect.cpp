// SPDX-License-Identifier: GPL-3.0-or-later
// ad_collect: subscribes to published recordings (ad_publish) and writes
// each back as DIR/<device-id>/<recording name>, byte for byte the file
// recorded on the device.
//
// The collected file is its own position, as a recording is: blocks go in
// whole (the loggers' block append: locked, fdatasync, cut back after a
// failure), each at the offset it says it belongs to. A block already in
// the file (the window the publisher had not seen acknowledged, sent again)
// is dropped; a block beyond the end means blocks went missing on the way
// (a broker restarted without its persistence, this program killed between
// the broker's delivery and the append) and the publisher is asked for the
// file again from the collected end. A restart reads the collected file
// once, cuts off a block a kill left unfinished, and goes on from its end:
// no gap, no row twice.
//
// Whatever else arrives (not JSON, another schema, sweeps going backwards,
// a payload past its size) is refused with a line on standard error; the
// collected files stay as they were.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "LOG_Block.h"
#include "link.h"
#include "message.h"
#include "recording.h"

#ifndef ADS1256_FLEET_VERSION
#define ADS1256_FLEET_VERSION "0"
#endif

namespace {

using namespace fleet;

// Shared between the signal handler and the loop in Collector::run(). volatile makes the loop read
// it afresh on each turn, and sig_atomic_t is a type that a handler may write while the loop is
// reading it.
volatile std::sig_atomic_t stopAsked = 0;

// The handler sets the flag and nothing more, because few library calls are allowed inside a
// signal handler. Closing the link and printing the totals wait until run() leaves its loop.
extern "C" void askStop(int)
{
    stopAsked = 1;
}

const char* const kUsage = "Usage: ad_collect [OPTION]...\n"
                           "Collects recordings published by ad_publish, each as\n"
                           "DIR/<device-id>/<recording name>, byte for byte as recorded.\n"
                           "\n"
                           "  -b, --broker URL          mqtt://host[:port] or mqtts://host[:port]\n"
                           "                            (default: mqtt://localhost)\n"
                           "  -t, --topic FILTER        what to subscribe to (default: ads1256/#)\n"
                           "  -d, --directory DIR       where the recordings go (default: .)\n"
                           "      --client-id ID        the broker's name for this collector's session\n"
                           "                            (default: ad_collect-<host name>)\n"
                           "      --ca-file FILE        mqtts://: the CA that signed the broker's\n"
                           "                            certificate (default: the system's)\n"
                           "      --cert FILE           mqtts://: this client's certificate ...\n"
                           "      --key FILE            ... and its key\n"
                           "  -u, --username NAME       the user name at the broker\n"
                           "      --password-file FILE  the password: the first line of FILE\n"
                           "      --allow-plain-password  send the password to a broker beyond this\n"
                           "                            machine without TLS\n"
                           "  -q, --quiet               no line per recording started\n"
                           "      --help                this text\n"
                           "      --version             the program's version\n";

// What parse() gathers from the command line. Collector keeps a reference to this object, not a
// copy, so it has to outlive the collector. clientId stays empty until the end of parse(), where a
// default is made from the host name.
struct Options {
    Endpoint broker;
    std::string filter = "ads1256/#";
    std::string directory = ".";
    std::string clientId;
    Credentials creds;
    bool quiet = false;
};

// How parse() ends the program without collecting anything: main prints text to standard output
// when status is 0 (help and version) and to standard error otherwise, then exits with status.
struct Exit {
    int status;
    std::string text;
};

Exit bad(const std::string& what)
{
    return Exit{2, "ad_collect: " + what + "\nTry 'ad_collect --help'.\n"};
}

// Returns the options or an Exit and prints nothing itself. A repeated -b, -t or -d replaces the
// earlier value, so with two -t options the last filter alone is subscribed to.
std::variant<Options, Exit> parse(int argc, char** argv)
{
    // Codes from 256 up lie beyond the value of any option letter, so a long option without a
    // short form cannot be mistaken for one.
    enum { kClient = 256, kHelp, kVersion };
    // getopt_long needs an all-zero entry at the end, which the list given here does not have, so
    // the returned vector has to supply it.
    static const std::vector<struct option> longOptions = withConnectionOptions({
        {"broker", required_argument, nullptr, 'b'},
        {"topic", required_argument, nullptr, 't'},
        {"directory", required_argument, nullptr, 'd'},
        {"client-id", required_argument, nullptr, kClient},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},
    });
    Options o;
    o.broker = *parseBroker("mqtt://localhost");
    // Silences getopt's own messages, since bad() words the errors and adds the hint about --help.
    opterr = 0;
    optind = 1;
    int c;
    // The leading colon makes getopt return ':' rather than '?' when a value is missing, so the
    // two errors get different messages. 'u' has no case of its own below and reaches
    // takeConnectionOption through the default.
    while ((c = getopt_long(argc, argv, ":b:t:d:u:q", longOptions.data(), nullptr)) != -1) {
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
            // A malformed filter, such as ads1256/#/block where # is not the last level, ends the
            // program here, before any connection is tried.
            if (mosquitto_sub_topic_check(arg.c_str()) != MOSQ_ERR_SUCCESS)
                return bad("--topic " + arg + ": not a topic filter");
            o.filter = arg;
            break;
        case 'd':
            if (arg.empty())
                return bad("--directory: an empty path");
            o.directory = arg;
            break;
        case kClient:
            if (arg.empty() || arg.size() > 128)
                return bad("--client-id " + arg + ": 1 to 128 characters");
            o.clientId = arg;
            break;
        case 'q':
            o.quiet = true;
            break;
        case kHelp:
            return Exit{0, kUsage};
        case kVersion:
            return Exit{0, std::string("ad_collect ") + ADS1256_FLEET_VERSION + "\n"};
        case ':':
            return bad(std::string(argv[optind - 1]) + ": a value is missing");
        default: {
            // Two separate answers: a false return means nobody knows the option, while true with
            // a text in error means the option is known but its value was not accepted.
            std::string error;
            if (!takeConnectionOption(c, arg, argv, o.creds, error))
                return bad(std::string("unknown option ") + argv[optind - 1]);
            if (!error.empty())
                return bad(error);
            break;
        }
        }
    }
    if (optind < argc)
        return bad(std::string("unexpected argument ") + argv[optind]);
    // True when exactly one of the two is empty; giving both or neither passes.
    if (o.creds.certFile.empty() != o.creds.keyFile.empty())
        return bad("--cert and --key go together");
    if (o.clientId.empty()) {
        // The zeroed array and the size less one leave a zero byte at the end even when a long
        // name is cut short. If no name comes back, name[0] is still zero and "localhost" is used.
        char name[256] = {};
        gethostname(name, sizeof name - 1);
        o.clientId = std::string("ad_collect-") + (name[0] ? name : "localhost");
    }
    return o;
}

// One recording being collected: its file and how far it goes.
struct Collected {
    std::string path;
    Form form = Form::Csv;
    std::unique_ptr<Reader> reader; // at the file's end; none while it is empty
    // size and sweeps describe the file up to its last whole unit. They change together, after an
    // append has succeeded, because the offset and first sweep of the next block are checked
    // against them.
    uint64_t size = 0;
    uint64_t sweeps = 0;
    // Monotonic times of the last append and the last resend request; 0 means none yet in this
    // run.
    int64_t lastAcceptNs = 0;
    int64_t lastResendNs = 0;
};

// Turns messages into files. run() drives the link, whose callback hands each message to
// arrived(); that sorts by the end of the topic into block(), which appends, or status(), which
// may notice a loss. Both look up the recording through find(), which loads the existing file the
// first time. The state per recording in files_ is a picture of the file on disk, so nothing else
// has to be saved between runs.
class Collector {
public:
    explicit Collector(const Options& o) : o_(o), link_("ad_collect", o.clientId, false) {}

    int run()
    {
        // An empty string means success. The exit status is 2 when the link cannot be set up, as
        // for a wrong command line, and 1 when the directory cannot be made.
        std::string why = link_.setUp(o_.broker, o_.creds);
        if (!why.empty()) {
            std::fprintf(stderr, "ad_collect: %s\n", why.c_str());
            return 2;
        }
        // mkdir makes the last component alone, so the parent directory must exist. A directory
        // that is already there is the usual case on a restart.
        if (mkdir(o_.directory.c_str(), 0755) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "ad_collect: cannot make %s: %s\n", o_.directory.c_str(),
                         std::strerror(errno));
            return 1;
        }
        // Subscribing in the connect callback repeats it after each reconnection, so collecting
        // does not depend on the broker still knowing the subscription.
        link_.onConnect = [this] { mosquitto_subscribe(link_.handle(), nullptr, o_.filter.c_str(), 1); };
        link_.onMessage = [this](const mosquitto_message& m) { arrived(m); };
        while (!stopAsked)
            link_.step(100);
        link_.close(1000);
        std::fprintf(stderr, "ad_collect: %llu blocks written, %llu duplicates dropped, %llu refused\n",
                     (unsigned long long)written_, (unsigned long long)duplicates_,
                     (unsigned long long)refused_);
        return 0;
    }

private:
    void say(const std::string& text) { std::fprintf(stderr, "ad_collect: %s\n", text.c_str()); }

    // Counts the message and says why; it touches neither the file nor the recording's state, so
    // callers can refuse at any point before the append.
    void refuse(const std::string& topic, const std::string& why)
    {
        ++refused_;
        say("refused a message on " + topic + ": " + why);
    }

    static bool endsWith(const std::string& s, const std::string& tail)
    {
        // The length is compared first because the subtraction is unsigned and would wrap for a
        // topic shorter than the tail.
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    }

    void arrived(const mosquitto_message& m)
    {
        const std::string topic = m.topic ? m.topic : "";
        const char* payload = (const char*)m.payload;
        const size_t len = m.payloadlen > 0 ? (size_t)m.payloadlen : 0;
        if (endsWith(topic, "/block")) {
            auto parsed = parseBlock(payload, len);
            if (auto* why = std::get_if<std::string>(&parsed)) {
                refuse(topic, *why);
                return;
            }
            // The 6 is the length of "/block": ads1256/pi/run.csv/block gives the prefix
            // ads1256/pi/run.csv, under which a resend request can be published. The status branch
            // takes off 7 in the same way.
            block(topic.substr(0, topic.size() - 6), std::get<Block>(parsed));
        } else if (endsWith(topic, "/status")) {
            Identity id;
            Position at;
            bool online = false;
            if (len == 0)
                return; // a retained status cleared
            // Both names become parts of a path in find(), so a status whose names fail safeName
            // is refused before it gets there.
            if (!parseStatus(payload, len, id, at, online) || !safeName(id.device) ||
                !safeName(id.recording)) {
                refuse(topic, "not a status of the schema " + std::string(kStatusSchema));
                return;
            }
            status(topic.substr(0, topic.size() - 7), id, at);
        }
        // Resend requests (ours and other collectors'), summaries and
        // anything else under the filter are not for the files.
    }

    // Gives the state of one recording, or null. With create false it looks at known recordings
    // alone and leaves the disk untouched. The pointer stays valid while other recordings are
    // added, because a std::map does not move its elements.
    Collected* find(const Identity& id, bool create)
    {
        const std::string key = id.device + "/" + id.recording;
        auto it = files_.find(key);
        if (it != files_.end())
            return &it->second;
        if (!create)
            return nullptr;
        const std::string dir = o_.directory + "/" + id.device;
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            say("cannot make " + dir + ": " + std::strerror(errno));
            return nullptr;
        }
        Collected c;
        c.path = dir + "/" + id.recording;
        c.form = id.form;
        // A recording whose file fails to load is not entered in the map, so the next message for
        // it tries again. Someone can move a conflicting file away without restarting the
        // collector.
        if (!load(c))
            return nullptr;
        return &files_.emplace(key, std::move(c)).first->second;
    }

    // Reads a collected file to its last whole unit; whatever a kill left
    // after that is cut off, to come again from the publisher.
    bool load(Collected& c)
    {
        // Open for writing too, because the end may have to be cut. There is no O_CREAT: a
        // recording not yet collected is a success with size 0, and no empty file is left behind.
        const int fd = open(c.path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT)
                return true;
            say("cannot open " + c.path + ": " + std::strerror(errno));
            return false;
        }
        std::vector<char> buf(4u << 20);
        std::vector<Unit> units;
        uint64_t pos = 0;
        std::unique_ptr<Reader> r;
        for (;;) {
            const ssize_t got = pread(fd, buf.data(), buf.size(), (off_t)pos);
            if (got <= 0)
                break;
            if (!r) {
                auto form = Reader::detect(buf.data(), (size_t)got);
                if (!form)
                    break;
                // The recording says one form and the file on disk has another; appending would
                // mix the two in one file, so the file is left as it is.
                if (*form != c.form) {
                    say(c.path + " is a " + formName(*form) + " file, the recording " + formName(c.form) +
                        ": not collected");
                    close(fd);
                    return false;
                }
                r = std::make_unique<Reader>(*form);
            }
            units.clear();
            // read() takes whole units and returns the bytes they used; the third argument tells
            // it that the buffer starts at the beginning of the file.
            const size_t used = r->read(buf.data(), (size_t)got, pos == 0, units);
            if (used == 0)
                break;
            // Advances by what was used, not by what was read, so a unit split by the end of the
            // buffer is read again in full. If 4194304 bytes are read and 4194290 used, the next
            // read starts at 4194290.
            pos += used;
        }
        struct stat st;
        fstat(fd, &st);
        if ((uint64_t)st.st_size > pos) {
            say(c.path + ": cutting off " + std::to_string((uint64_t)st.st_size - pos) +
                " bytes of an unfinished block");
            if (ftruncate(fd, (off_t)pos) != 0 || fdatasync(fd) != 0) {
                say("cannot cut " + c.path + ": " + std::strerror(errno));
                close(fd);
                return false;
            }
        }
        close(fd);
        // pos is the end of the last whole unit and, after the cut above, also the file's length.
        // The reader moves into c with its sweep count, ready to continue with the next block.
        c.size = pos;
        c.sweeps = r ? r->sweeps() : 0;
        if (pos > 0)
            c.reader = std::move(r);
        return true;
    }

    void askAgain(const std::string& prefix, const Identity& id, Collected& c)
    {
        // At most one request per recording in three seconds. While a gap is open each further
        // block lies beyond the end and comes here, and without the limit each would ask for the
        // same bytes.
        const int64_t now = monotonicNs();
        if (now - c.lastResendNs < kResendEveryNs)
            return;
        c.lastResendNs = now;
        say("asking " + prefix + " for " + id.device + "/" + id.recording + " again from byte " +
            std::to_string(c.size));
        // The collected end is a unit boundary and comes with its sweep count; the publisher
        // checks both before it goes back there.
        const std::string p = resendPayload(id, Position{c.size, c.sweeps});
        mosquitto_publish(link_.handle(), nullptr, (prefix + "/resend").c_str(), (int)p.size(), p.data(), 1,
                          false);
    }

    void status(const std::string& prefix, const Identity& id, const Position& at)
    {
        // A recording not known in this run is loaded or begun only when the status shows
        // acknowledged bytes, so a status at offset 0 makes no directory.
        Collected* c = find(id, false);
        if (!c && at.offset > 0)
            c = find(id, true);
        // The broker has more than we do and nothing came for a while:
        // what it had for us was lost on the way.
        if (c && at.offset > c->size && monotonicNs() - c->lastAcceptNs > kQuietNs)
            askAgain(prefix, id, *c);
    }

    // The checks run from cheap to costly and all of them come before the append. Nothing in c
    // changes until the bytes are in the file, so a refused block or a failed append leaves the
    // state matching the disk.
    void block(const std::string& prefix, const Block& b)
    {
        const std::string topic = prefix + "/block";
        Collected* c = find(b.id, true);
        if (!c) {
            refuse(topic, "no file to collect it in");
            return;
        }
        if (b.id.form != c->form) {
            refuse(topic, "a " + std::string(formName(b.id.form)) + " block for the " + formName(c->form) +
                              " file " + c->path);
            return;
        }
        if (b.data.empty()) {
            refuse(topic, "an empty block");
            return;
        }
        // With 1000 bytes collected, a block at 600 of 400 bytes ends at 1000 and is a duplicate.
        // One at 800 of 500 bytes ends at 1300 and goes on. One at 1200 leaves a gap and leads to
        // a resend request.
        const uint64_t end = b.offset + b.data.size();
        if (end <= c->size) {
            ++duplicates_;
            return;
        }
        if (b.offset > c->size) {
            askAgain(prefix, b.id, *c);
            return;
        }
        // The bytes of the block already in the file: 1000 - 800 = 200 in the example above. They
        // must equal what was collected, and the remaining 300 are appended.
        const size_t skip = (size_t)(c->size - b.offset);
        if (skip > 0 && !sameAsCollected(*c, b, skip)) {
            refuse(topic, "bytes " + std::to_string(b.offset) + " to " + std::to_string(c->size) +
                              " differ from the collected " + c->path);
            return;
        }
        const char* tail = b.data.data() + skip;
        const size_t tailLen = b.data.size() - skip;
        // An empty file means offset and skip are both 0 here, so tail is the very start of the
        // recording and must be recognisable as its form.
        if (c->size == 0) {
            auto form = Reader::detect(tail, tailLen);
            if (!form || *form != c->form) {
                refuse(topic,
                       "a file's first block that is no " + std::string(formName(c->form)) + " recording");
                return;
            }
        }
        // The units are parsed on a copy, so a block that turns out to be bad does not disturb the
        // reader that stands at the file's end.
        Reader trial = c->reader ? *c->reader : Reader(c->form);
        std::vector<Unit> units;
        size_t used = 0;
        while (used < tailLen) {
            const size_t n = trial.read(tail + used, tailLen - used, c->size == 0 && used == 0, units);
            if (n == 0)
                break;
            used += n;
        }
        // A partial unit at the end would leave the file at a position that is no unit boundary,
        // and the next block could not be parsed from there.
        if (used != tailLen) {
            refuse(topic, "a block that does not end with a whole row or record");
            return;
        }
        const uint64_t added = trial.sweeps() - c->sweeps;
        // Only a block starting exactly at the end can be compared for equality. One that overlaps
        // began earlier, so its first sweep may be lower and the new part may hold fewer sweeps
        // than the block states.
        if (skip == 0 && b.firstSweep != c->sweeps) {
            refuse(topic, "sweep numbers " +
                              std::string(b.firstSweep < c->sweeps ? "going backwards" : "skipping") +
                              ": the block starts at sweep " + std::to_string(b.firstSweep) + ", " + c->path +
                              " has " + std::to_string(c->sweeps));
            return;
        }
        if ((skip == 0 && added != b.sweeps) ||
            (skip > 0 && (b.firstSweep > c->sweeps || added > b.sweeps))) {
            refuse(topic,
                   "a block whose sweeps (" + std::to_string(b.sweeps) + ") are not those of its data");
            return;
        }
        // A failed append keeps size where it was. The following block then lies beyond the end,
        // and the lost bytes are asked for again through askAgain().
        if (int err = LOG_AppendWhole(c->path.c_str(), tail, tailLen, 0)) {
            say("cannot append to " + c->path + ": " + std::strerror(err));
            return;
        }
        if (c->size == 0 && !o_.quiet)
            say("collecting " + c->path);
        // Reached after a successful append: position, sweep count and reader move on together,
        // and lastAcceptNs tells status() that data is flowing.
        c->size += tailLen;
        c->sweeps = trial.sweeps();
        c->reader = std::make_unique<Reader>(trial);
        c->lastAcceptNs = monotonicNs();
        ++written_;
    }

    // Reads the overlap back from the file, since the collected bytes are not kept in memory. A
    // failed open or a short read counts as a difference, and the block is refused.
    bool sameAsCollected(const Collected& c, const Block& b, size_t skip)
    {
        const int fd = open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        std::string have(skip, '\0');
        const ssize_t got = pread(fd, have.data(), skip, (off_t)b.offset);
        close(fd);
        return got == (ssize_t)skip && std::memcmp(have.data(), b.data.data(), skip) == 0;
    }

    static constexpr int64_t kResendEveryNs = 3000000000;
    // How long a recording must have been without an accepted block before status() takes a higher
    // acknowledged offset for a loss. Until then the missing blocks may still be on their way.
    static constexpr int64_t kQuietNs = 5000000000;

    const Options& o_;
    Link link_;
    std::map<std::string, Collected> files_;
    uint64_t written_ = 0, duplicates_ = 0, refused_ = 0;
};

} // namespace

int main(int argc, char** argv)
{
    auto parsed = parse(argc, argv);
    if (auto* e = std::get_if<Exit>(&parsed)) {
        std::fputs(e->text.c_str(), e->status == 0 ? stdout : stderr);
        return e->status;
    }
    // The zeroed structure leaves SA_RESTART out, so a blocking call interrupted by one of these
    // signals returns and the loop can see stopAsked.
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = askStop;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(sig, &sa, nullptr);
    // Ignoring SIGPIPE turns a write to a closed connection into an error return, and ignoring
    // SIGXFSZ does the same for a file at its size limit. By default either signal would end the
    // process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    // The collector refers to the Options inside parsed, which lives to the end of main.
    Collector c(std::get<Options>(parsed));
    return c.run();
}
