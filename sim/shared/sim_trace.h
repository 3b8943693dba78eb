// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated board's bus trace and its record of protocol breaches.
#ifndef SIM_TRACE_H
#define SIM_TRACE_H

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "backdoor.h"

namespace sim {

// Events in order. Only the newest event is still open (a frame being
// clocked, a run of DRDY reads); older ones are complete and, when a trace
// file is asked for, go to it as text. Kept in memory only when asked.
class Trace {
public:
    void reset(bool keepInMemory, const std::string& path);
    bool active() const { return keep_ || !path_.empty(); }

    void call(const std::string& text, uint64_t t);
    void pinWrite(uint8_t pin, uint8_t level, uint64_t t);
    void wait(bool millis, uint64_t amount, uint64_t t);
    void frameBegin(uint64_t t);
    void frameByte(uint8_t tx, uint8_t rx);
    void frameEnd();
    void drdyRead(uint8_t level, uint64_t t);
    void registerAccess(const char* text, uint64_t t); // emulated Pi: one register access

    const std::vector<Event>& events() const { return events_; }
    void clear();
    void flush(); // write all complete events and the open one; close the file
    bool truncated() const { return truncated_; }

    static std::string eventText(const Event& e);

private:
    Event& push(Event::Kind kind, uint64_t t);
    Frame* openFrame();
    void writeOut(size_t upto);

    std::vector<Event> events_;
    bool keep_ = false;
    bool inFrame_ = false;
    bool frameOpen_ = false; // events_[frameAt_] is the frame being clocked
    size_t frameAt_ = 0;
    bool truncated_ = false;
    std::string path_;
    FILE* file_ = nullptr;
    bool opened_ = false;
    size_t written_ = 0; // events_[0, written_) are in the file already
};

// Breaches of the converter's rules and notes on fixed settings.
class Checks {
public:
    void reset();
    // Both hold off signals while they change the records (see SignalHold).
    void breach(const char* kind, const char* detail, uint64_t t);
    void note(const char* kind, const char* text, uint64_t t);
    const std::vector<Breach>& breaches() const { return breaches_; }
    const std::vector<std::string>& notes() const { return notes_; }
    size_t count(const std::string& kind) const;
    // The summary of a run.
    // `reads` of a result, `collisions` of them met a data update.
    std::string report(uint64_t frames, uint64_t results, uint64_t reads, uint64_t collisions,
                       double spiClockMhz) const;

private:
    struct Tally {
        size_t count = 0;
        Breach first;
    };
    std::vector<Breach> breaches_; // kept in full up to a cap; counts are exact
    std::vector<std::string> kinds_;
    std::map<std::string, Tally> tally_;
    std::vector<std::string> notes_;
    std::vector<std::string> noteKinds_;
    std::map<std::string, size_t> noteCount_;
};

std::string formatTime(uint64_t ns); // "12.000345678"

} // namespace sim

#endif
