// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated board's bus trace and its record of protocol breaches.
//
// Both can be written out by a signal handler that interrupted anything,
// the program's malloc included (finishRun, from the program's handler or
// the board's own for SIGTERM, SIGINT and SIGHUP): a program run's trace
// file is written as the events happen, through fixed buffers, and the
// breaches and notes of a run live in fixed tables. Only the in-memory
// records of the tests (the events, the full list of breaches) use the heap.
#ifndef SIM_TRACE_H
#define SIM_TRACE_H

#include <string>
#include <vector>

#include "backdoor.h"
#include "text_out.h"

namespace sim {

// Events in order. Kept in memory when asked (the tests), written to a file
// when asked (program runs), as text: one line per event, in order of
// their start. A frame's line grows while it is clocked, with its bytes and
// the waits inside it; events that come meanwhile (register accesses)
// follow it. A run of DRDY reads is one event while they find the line high.
class Trace {
public:
    void reset(bool keepInMemory, const std::string& path);
    bool active() const { return keep_ || toFile_; }

    void call(const char* text, uint64_t t);
    void call(const std::string& text, uint64_t t) { call(text.c_str(), t); }
    void pinWrite(uint8_t pin, uint8_t level, uint64_t t);
    void wait(bool millis, uint64_t amount, uint64_t t);
    void frameBegin(uint64_t t);
    void frameByte(uint8_t tx, uint8_t rx);
    void frameEnd();
    void drdyRead(uint8_t level, uint64_t t);
    // Whether the next DRDY read, whatever it finds, only counts itself into
    // the file's run of reads in hand (the run found the line high so far):
    // it writes nothing to the file then.
    bool drdyReadWritesNothing() const { return runPending_ && runLevel_ == 1; }
    void registerAccess(const char* text, uint64_t t); // emulated Pi: one register access

    const std::vector<Event>& events() const { return events_; }
    void clear();
    // Everything so far to the file, the open events included; the file is
    // closed until the next event (appended then). A frame still being
    // clocked is not continued in the file.
    void flush();
    bool truncated() const { return truncated_; }

    static std::string eventText(const Event& e);

private:
    // In memory.
    Event& push(Event::Kind kind, uint64_t t);
    Frame* openFrame();
    // In the file.
    TextOut& fileLine(); // after the events before: where the next line goes
    void fileCloseRun(); // the pending run of DRDY reads, as its line
    void fileEndFrame(); // the frame's line ends; the lines held behind it follow

    bool keep_ = false;
    bool inFrame_ = false;

    std::vector<Event> events_;
    bool frameOpen_ = false; // events_[frameAt_] is the frame being clocked
    size_t frameAt_ = 0;
    bool truncated_ = false;

    bool toFile_ = false;
    std::string path_;
    FileOut file_;
    bool fileFrame_ = false; // the file's last line is a frame still being clocked
    char behindBuf_[65536];  // lines of events that came during that frame
    BufferOut behind_{behindBuf_, sizeof behindBuf_};
    bool runPending_ = false; // a run of DRDY reads not yet written
    uint64_t runAt_ = 0, runCount_ = 0;
    uint8_t runLevel_ = 0;
};

// The summary figures of a run, for the report.
struct RunFigures {
    uint64_t frames = 0, results = 0, reads = 0, collisions = 0;
    uint64_t highReads = 0, repeatReads = 0; // reads while DRDY was high, of a result read already
    double spiClockMhz = 0;
    uint64_t made = 0, converted = 0, overwritten = 0;  // conversions made, read, overwritten unread
    uint64_t badClock = 0, badT6 = 0, badCollision = 0; // result reads corrupted, by cause
};

// Breaches of the converter's rules and notes on fixed settings.
class Checks {
public:
    // `keepList`: every breach in full as well (the tests' back door).
    void reset(bool keepList);
    // Both hold off signals while they change the records (see SignalHold).
    void breach(const char* kind, const char* detail, uint64_t t);
    void note(const char* kind, const char* text, uint64_t t);
    const std::vector<Breach>& breaches() const { return list_; }
    const std::vector<std::string>& notes() const { return noteList_; }
    size_t count(const std::string& kind) const;
    // The summary of a run.
    void report(TextOut& out, const RunFigures& f) const;

private:
    struct Tally {
        char kind[64];
        size_t count;
        uint64_t firstAt;
        char firstDetail[160];
    };
    struct NoteTally {
        char kind[32];
        size_t count;
        char text[200];
    };
    static constexpr size_t kKinds = 48, kNoteKinds = 24;
    Tally kinds_[kKinds];
    size_t kindCount_ = 0;
    size_t total_ = 0;
    NoteTally noteKinds_[kNoteKinds];
    size_t noteKindCount_ = 0;
    bool keepList_ = false;
    std::vector<Breach> list_; // kept in full up to a cap; counts are exact
    std::vector<std::string> noteList_;
};

std::string formatTime(uint64_t ns); // "12.000345678"

} // namespace sim

#endif
