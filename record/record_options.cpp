// SPDX-License-Identifier: GPL-3.0-or-later
#include "record_options.h"

#include "ADS1256.h"

#include <getopt.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <utility>
#include <sstream>

namespace rec {

#ifndef AD_RECORD_VERSION
// Stands in when the build passes no AD_RECORD_VERSION; the guard leaves a value from the build
// untouched.
#define AD_RECORD_VERSION "0"
#endif
// A const object at namespace scope would be private to this source file; the extern declaration
// in the header is what lets Output::begin put the same text into the CSV's first line.
const char* const kVersion = AD_RECORD_VERSION;

namespace {

// Has to equal the 8 that the header gives Input::negative by default: name() and the duplicate
// check recognise a lone P as P against AINCOM only through that equality.
constexpr uint8_t kAincom = MUX_AINCOM;

// Written by hand, so a change to an option, a default in Settings or the list of rates has to be
// repeated here; nothing checks that they agree.
const char* const kUsage = "Usage: ad_record [OPTION]...\n"
                           "Records the ADS1256's inputs to a CSV or binary file.\n"
                           "\n"
                           "  -i, --inputs LIST     inputs to read, in this order, 1 to 8 of them:\n"
                           "                        P-N a differential pair (0-1 is AIN0-AIN1),\n"
                           "                        P alone AINP against AINCOM (default: 0)\n"
                           "  -r, --rate SPS        data rate: 2.5 5 10 15 25 30 50 60 100 500 1000\n"
                           "                        2000 3750 7500 15000 30000 (default: 1000)\n"
                           "  -g, --gain G          1 2 4 8 16 32 64 (default: 1)\n"
                           "      --buffer          input buffer on (inputs 0 V to AVDD - 2 V)\n"
                           "      --no-buffer       input buffer off (default)\n"
                           "      --no-calibration  no self-calibration at start\n"
                           "  -n, --count N         stop after N sweeps\n"
                           "  -d, --duration S      stop after S seconds\n"
                           "                        (default: until SIGINT, SIGTERM, SIGHUP or SIGQUIT)\n"
                           "  -o, --output PATH     append to PATH (a CSV of the same settings), or\n"
                           "                        a new file, a named pipe; - for standard output\n"
                           "                        (default: a new ad_record-<UTC start>.csv or .bin)\n"
                           "  -f, --format FORMAT   csv or binary (default: csv)\n"
                           "      --unix-time       CSV: a column of Unix time (UTC seconds) too\n"
                           "      --realtime        read at real-time priority (SCHED_FIFO 40, memory\n"
                           "                        locked); needs CAP_SYS_NICE or LimitRTPRIO\n"
                           "      --fast-spi        bcm2835 board: the built SPI clock divider, above\n"
                           "                        the converter's 1.92 MHz on most Pis (a warning)\n"
                           "  -q, --quiet           no status line\n"
                           "      --help            this text\n"
                           "      --version         the program's version\n"
                           "\n"
                           "A sweep reads every input once. One input is read continuously, every\n"
                           "conversion; several are cycled through, each reading settled.\n";

// Every refusal of the command line is built here, with status 2. For --gain 3 the first line
// reads "ad_record: --gain 3: not a gain; one of 1 2 4 8 16 32 64".
Exit bad(const std::string& what, const std::string& accepted)
{
    return Exit{2, "ad_record: " + what + "; " + accepted + "\nTry 'ad_record --help'.\n"};
}

// Reads one side of an input. "3", "AIN3" and "ain3" all give 3; a mixed-case "Ain3" keeps its
// prefix and is refused below.
std::optional<uint8_t> inputNumber(const std::string& t)
{
    if (t == "COM" || t == "AINCOM" || t == "com" || t == "aincom")
        return kAincom;
    std::string digits = t;
    if (digits.rfind("AIN", 0) == 0 || digits.rfind("ain", 0) == 0)
        digits = digits.substr(3);
    // Exactly one character may remain: a bare "AIN" leaves none and "AIN12" leaves two, and both
    // are refused.
    if (digits.size() != 1 || digits[0] < '0' || digits[0] > '7')
        return std::nullopt;
    return (uint8_t)(digits[0] - '0');
}

// One bad item refuses the whole list. "0-1,7" gives {0, 1} and then {7, 8}, the second keeping
// the default negative side.
std::optional<std::vector<Input>> parseInputs(const std::string& list)
{
    std::vector<Input> inputs;
    std::stringstream items(list);
    std::string item;
    while (std::getline(items, item, ',')) {
        Input in;
        const size_t dash = item.find('-');
        // Without a dash, find returns npos and substr takes the whole item. An empty item, as in
        // "0,,1", ends here too, since inputNumber refuses an empty string.
        auto p = inputNumber(item.substr(0, dash));
        // AINCOM is taken as the negative side only.
        if (!p || *p == kAincom)
            return std::nullopt;
        in.positive = *p;
        if (dash != std::string::npos) {
            // The split is at the first dash, so "0-1-2" leaves "1-2" here, which is no input
            // number.
            auto n = inputNumber(item.substr(dash + 1));
            if (!n || *n == in.positive)
                return std::nullopt;
            in.negative = *n;
        }
        // Compares the parsed numbers and not the text, so "0,AIN0-COM" is a repeat. The order
        // within a pair counts: 0-1 and 1-0 are two different inputs.
        for (const Input& seen : inputs)
            if (seen == in)
                return std::nullopt; // the same input twice
        inputs.push_back(in);
    }
    // getline yields no empty item after a final comma, so "0,1," would otherwise pass as two
    // inputs. The limit of 8 is also relied on by Output, whose binary header and gap records have
    // room for eight inputs.
    if (inputs.empty() || inputs.size() > 8 || (!list.empty() && list.back() == ','))
        return std::nullopt;
    return inputs;
}

// Accepts a text only if all of it is the number: "10x" stops short of the end, and a value too
// large for T sets ec. from_chars ignores the locale and takes no leading space or plus sign, and
// no minus for an unsigned T.
template <typename T> std::optional<T> number(const char* text)
{
    T v{};
    const char* end = text + std::strlen(text);
    auto [p, ec] = std::from_chars(text, end, v);
    if (ec != std::errc() || p != end || text == end)
        return std::nullopt;
    return v;
}

// The option getopt_long has just refused, as it was written. A short one
// is named by its letter: it may sit inside a group such as -zq, where
// argv[optind - 1] is still the word before the group. A long one (an
// unknown one leaves optopt 0; one without its value is the last word) by
// its name, without any "=value".
std::string offending(char** argv, bool valueMissing)
{
    const std::string word = argv[optind - 1];
    // For example "--foo=5" is reported as "--foo". In a group such as "-qr" with the rate
    // missing, the word does not start with "--", so the letter in optopt is used and "-r" is
    // reported.
    if ((valueMissing && word.rfind("--", 0) == 0) || (!valueMissing && optopt == 0))
        return word.substr(0, word.find('='));
    return std::string("-") + (char)optopt;
}

} // namespace

// AIN7 against AINCOM gives 0x78.
uint8_t Input::mux() const
{
    return ADS1256_FIELD_PREP(MUX_PSEL, positive) | ADS1256_FIELD_PREP(MUX_NSEL, negative);
}

// This text goes into the CSV's settings and column lines, which mismatch() compares before
// appending: with another spelling, files recorded earlier would be refused.
std::string Input::name() const
{
    return "AIN" + std::to_string(positive) +
           (negative == kAincom ? "-AINCOM" : "-AIN" + std::to_string(negative));
}

// The table is built at the first call and lives until the program ends, so references into it
// stay valid.
const std::vector<Rate>& rates()
{
    // The text and value of each of the driver's rates, in its order; the
    // register codes are the driver's own.
    static const std::pair<const char*, double> named[] = {
        {"30000", 30000}, {"15000", 15000}, {"7500", 7500}, {"3750", 3750}, {"2000", 2000}, {"1000", 1000},
        {"500", 500},     {"100", 100},     {"60", 60},     {"50", 50},     {"30", 30},     {"25", 25},
        {"15", 15},       {"10", 10},       {"5", 5},       {"2.5", 2.5},
    };
    // Checks the number of entries only. Text and register code are paired by index, so the order
    // has to follow the driver's by hand.
    static_assert(std::size(named) == ADS1256_DRATE_MAX, "one text per rate of the driver");
    static const std::vector<Rate> table = [] {
        std::vector<Rate> t;
        for (size_t i = 0; i < ADS1256_DRATE_MAX; ++i)
            t.push_back(Rate{named[i].first, named[i].second, ADS1256_DRATE_E[i]});
        return t;
    }();
    return table;
}

// Prints nothing itself: the caller gets either complete settings or the text and status to end
// with. Options are taken from left to right, a later one overriding an earlier one, and the first
// refusal, --help or --version returns at once.
std::variant<Settings, Exit> parseOptions(int argc, char** argv, const std::string& defaultOutput)
{
    // Starting at 256 keeps these above every character code, so they cannot collide with the
    // short letters that getopt_long returns from the same call.
    enum { kBuffer = 256, kNoBuffer, kNoCalibration, kUnixTime, kRealtime, kFastSpi, kHelp, kVersionOpt };
    static const struct option longOptions[] = {
        {"inputs", required_argument, nullptr, 'i'},
        {"rate", required_argument, nullptr, 'r'},
        {"gain", required_argument, nullptr, 'g'},
        {"buffer", no_argument, nullptr, kBuffer},
        {"no-buffer", no_argument, nullptr, kNoBuffer},
        {"no-calibration", no_argument, nullptr, kNoCalibration},
        {"count", required_argument, nullptr, 'n'},
        {"duration", required_argument, nullptr, 'd'},
        {"output", required_argument, nullptr, 'o'},
        {"format", required_argument, nullptr, 'f'},
        {"unix-time", no_argument, nullptr, kUnixTime},
        {"realtime", no_argument, nullptr, kRealtime},
        {"fast-spi", no_argument, nullptr, kFastSpi},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersionOpt},
        {nullptr, 0, nullptr, 0},
    };
    Settings s;
    // The default is AIN0 against AINCOM; --inputs replaces this list and does not add to it.
    s.inputs = {Input{}};
    // The index depends on the table's order, fastest first: 30000, 15000, 7500, 3750, 2000, then
    // 1000 at 5.
    s.rate = rates()[5]; // 1000 SPS
    bool outputGiven = false;

