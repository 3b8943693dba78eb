// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated board's time line.
//
// Virtual mode: nothing waits; every delay, byte and pin access moves a
// simulated clock on, and the clocks and waits of the program follow it
// (sim_wait.h). Real mode: waits take real time and the board follows
// CLOCK_MONOTONIC; the program's clocks are the C library's own.
#ifndef SIM_CLOCK_H
#define SIM_CLOCK_H

#include <time.h>

#include <cstdint>

namespace sim {
namespace clk {

// Starts the time line at 0. `virtualTime` selects the mode; the virtual
// wall clock reads `wallStartNs` (ns since the Unix epoch) at 0.
void startTimeline(bool virtualTime, int64_t wallStartNs);
bool isVirtual();
uint64_t now();            // ns since startTimeline
void advance(uint64_t ns); // virtual: move on; real: sleep
void spin(uint64_t ns);    // virtual: move on; real: busy-wait (short bus times)
void jumpTo(uint64_t t);   // virtual only: move on to t if it lies ahead

// Virtual mode in a program run: the program's CLOCK_MONOTONIC (and its
// sleeps on it) follow the time line too, and a busy-wait on it takes a
// little time per read, so that it comes to an end. (Off for the
// tests that drive the board directly: their test framework times itself.)
void followMonotonic(bool on);
bool followsMonotonic();
uint64_t programMonotonicNs(); // what the program's CLOCK_MONOTONIC reads now
// A read of it by the program: past `freeReads` reads in a row that find
// the time line where the last read left it (a busy-wait), each moves it on
// by `busyReadNs` first.
uint64_t programMonotonicRead(uint64_t busyReadNs, unsigned freeReads);
int64_t programWallNs(); // what its CLOCK_REALTIME reads now
// What the program's CLOCK_MONOTONIC read, or will read, at board time t:
// exactly, in either mode (a line event's time stamp).
uint64_t programMonotonicAt(uint64_t t);

// The C library's clocks, whatever the mode.
uint64_t realMonotonicNs();
int64_t realWallNs();
// A real sleep through the kernel (clock_nanosleep's arguments): 0 or an
// errno value; after EINTR `*left` (may be null) holds what remained of a
// relative sleep. Never allocates.
int realSleep(clockid_t id, int flags, uint64_t ns, uint64_t* left);

} // namespace clk
} // namespace sim

#endif
