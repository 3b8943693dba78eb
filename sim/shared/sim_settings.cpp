// SPDX-License-Identifier: GPL-3.0-or-later
// The ADS1256_SIM_* settings of a program run.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "backdoor.h"

namespace sim {

namespace {

// A whole string as a finite double.
bool toDouble(const std::string& s, double& out)
{
    // strtod skips leading white space, so " 1" would pass if it were not refused here.
    if (s.empty() || std::isspace((unsigned char)s[0]))
        return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtod(s.c_str(), &end);
    // errno catches a value out of range such as "1e999", the end pointer trailing text as in
    // "1.5V", and isfinite the words "inf" and "nan" that strtod accepts.
    return errno == 0 && end && *end == '\0' && std::isfinite(out);
}

bool toSigned64(const std::string& s, int64_t& out)
{
    // Only a digit or a minus may come first, which refuses the white space and the plus sign
    // strtoll would take.
    if (s.empty() || !(std::isdigit((unsigned char)s[0]) || s[0] == '-'))
        return false;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || !end || *end != '\0')
        return false;
    out = v;
    return true;
}

bool toUnsigned(const std::string& s, unsigned long long max, unsigned long long& out)
{
    // strtoull accepts "-1" and wraps it to the largest value, so the first character has to be a
    // digit.
    if (s.empty() || !std::isdigit((unsigned char)s[0]))
        return false;
    char* end = nullptr;
    errno = 0;
    // Written even when the check below fails, so callers use it only after true.
    out = std::strtoull(s.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0' && out <= max;
}

// "N" or "N:MS" of drdy-stuck-after: stops after N results, for MS ms.
bool stopAfter(const std::string& s, Config& c)
{
    unsigned long long n, ms = 0;
    size_t colon = s.find(':');
    // Without a colon, find gives npos and substr takes the whole string as N.
    if (!toUnsigned(s.substr(0, colon), 0xFFFFFFFFull, n))
        return false;
    // "5:0" is refused because startBoard takes a duration of 0 as no end to the fault. The limit
    // of 1000000000 ms becomes 1e15 ns there, well within 64 bits.
    if (colon != std::string::npos && (!toUnsigned(s.substr(colon + 1), 1000000000ull, ms) || ms == 0))
        return false;
    c.faultArg = (unsigned)n;
    c.faultForMs = ms;
    return true;
}

// Empty parts are kept: "a,,b" gives three parts and an empty string gives one empty part. A stray
// comma in a setting therefore reaches the item checks and is refused.
std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        size_t at = s.find(sep, from);
        parts.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos)
            return parts;
        from = at + 1;
    }
}

int inputIndex(const std::string& name)
{
    if (name == "AINCOM")
        return kAincom;
    if (name.size() == 4 && name.compare(0, 3, "AIN") == 0 && name[3] >= '0' && name[3] <= '7')
        return name[3] - '0';
    return -1;
}

bool parseSignal(const std::string& v, Signal& out)
{
    // The form is sine:OFFSET:AMPLITUDE:HZ, so "sine:2.5:0.04:0.5" swings 0.04 V around 2.5 V once
    // every two seconds. A negative frequency is refused, a negative amplitude is not.
    if (v.compare(0, 5, "sine:") == 0) {
        std::vector<std::string> p = split(v.substr(5), ':');
        if (p.size() != 3)
            return false;
        Signal s;
        if (!toDouble(p[0], s.offset) || !toDouble(p[1], s.amplitude) || !toDouble(p[2], s.hz) || s.hz < 0)
            return false;
        out = s;
        return true;
    }
    double volts;
    if (!toDouble(v, volts))
        return false;
    out = Signal{volts, 0, 0};
    return true;
}

// The result is false in every case, so that a caller can set the message and fail in one return
// statement.
bool bad(std::string& error, const char* name, const std::string& value)
{
    error = std::string(name) + ": bad value '" + value + "'";
    return false;
}

} // namespace

Config benchConfig()
{
    Config c;
    const double v[9] = {0.0125, 0, 0.5, 0.525, 1.05, 1.0, 2.5, 2.5, 0};
    for (int i = 0; i < 9; ++i)
        c.inputs[i] = Signal{v[i], 0, 0};
    // Has to follow the loop, which would put the steady 2.5 V back.
    c.inputs[6] = Signal{2.5, 0.04, 0.5};
    // The programs' own tests hold the drivers to reading only on a low
    // DRDY, and each result once.
    c.strict.drdy = true;
    return c;
}

