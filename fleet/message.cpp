// SPDX-License-Identifier: GPL-3.0-or-later
#include "message.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace fleet {

using nlohmann::json;

namespace {

// Turns the units and positions of a recording into JSON payloads and reads such payloads back. A
// block goes from blockPayload, which renders units as rows and adds the file bytes they came from
// as base64, to parseBlock, which checks the fields it needs and decodes the bytes but leaves the
// rows unread. Status and resend messages carry a position, a byte offset with a sweep number. Bad
// input is answered with a reason or false, and no state is kept between calls.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The parser stores a whole number without a sign as unsigned, so -1, 1.0 and text are all
// refused. On false v keeps its old value, which parseStatus relies on for its zero defaults.
bool unsignedField(const json& j, const char* name, uint64_t& v)
{
    auto it = j.find(name);
    if (it == j.end() || !it->is_number_unsigned())
        return false;
    v = it->get<uint64_t>();
    return true;
}

bool stringField(const json& j, const char* name, std::string& v)
{
    auto it = j.find(name);
    if (it == j.end() || !it->is_string())
        return false;
    v = it->get<std::string>();
    return true;
}

// A number as JSON has it: a double that is not finite has no JSON form.
json number(double v)
{
    return std::isfinite(v) ? json(v) : json(nullptr);
}

int64_t publishedNs()
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

} // namespace

