// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim_trace.h"

#include "board.h"

#include <cinttypes>

#include "pi_constants.h"

namespace sim {

std::string formatTime(uint64_t ns)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%" PRIu64 ".%09" PRIu64, (uint64_t)(ns / 1000000000u),
                  (uint64_t)(ns % 1000000000u));
    return buf;
}

void Trace::reset(bool keepInMemory, const std::string& path)
{
    if (file_)
        std::fclose(file_);
    file_ = nullptr;
    opened_ = false;
    events_.clear();
    keep_ = keepInMemory;
    inFrame_ = false;
    frameOpen_ = false;
    truncated_ = false;
    path_ = path;
    written_ = 0;
}

void Trace::writeOut(size_t upto)
{
    if (path_.empty())
        return;
    if (!file_) {
        // First open truncates; a reopen after a flush appends.
        file_ = std::fopen(path_.c_str(), opened_ ? "a" : "w");
        if (!file_)
            return;
        opened_ = true;
    }
    for (; written_ < upto; ++written_)
        std::fprintf(file_, "%s\n", eventText(events_[written_]).c_str());
    if (!keep_) {
        // Nothing needs the complete events any more.
        events_.erase(events_.begin(), events_.begin() + (long)written_);
        if (frameOpen_)
            frameAt_ -= written_;
        written_ = 0;
    }
}

Frame* Trace::openFrame()
{
    return inFrame_ && frameOpen_ && frameAt_ < events_.size() ? &events_[frameAt_].frame : nullptr;
}

Event& Trace::push(Event::Kind kind, uint64_t t)
{
    // A frame still being clocked stays, and with it everything after it
    // (register accesses inside the frame), until it is complete.
    if (!events_.empty())
        writeOut(openFrame() ? frameAt_ : events_.size());
    if (keep_ && events_.size() >= k::kTraceCap) {
        truncated_ = true;
        if (frameOpen_ && frameAt_ == events_.size() - 1)
            frameOpen_ = false;
        events_.pop_back(); // keep the newest event open for updates
    }
    Event e;
    e.kind = kind;
    e.atNs = t;
    events_.push_back(std::move(e));
    return events_.back();
}

void Trace::call(const std::string& text, uint64_t t)
{
    if (!active())
        return;
    push(Event::Kind::Call, t).call = text;
}

void Trace::pinWrite(uint8_t pin, uint8_t level, uint64_t t)
{
    if (!active())
        return;
    Event& e = push(Event::Kind::PinWrite, t);
    e.pin = pin;
    e.level = level;
    e.call = "bcm2835_gpio_write(" + std::to_string(pin) + "," + std::to_string(level) + ")";
}

void Trace::wait(bool millis, uint64_t amount, uint64_t t)
{
    if (!active())
        return;
    if (Frame* open = openFrame()) {
        Frame& f = *open;
        f.waitsUs.emplace_back(f.tx.size(), millis ? amount * 1000 : amount);
        return;
    }
    Event& e = push(Event::Kind::Wait, t);
    e.millis = millis;
    e.amount = amount;
    e.call =
        std::string(millis ? "bcm2835_delay(" : "bcm2835_delayMicroseconds(") + std::to_string(amount) + ")";
}

void Trace::frameBegin(uint64_t t)
{
    inFrame_ = true;
    frameOpen_ = false;
    if (!active())
        return;
    push(Event::Kind::Frame, t);
    frameOpen_ = true;
    frameAt_ = events_.size() - 1;
}

void Trace::frameByte(uint8_t tx, uint8_t rx)
{
    Frame* f = active() ? openFrame() : nullptr;
    if (!f)
        return;
    f->tx.push_back(tx);
    f->rx.push_back(rx);
}

void Trace::frameEnd()
{
    inFrame_ = false;
    frameOpen_ = false;
}

void Trace::registerAccess(const char* text, uint64_t t)
{
    if (!active())
        return;
    push(Event::Kind::Register, t).call = text;
}

