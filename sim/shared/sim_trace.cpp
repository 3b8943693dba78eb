// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim_trace.h"

#include "board.h"

#include <cstring>

#include "pi_constants.h"

namespace sim {

namespace {

// One event's text, the same in memory and in the file (no line end).
void callText(TextOut& o, uint64_t t, const char* tag, const char* text)
{
    o.time(t) << ' ' << tag << text;
}

void pinText(TextOut& o, uint64_t t, unsigned pin, unsigned level)
{
    o.time(t) << " PIN  ";
    o.dec(pin) << '=';
    o.dec(level);
}

void waitText(TextOut& o, uint64_t t, bool millis, uint64_t amount)
{
    o.time(t) << " WAIT ";
    o.dec(amount) << (millis ? " ms" : " us");
}

// A read that finds the line low ends its run, so only the last one can be low: "3 reads, last
// low" stands for two high reads and then a low one.
void runText(TextOut& o, uint64_t t, uint64_t count, uint8_t level)
{
    o.time(t) << " DRDY ";
    o.dec(count) << " reads, last " << (level ? "high" : "low");
}

void frameStartText(TextOut& o, uint64_t t)
{
    o.time(t) << " FRAME";
}

void frameWaitText(TextOut& o, uint64_t us)
{
    o << " (";
    o.dec(us) << " us)";
}

void frameByteText(TextOut& o, uint8_t tx, uint8_t rx)
{
    o << ' ';
    o.hex2(tx) << '/';
    o.hex2(rx);
}

// "bcm2835_delay(200)": the memory trace's name of a wait.
std::string waitCall(bool millis, uint64_t amount)
{
    return std::string(millis ? "bcm2835_delay(" : "bcm2835_delayMicroseconds(") + std::to_string(amount) +
           ")";
}

// Copies at most size - 1 characters and always ends the text with a NUL, so a 70-character name
// in a 64-byte field keeps its first 63. `size` must be at least 1, or size - 1 would wrap around.
// A null `from` gives an empty text.
void copyText(char* to, size_t size, const char* from)
{
    size_t n = from ? std::strlen(from) : 0;
    if (n >= size)
        n = size - 1;
    std::memcpy(to, from ? from : "", n);
    to[n] = '\0';
}

} // namespace

std::string formatTime(uint64_t ns)
{
    StringOut s;
    s.time(ns);
    return s.text;
}

// Starts a new recording. A pending run of DRDY reads and lines still held behind a frame are
// discarded, not written, so flush() has to come first if they matter. An empty path means no
// file.
void Trace::reset(bool keepInMemory, const std::string& path)
{
    file_.close();
    events_.clear();
    keep_ = keepInMemory;
    inFrame_ = false;
    frameOpen_ = false;
    truncated_ = false;
    path_ = path;
    toFile_ = !path_.empty();
    file_.setPath(toFile_ ? path_.c_str() : nullptr);
    fileFrame_ = false;
    behind_.clear();
    runPending_ = false;
}

// ---- The file -----------------------------------------------------------------

void Trace::fileCloseRun()
{
    if (!runPending_)
        return;
    runPending_ = false;
    // During a frame the run's line has to wait in the buffer like other events, or it would land
    // in the middle of the frame's unfinished line.
    TextOut& o = fileFrame_ ? (TextOut&)behind_ : (TextOut&)file_;
    runText(o, runAt_, runCount_, runLevel_);
    o << '\n';
}

// Closes the pending run first, since that run started before the event about to be written and
// lines stand in order of their start. The caller adds the text and the line end.
TextOut& Trace::fileLine()
{
    fileCloseRun();
    if (fileFrame_)
        return behind_;
    return file_;
}

// Ends the frame's line before copying out the held ones. A run of DRDY reads still pending stays
// pending: it is newer than the held lines, so it may go on past the frame and still come out in
// order.
void Trace::fileEndFrame()
{
    file_ << '\n';
    file_.put(behind_.data(), behind_.size());
    if (behind_.dropped()) {
        file_ << "(";
        file_.dec(behind_.dropped()) << " bytes of the events during the frame above are missing)\n";
    }
    behind_.clear();
    fileFrame_ = false;
}

// ---- In memory ----------------------------------------------------------------

Frame* Trace::openFrame()
{
    // The frame is found by index because growing the vector moves its elements. For the same
    // reason the pointer returned holds only until the next push().
    return inFrame_ && frameOpen_ && frameAt_ < events_.size() ? &events_[frameAt_].frame : nullptr;
}

// Appends an event and returns it for the caller to fill in; the reference is valid until the next
// push(). At the cap the newest event gives way to the new one, so the earlier ones stay as they
// were and the last slot keeps changing.
Event& Trace::push(Event::Kind kind, uint64_t t)
{
    if (events_.size() >= k::kTraceCap) {
        truncated_ = true;
        // If the event being dropped is the open frame, its index is about to name a different
        // event, and later bytes would be added to that one.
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

// ---- Events -------------------------------------------------------------------

void Trace::call(const char* text, uint64_t t)
{
    if (toFile_) {
        TextOut& o = fileLine();
        callText(o, t, "CALL ", text);
        o << '\n';
    }
    if (keep_)
        push(Event::Kind::Call, t).call = text;
}

void Trace::pinWrite(uint8_t pin, uint8_t level, uint64_t t)
{
    if (toFile_) {
        TextOut& o = fileLine();
        pinText(o, t, pin, level);
        o << '\n';
    }
    if (keep_) {
        Event& e = push(Event::Kind::PinWrite, t);
        e.pin = pin;
        e.level = level;
        e.call = "bcm2835_gpio_write(" + std::to_string(pin) + "," + std::to_string(level) + ")";
    }
}

void Trace::wait(bool millis, uint64_t amount, uint64_t t)
{
    if (toFile_) {
        // A wait inside a frame becomes part of the frame's line, always in microseconds: 2 ms
        // shows as "(2000 us)". It does not end a pending run of DRDY reads.
        if (fileFrame_) {
            frameWaitText(file_, millis ? amount * 1000 : amount);
        } else {
            TextOut& o = fileLine();
            waitText(o, t, millis, amount);
            o << '\n';
        }
    }
    if (!keep_)
        return;
    if (Frame* open = openFrame()) {
        // The number of bytes clocked so far records the wait's place: 0 is before the first byte,
        // 1 between the first and the second.
        open->waitsUs.emplace_back(open->tx.size(), millis ? amount * 1000 : amount);
        return;
    }
    Event& e = push(Event::Kind::Wait, t);
    e.millis = millis;
    e.amount = amount;
    e.call = waitCall(millis, amount);
}

void Trace::frameBegin(uint64_t t)
{
    inFrame_ = true;
    frameOpen_ = false;
    if (toFile_) {
        // The run must be closed while `fileFrame_` still describes the previous state: normally
        // it goes straight to the file ahead of the new frame. If the last frame never ended, it
        // joins that frame's held lines, which are then written out.
        fileCloseRun();
        if (fileFrame_)
            fileEndFrame();
        frameStartText(file_, t);
        fileFrame_ = true;
    }
    if (keep_) {
        // push() may drop an event or close the open frame, so the index and the flag are set only
        // after it.
        push(Event::Kind::Frame, t);
        frameOpen_ = true;
        frameAt_ = events_.size() - 1;
    }
}

void Trace::frameByte(uint8_t tx, uint8_t rx)
{
    // The file and the memory follow the frame separately: after a flush() in mid-frame, further
    // bytes still reach the copy in memory but no longer the file.
    if (fileFrame_)
        frameByteText(file_, tx, rx);
    if (Frame* f = keep_ ? openFrame() : nullptr) {
        f->tx.push_back(tx);
        f->rx.push_back(rx);
    }
}

void Trace::frameEnd()
{
    inFrame_ = false;
    frameOpen_ = false;
    if (fileFrame_)
        fileEndFrame();
}

void Trace::registerAccess(const char* text, uint64_t t)
{
    if (toFile_) {
        TextOut& o = fileLine();
        callText(o, t, "REG  ", text);
        o << '\n';
    }
    if (keep_)
        push(Event::Kind::Register, t).call = text;
}

void Trace::drdyRead(uint8_t level, uint64_t t)
{
    if (toFile_) {
        // A run of reads goes on while they find the line high.
        if (runPending_ && runLevel_ == 1) {
            ++runCount_;
            runLevel_ = level;
        } else {
            fileCloseRun();
            runPending_ = true;
            runAt_ = t;
            runCount_ = 1;
            runLevel_ = level;
        }
    }
    if (!keep_)
        return;
    // In memory a run goes on only while it is the newest event; any event pushed after it makes
    // the next read start a new one.
    if (!events_.empty()) {
        Event& last = events_.back();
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
    inFrame_ = false;
    frameOpen_ = false;
}

void Trace::flush()
{
    if (!toFile_)
        return;
    // The run is closed first, so that during a frame it joins the held lines before
    // fileEndFrame() writes them out.
    fileCloseRun();
    if (fileFrame_)
        fileEndFrame();
    file_.close();
}

std::string Trace::eventText(const Event& e)
{
    StringOut s;
    switch (e.kind) {
    case Event::Kind::Call:
        callText(s, e.atNs, "CALL ", e.call.c_str());
        break;
    case Event::Kind::Register:
        callText(s, e.atNs, "REG  ", e.call.c_str());
        break;
    case Event::Kind::PinWrite:
        pinText(s, e.atNs, e.pin, e.level);
        break;
    case Event::Kind::Wait:
        waitText(s, e.atNs, e.millis, e.amount);
        break;
    case Event::Kind::DrdyReads:
        runText(s, e.atNs, e.count, e.level);
        break;
    case Event::Kind::Frame: {
        frameStartText(s, e.atNs);
        size_t w = 0;
        // Goes one step past the last byte so that waits after it are shown too. Waits were stored
        // in order, so `w` only moves forward: two bytes and a wait stored at 1 give byte, wait,
        // byte.
        for (size_t i = 0; i <= e.frame.tx.size(); ++i) {
            for (; w < e.frame.waitsUs.size() && e.frame.waitsUs[w].first == i; ++w)
                frameWaitText(s, e.frame.waitsUs[w].second);
            if (i < e.frame.tx.size())
                frameByteText(s, e.frame.tx[i], e.frame.rx[i]);
        }
        break;
    }
    }
    return s.text;
}

// ---- Checks ------------------------------------------------------------------

void Checks::reset(bool keepList)
{
    // Zero counts are enough to empty the tables, as entries beyond them are not read and a new
    // entry has its fields filled in.
    kindCount_ = total_ = noteKindCount_ = 0;
    keepList_ = keepList;
    list_.clear();
    noteList_.clear();
}

void Checks::breach(const char* kind, const char* detail, uint64_t t)
{
    SignalHold hold(board().writesFiles);
    ++total_;
    size_t i = 0;
    // Compares only as many characters as the table can hold, so a kind that was cut short when
    // stored is still found again. Kinds that agree in their first 63 characters share one tally.
    while (i < kindCount_ && std::strncmp(kinds_[i].kind, kind, sizeof kinds_[i].kind - 1) != 0)
        ++i;
    if (i < kindCount_) {
        ++kinds_[i].count;
    } else if (kindCount_ < kKinds) {
        // Time and detail are those of the first breach of a kind. Once the table is full, a new
        // kind gets no tally, but it still counts in `total_`.
        Tally& n = kinds_[kindCount_++];
        copyText(n.kind, sizeof n.kind, kind);
        n.count = 1;
        n.firstAt = t;
        copyText(n.firstDetail, sizeof n.firstDetail, detail);
    }
    if (keepList_ && list_.size() < 100000)
        list_.push_back(Breach{kind, detail, t});
}

void Checks::note(const char* kind, const char* text, uint64_t)
{
    SignalHold hold(board().writesFiles);
    size_t i = 0;
    while (i < noteKindCount_ && std::strncmp(noteKinds_[i].kind, kind, sizeof noteKinds_[i].kind - 1) != 0)
        ++i;
    if (i < noteKindCount_) {
        ++noteKinds_[i].count;
        return;
    }
    // With the table full, a note of a new kind is dropped altogether; known kinds go on being
    // counted above.
    if (noteKindCount_ == kNoteKinds)
        return;
    NoteTally& n = noteKinds_[noteKindCount_++];
    copyText(n.kind, sizeof n.kind, kind);
    n.count = 1;
    copyText(n.text, sizeof n.text, text);
    // Only the first note of each kind is listed, with its text as cut to fit the table.
    if (keepList_)
        noteList_.push_back(n.text);
}

size_t Checks::count(const std::string& kind) const
{
    for (size_t i = 0; i < kindCount_; ++i)
        if (std::strncmp(kinds_[i].kind, kind.c_str(), sizeof kinds_[i].kind - 1) == 0)
            return kinds_[i].count;
    return 0;
}

void Checks::report(TextOut& o, const RunFigures& f) const
{
    o << "ads1256-sim report\nframes: ";
    o.dec(f.frames) << "\nresults read: ";
    o.dec(f.results) << "\nspi clock: ";
    o.fixed(f.spiClockMhz, 3) << " MHz\nreads colliding with a data update: ";
    o.dec(f.collisions) << " of ";
    o.dec(f.reads) << "\nreads made while DRDY was high: ";
    o.dec(f.highReads) << " of ";
    o.dec(f.reads) << "\nresults read more than once: ";
    o.dec(f.repeatReads) << "\nconversions made: ";
    o.dec(f.made) << "\nconversions read: ";
    o.dec(f.converted) << "\nconversions overwritten unread: ";
    o.dec(f.overwritten) << "\nresults corrupted: ";
    o.dec(f.badClock + f.badT6 + f.badCollision) << " (clock ";
    o.dec(f.badClock) << ", t6 ";
    o.dec(f.badT6) << ", collision ";
    o.dec(f.badCollision) << ")\nbreaches: ";
    // This total includes breaches of kinds that found no room in the table, so it can exceed the
    // sum of the lines below.
    o.dec(total_) << '\n';
    for (size_t i = 0; i < kindCount_; ++i) {
        const Tally& t = kinds_[i];
        o << "  " << t.kind << ": ";
        o.dec(t.count) << ", first at ";
        o.time(t.firstAt) << " s";
        if (t.firstDetail[0])
            o << ": " << t.firstDetail;
        o << '\n';
    }
    o << "notes: ";
    // Counts the different kinds of note, not how often they came up; that number stands on each
    // line.
    o.dec(noteKindCount_) << '\n';
    for (size_t i = 0; i < noteKindCount_; ++i) {
        o << "  " << noteKinds_[i].text << " (";
        o.dec(noteKinds_[i].count) << " times)\n";
    }
}

} // namespace sim