// Three bytes become four characters of six bits each; one or two bytes left over are filled up
// with zero bits and '='. The single byte 77 gives v = 0x4D0000, so the indexes 19 and 16, and the
// text is "TQ==".
std::string base64(const char* bytes, size_t len)
{
    std::string out;
    out.reserve((len + 2) / 3 * 4);
    const unsigned char* p = (const unsigned char*)bytes;
    size_t i = 0;
    // Written as i + 2 < len because len - 2 would wrap around for a len of 0 or 1.
    for (; i + 2 < len; i += 3) {
        const uint32_t v = (uint32_t)p[i] << 16 | (uint32_t)p[i + 1] << 8 | p[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i < len) {
        uint32_t v = (uint32_t)p[i] << 16;
        if (i + 1 < len)
            v |= (uint32_t)p[i + 1] << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < len ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Takes no line breaks or blanks, and '=' only as the last one or two characters. Empty text gives
// empty bytes. On false, bytes may hold what was decoded before the bad character.
bool unbase64(const std::string& text, std::string& bytes)
{
    if (text.size() % 4 != 0)
        return false;
    // -1 marks whatever is outside the alphabet, '=' included, so a '=' out of place fails the
    // same test as a foreign character.
    int8_t value[256];
    std::fill(std::begin(value), std::end(value), -1);
    for (int i = 0; i < 64; ++i)
        value[(unsigned char)kAlphabet[i]] = (int8_t)i;
    bytes.clear();
    bytes.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            const unsigned char c = (unsigned char)text[i + k];
            // A '=' still shifts v by six, so the bytes stay in their places: "TQ==" gives 19,
            // then 1232, then 0x4D0000, whose top byte is 77.
            if (c == '=' && last && k >= 2) {
                ++pad;
                v <<= 6;
                continue;
            }
            if (pad > 0 || value[c] < 0)
                return false;
            v = v << 6 | (uint32_t)value[c];
        }
        bytes += (char)(v >> 16);
        if (pad < 2)
            bytes += (char)((v >> 8) & 255);
        if (pad < 1)
            bytes += (char)(v & 255);
    }
    return true;
}

// Without '/' and without a leading '.', a name cannot be ".." or lead into another directory. The
// cast keeps negative char values from isalnum, which is undefined for them.
bool safeName(const std::string& name)
{
    if (name.empty() || name.size() > 128 || name[0] == '.')
        return false;
    for (char c : name)
        if (!(std::isalnum((unsigned char)c) || c == '.' || c == '-' || c == '_' || c == ':'))
            return false;
    return true;
}

json runJson(const Run& run)
{
    json inputs = json::array();
    for (const std::string& name : run.inputs)
        inputs.push_back({{"name", name}, {"unit", "V"}});
    json r = {
        {"start", run.start}, {"rate_sps", number(run.rateSps)}, {"gain", run.gain}, {"inputs", inputs}};
    if (!run.settings.empty())
        r["settings"] = run.settings;
    return r;
}

// Needs first < last, since the byte range runs from the first unit's begin to the last unit's
// end. The offset is written as given, so it must be the file position of units[first], not that
// of the buffer.
std::string blockPayload(const Identity& id, const Run& run, uint64_t offset, uint64_t firstSweep,
                         const char* bytes, const std::vector<Unit>& units, size_t first, size_t last)
{
    const size_t begin = units[first].begin, end = units[last - 1].end;
    // Made as arrays from the start: a default json would go out as null, not [], when nothing is
    // added.
    json rows = json::array(), lost = json::array(), trailers = json::array();
    uint64_t sweeps = 0;
    for (size_t i = first; i < last; ++i) {
        const Unit& u = units[i];
        // In the binary form a lost record counts as a sweep too, since Reader::read sets newSweep
        // on it.
        sweeps += u.newSweep ? 1 : 0;
        switch (u.kind) {
        case Unit::Sweep:
            if (id.form == Form::Logger) {
                json row = {{"channel", u.channel}, {"millivolts", number(u.values[0])}};
                rows.push_back(std::move(row));
            } else {
                json volts = json::array();
                for (double v : u.values)
                    volts.push_back(number(v));
                json row = {{"sweep", u.sweep}, {"time_s", u.timeS}, {"volts", volts}, {"codes", u.codes}};
                if (u.unixTimeS != 0)
                    row["unix_time_s"] = u.unixTimeS;
                rows.push_back(std::move(row));
            }
            break;
        case Unit::Lost:
            if (id.form != Form::Binary) {
                lost.push_back({{"before_sweep", u.sweep}, {"conversions", u.lost}});
            } else if (!lost.empty() && lost.back()["before_sweep"] == u.sweep) {
                // Lost records in a row are one gap, as the CSV form writes it.
                lost.back()["before_sweep"] = u.sweep + 1;
                // Lost records 5, 6 and 7 end as one entry with before_sweep 8 and conversions 3,
                // while time_s stays that of record 5.
                lost.back()["conversions"] = lost.back()["conversions"].get<uint64_t>() + 1;
            } else {
                // Record k is conversion k: the gap ends before the next one.
                lost.push_back({{"before_sweep", u.sweep + 1}, {"conversions", 1}, {"time_s", u.timeS}});
            }
            break;
        case Unit::Trailer:
            trailers.push_back(u.elapsedMs);
            break;
        default:
            break;
        }
    }
    json j = {{"schema", kBlockSchema},
              {"device", id.device},
              {"recording", id.recording},
              {"format", formName(id.form)},
              {"offset", offset},
              {"length", end - begin},
              {"first_sweep", firstSweep},
              {"sweeps", sweeps},
              {"published_ns", publishedNs()},
              {"run", runJson(run)},
              {"rows", std::move(rows)},
              {"lost", std::move(lost)},
              {"data", base64(bytes + begin, end - begin)}};
    if (id.form == Form::Logger)
        j["block_ms"] = std::move(trailers);
    return j.dump();
}

std::variant<Block, std::string> parseBlock(const char* payload, size_t len)
{
    if (len > kMaxPayloadBytes)
        return "a payload of " + std::to_string(len) + " bytes, more than the " +
               std::to_string(kMaxPayloadBytes) + " a block may have";
    // The false turns exceptions off: bad text gives a discarded value. That is no object either,
    // which is how parseStatus and parseResend catch it.
    json j = json::parse(payload, payload + len, nullptr, false);
    if (j.is_discarded())
        return std::string("not JSON");
    if (!j.is_object())
        return std::string("not a JSON object");
    std::string schema;
    if (!stringField(j, "schema", schema) || schema != kBlockSchema)
        return std::string("not a block of the schema ") + kBlockSchema;
    Block b;
    std::string format, data;
    uint64_t length = 0;
    if (!stringField(j, "device", b.id.device) || !stringField(j, "recording", b.id.recording) ||
        !stringField(j, "format", format) || !unsignedField(j, "offset", b.offset) ||
        !unsignedField(j, "length", length) || !unsignedField(j, "first_sweep", b.firstSweep) ||
        !unsignedField(j, "sweeps", b.sweeps) || !stringField(j, "data", data))
        return std::string("a block without its device, recording, format, offset, length, first_sweep, "
                           "sweeps or data");
    if (!safeName(b.id.device) || !safeName(b.id.recording))
        return "a device or recording name that is no plain file name: \"" + b.id.device + "\", \"" +
               b.id.recording + "\"";
    auto form = formNamed(format);
    if (!form)
        return "an unknown format \"" + format + "\"";
    b.id.form = *form;
    if (!unbase64(data, b.data))
        return std::string("data that is not base64");
    // Of the numbers in the block only length is compared with the data; first_sweep and sweeps
    // are taken as told.
    if (b.data.size() != length)
        return "data of " + std::to_string(b.data.size()) + " bytes where the block says " +
               std::to_string(length);
    return b;
}

// Any state other than "online" counts as offline. A missing position gives zeros; a missing or
// unknown format leaves id.form as the caller had it. On false, id may already be partly
// overwritten.
bool parseStatus(const char* payload, size_t len, Identity& id, Position& at, bool& online)
{
    json j = json::parse(payload, payload + len, nullptr, false);
    std::string schema, state, format;
    if (!j.is_object() || !stringField(j, "schema", schema) || schema != kStatusSchema ||
        !stringField(j, "state", state) || !stringField(j, "device", id.device) ||
        !stringField(j, "recording", id.recording))
        return false;
    online = state == "online";
    at = Position{};
    if (stringField(j, "format", format)) {
        auto form = formNamed(format);
        if (form)
            id.form = *form;
    }
    auto p = j.find("position");
    if (p != j.end() && p->is_object()) {
        unsignedField(*p, "offset", at.offset);
        unsignedField(*p, "first_sweep", at.firstSweep);
    }
    return true;
}

std::string resendPayload(const Identity& id, const Position& from)
{
    return json{{"schema", kResendSchema},
                {"device", id.device},
                {"recording", id.recording},
                {"offset", from.offset},
                {"first_sweep", from.firstSweep}}
        .dump();
}

// Looks at the schema and the two numbers, not at the device and recording that resendPayload
// writes. On false, from.offset may already have changed.
bool parseResend(const char* payload, size_t len, Position& from)
{
    json j = json::parse(payload, payload + len, nullptr, false);
    std::string schema;
    return j.is_object() && stringField(j, "schema", schema) && schema == kResendSchema &&
           unsignedField(j, "offset", from.offset) && unsignedField(j, "first_sweep", from.firstSweep);
}

} // namespace fleet