// All settings are gathered in a local copy that reaches `out` only at the end, so a bad value
// leaves `out` untouched. The lookup is passed in and returns null for an unset name, which keeps
// the default. The first bad value ends the parse.
bool parseSettings(const std::function<const char*(const char*)>& getenv, Config& out, std::string& error)
{
    Config c = benchConfig();
    // Also takes back the strict DRDY rule that benchConfig() has just set.
    c.strict = Strict{}; // each breach only reported, unless asked
    c.time = TimeMode::Real;
    c.recordTrace = false;
    c.wallStartSec = 0; // 0 with virtual time: the real time at start

    if (const char* s = getenv("ADS1256_SIM_INPUTS")) {
        std::string all = s;
        // Once the setting is present, an input it does not name gets a default Signal instead of
        // its bench voltage. An input named twice keeps the last value.
        for (auto& sig : c.inputs)
            sig = Signal{};
        if (all.empty())
            return bad(error, "ADS1256_SIM_INPUTS", all);
        for (const std::string& item : split(all, ',')) {
            size_t eq = item.find('=');
            int index = eq == std::string::npos ? -1 : inputIndex(item.substr(0, eq));
            Signal sig;
            // The index is tested first: an item without "=" has index -1, so its substr is never
            // parsed as a signal.
            if (index < 0 || !parseSignal(item.substr(eq + 1), sig))
                return bad(error, "ADS1256_SIM_INPUTS", item);
            c.inputs[index] = sig;
        }
    }

    if (const char* s = getenv("ADS1256_SIM_TIME")) {
        std::string v = s;
        int64_t start;
        if (v == "real") {
            c.time = TimeMode::Real;
        } else if (v == "virtual") {
            // A start of 0 is not accepted in the form below, because 0 stands for the real time
            // at start, which plain "virtual" already gives.
            c.time = TimeMode::Virtual;
        } else if (v.compare(0, 8, "virtual:") == 0 && toSigned64(v.substr(8), start) && start > 0) {
            c.time = TimeMode::Virtual;
            c.wallStartSec = start;
        } else {
            return bad(error, "ADS1256_SIM_TIME", v);
        }
    }

    if (const char* s = getenv("ADS1256_SIM_FAULT")) {
        std::string v = s;
        unsigned long long n;
        if (v == "absent") {
            c.fault = Fault::Absent;
        } else if (v == "dead") {
            c.fault = Fault::Dead;
        } else if (v == "drdy-stuck") {
            c.fault = Fault::DrdyStuck;
        } else if (v == "no-mem") {
            c.fault = Fault::NoMem;
        } else if (v == "no-root") {
            c.fault = Fault::NoRoot;
        } else if (v.compare(0, 3, "id=") == 0 && toUnsigned(v.substr(3), 15, n)) {
            // The ID is limited to 15, the largest value of four bits.
            c.fault = Fault::Id;
            c.faultArg = (unsigned)n;
        } else if (v.compare(0, 17, "drdy-stuck-after=") == 0 && stopAfter(v.substr(17), c)) {
            // stopAfter has already stored the count and duration in `c`; only the kind of fault
            // is left to set.
            c.fault = Fault::DrdyStuckAfter;
        } else {
            return bad(error, "ADS1256_SIM_FAULT", v);
        }
    }

    if (const char* s = getenv("ADS1256_SIM_NOISE")) {
        double uv;
        if (!toDouble(s, uv) || uv < 0)
            return bad(error, "ADS1256_SIM_NOISE", s);
        c.noiseUv = uv;
    }

    if (const char* s = getenv("ADS1256_SIM_JITTER")) {
        unsigned long long seed;
        if (!toUnsigned(s, ~0ull, seed))
            return bad(error, "ADS1256_SIM_JITTER", s);
        // Setting the optional is what turns jitter on, so a seed of 0 counts as well.
        c.jitter = seed;
    }

    if (const char* s = getenv("ADS1256_SIM_STRICT")) {
        std::string all = s;
        if (all.empty())
            return bad(error, "ADS1256_SIM_STRICT", all);
        for (const std::string& item : split(all, ',')) {
            unsigned long long seed;
            // These tests are separate rather than a chain so that "all" can set each of the five
            // flags. Items add up: "drdy,t6" sets both.
            if (item == "sclk" || item == "all")
                c.strict.sclk = true;
            if (item == "t6" || item == "all")
                c.strict.t6 = true;
            if (item == "collision" || item == "all")
                c.strict.collision = true;
            if (item == "range" || item == "all")
                c.strict.range = true;
            if (item == "drdy" || item == "all")
                c.strict.drdy = true;
            // The seed is not part of "all". The flag words pass through here too, so the last
            // branch has to name them again to refuse only unknown items.
            if (item.compare(0, 5, "seed=") == 0 && toUnsigned(item.substr(5), ~0ull, seed))
                c.strict.seed = seed;
            else if (item != "sclk" && item != "t6" && item != "collision" && item != "range" &&
                     item != "drdy" && item != "all")
                return bad(error, "ADS1256_SIM_STRICT", item);
        }
    }

    if (const char* s = getenv("ADS1256_SIM_CORE_CLOCK")) {
        std::string v = s;
        // Compared as text, so "250.0" is refused, and the conversion below cannot fail.
        if (v != "250" && v != "400" && v != "500")
            return bad(error, "ADS1256_SIM_CORE_CLOCK", v);
        c.coreClockMhz = std::strtod(v.c_str(), nullptr);
    }

    if (const char* s = getenv("ADS1256_SIM_TRACE")) {
        // An empty path is refused because startProgramRun reads it as no file wanted, and the run
        // would go on without its trace.
        if (!*s)
            return bad(error, "ADS1256_SIM_TRACE", s);
        c.tracePath = s;
    }
    if (const char* s = getenv("ADS1256_SIM_REPORT")) {
        if (!*s)
            return bad(error, "ADS1256_SIM_REPORT", s);
        c.reportPath = s;
    }

    out = c;
    return true;
}

} // namespace sim