    opterr = 0; // the messages below name the accepted values
    optind = 0; // 0, not 1: glibc then also forgets a group of short options left half read
    int c;
    // The leading colon makes getopt_long return ':' for a missing value and '?' for an unknown
    // option, which the last two cases tell apart.
    while ((c = getopt_long(argc, argv, ":i:r:g:n:d:o:f:q", longOptions, nullptr)) != -1) {
        // optarg is null for an option without a value, and a std::string must not be built from
        // null.
        const std::string arg = optarg ? optarg : "";
        switch (c) {
        case 'i': {
            auto inputs = parseInputs(arg);
            if (!inputs)
                return bad(
                    "--inputs " + arg + ": not a list of inputs",
                    "1 to 8 different inputs, each P-N (a pair, 0-7) or P (against AINCOM), e.g. 0-1,2-3,7");
            s.inputs = *inputs;
            break;
        }
        case 'r': {
            const Rate* found = nullptr;
            // Compared as text, so "1000.0" or "1e3" is refused although its value is a valid
            // rate.
            for (const Rate& r : rates())
                if (arg == r.text)
                    found = &r;
            if (!found)
                return bad("--rate " + arg + ": not a data rate",
                           "one of 2.5 5 10 15 25 30 50 60 100 500 1000 2000 3750 7500 15000 30000");
            s.rate = *found;
            break;
        }
        case 'g': {
            auto g = number<int>(arg.c_str());
            // A power of two shares no bit with the number below it: 4 & 3 is 0, while 6 & 5 is 4
            // and is refused. The range test is needed as well, since 0 would pass the bit test.
            if (!g || *g < 1 || *g > 64 || (*g & (*g - 1)) != 0)
                return bad("--gain " + arg + ": not a gain", "one of 1 2 4 8 16 32 64");
            s.gain = *g;
            break;
        }
        case kBuffer:
            s.buffer = true;
            break;
        case kNoBuffer:
            s.buffer = false;
            break;
        case kNoCalibration:
            s.calibration = false;
            break;
        case 'n': {
            auto n = number<uint64_t>(arg.c_str());
            if (!n || *n == 0)
                return bad("--count " + arg + ": not a count", "a whole number of sweeps, 1 or more");
            s.count = *n;
            break;
        }
        case 'd': {
            auto d = number<double>(arg.c_str());
            // from_chars also reads "nan" and "inf": the negated comparison refuses the first,
            // isfinite the second.
            if (!d || !(*d > 0) || !std::isfinite(*d))
                return bad("--duration " + arg + ": not a duration",
                           "a number of seconds above 0, e.g. 60 or 0.5");
            s.duration = *d;
            break;
        }
        case 'o':
            if (arg.empty())
                return bad("--output: an empty path", "a file to append to, or - for standard output");
            s.output = arg;
            outputGiven = true;
            break;
        case 'f':
            if (arg == "csv")
                s.format = Format::Csv;
            else if (arg == "binary")
                s.format = Format::Binary;
            else
                return bad("--format " + arg + ": not a format", "csv or binary");
            break;
        case kUnixTime:
            s.unixTime = true;
            break;
        case kFastSpi:
            s.fastSpi = true;
            break;
        case kRealtime:
            s.realtime = true;
            break;
        case 'q':
            s.quiet = true;
            break;
        case kHelp:
            return Exit{0, kUsage};
        case kVersionOpt:
            return Exit{0, std::string("ad_record ") + kVersion + "\n"};
        case ':':
            return bad(offending(argv, true) + ": a value is missing", "see the list of options");
        default:
            return bad("unknown option " + offending(argv, false), "see the list of options");
        }
    }
    // glibc moves words that are not options behind the options, so a stray word anywhere on the
    // line is found here.
    if (optind < argc)
        return bad(std::string("unexpected argument ") + argv[optind], "options only");
    // Checked only after the loop, because --format may come after --unix-time.
    if (s.unixTime && s.format == Format::Binary)
        return bad("--unix-time: a CSV column", "the binary header's start and each record's time give it");
    // The ending waits for the final format. Output's variant() looks for this dot to insert its
    // number, as in "-2.csv", when the name is already taken.
    if (!outputGiven) {
        s.output = defaultOutput + (s.format == Format::Csv ? ".csv" : ".bin");
        s.outputDefault = true;
    }
    return s;
}

// Output::begin writes this line into a CSV and mismatch() later finds it by its leading "inputs
// ", splits it at ", " and compares it field by field. A changed word or order therefore stops
// runs from appending to existing files.
std::string describe(const Settings& s)
{
    std::string inputs;
    // Joined by a comma without a space, so that several inputs stay one field: "inputs
    // AIN0-AIN1,AIN7-AINCOM, rate 1000 SPS" splits into two.
    for (const Input& in : s.inputs)
        inputs += (inputs.empty() ? "" : ",") + in.name();
    return "inputs " + inputs + ", rate " + s.rate.text + " SPS, gain " + std::to_string(s.gain) +
           ", buffer " + (s.buffer ? "on" : "off") + ", calibration " + (s.calibration ? "on" : "off");
}

} // namespace rec