void Trace::drdyRead(uint8_t level, uint64_t t)
{
    if (!active())
        return;
    if (!events_.empty()) {
        Event& last = events_.back();
        // A run of reads goes on while they find the line high.
        if (last.kind == Event::Kind::DrdyReads && last.level == 1) {
            ++last.count;
            last.level = level;
            return;
        }
    }
    Event& e = push(Event::Kind::DrdyReads, t);
    e.count = 1;
    e.level = level;
}

void Trace::clear()
{
    events_.clear();
    written_ = 0;
    inFrame_ = false;
    frameOpen_ = false;
}

void Trace::flush()
{
    writeOut(events_.size());
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

std::string Trace::eventText(const Event& e)
{
    std::string s = formatTime(e.atNs) + " ";
    char buf[64];
    switch (e.kind) {
    case Event::Kind::Call:
        s += "CALL " + e.call;
        break;
    case Event::Kind::Register:
        s += "REG  " + e.call;
        break;
    case Event::Kind::PinWrite:
        std::snprintf(buf, sizeof buf, "PIN  %u=%u", e.pin, e.level);
        s += buf;
        break;
    case Event::Kind::Wait:
        std::snprintf(buf, sizeof buf, "WAIT %" PRIu64 " %s", e.amount, e.millis ? "ms" : "us");
        s += buf;
        break;
    case Event::Kind::DrdyReads:
        std::snprintf(buf, sizeof buf, "DRDY %" PRIu64 " reads, last %s", e.count, e.level ? "high" : "low");
        s += buf;
        break;
    case Event::Kind::Frame: {
        s += "FRAME";
        size_t w = 0;
        for (size_t i = 0; i <= e.frame.tx.size(); ++i) {
            for (; w < e.frame.waitsUs.size() && e.frame.waitsUs[w].first == i; ++w) {
                std::snprintf(buf, sizeof buf, " (%" PRIu64 " us)", e.frame.waitsUs[w].second);
                s += buf;
            }
            if (i < e.frame.tx.size()) {
                std::snprintf(buf, sizeof buf, " %02X/%02X", e.frame.tx[i], e.frame.rx[i]);
                s += buf;
            }
        }
        break;
    }
    }
    return s;
}

// ---- Checks ------------------------------------------------------------------

void Checks::reset()
{
    *this = Checks();
}

void Checks::breach(const char* kind, const char* detail, uint64_t t)
{
    SignalHold hold(board().writesFiles);
    Breach b{kind, detail, t};
    Tally& tally = tally_[kind];
    if (tally.count++ == 0) {
        tally.first = b;
        kinds_.push_back(kind);
    }
    if (breaches_.size() < 100000)
        breaches_.push_back(std::move(b));
}

void Checks::note(const char* kind, const char* text, uint64_t)
{
    SignalHold hold(board().writesFiles);
    if (noteCount_[kind]++ == 0) {
        noteKinds_.push_back(kind);
        notes_.push_back(text);
    }
}

size_t Checks::count(const std::string& kind) const
{
    auto it = tally_.find(kind);
    return it == tally_.end() ? 0 : it->second.count;
}

std::string Checks::report(uint64_t frames, uint64_t results, uint64_t reads, uint64_t collisions,
                           double spiClockMhz) const
{
    std::string s = "ads1256-sim report\n";
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "frames: %" PRIu64 "\nresults read: %" PRIu64 "\nspi clock: %.3f MHz\n"
                  "reads colliding with a data update: %" PRIu64 " of %" PRIu64 "\n",
                  frames, results, spiClockMhz, collisions, reads);
    s += buf;
    size_t total = 0;
    for (const auto& kv : tally_)
        total += kv.second.count;
    s += "breaches: " + std::to_string(total) + "\n";
    for (const auto& kind : kinds_) {
        const Tally& t = tally_.at(kind);
        s += "  " + kind + ": " + std::to_string(t.count) + ", first at " + formatTime(t.first.atNs) + " s";
        if (!t.first.detail.empty())
            s += ": " + t.first.detail;
        s += "\n";
    }
    s += "notes: " + std::to_string(notes_.size()) + "\n";
    for (size_t i = 0; i < notes_.size(); ++i)
        s += "  " + notes_[i] + " (" + std::to_string(noteCount_.at(noteKinds_[i])) + " times)\n";
    return s;
}

} // namespace sim
