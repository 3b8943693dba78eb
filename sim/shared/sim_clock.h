// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated board's time line, and the process clocks that follow it.
//
// Virtual mode: nothing waits; every delay, byte and pin access moves a
// simulated clock on, and gettimeofday, time, clock_gettime and clock (which
// this library defines in place of the C library's) report that clock.
// Real mode: waits take real time and the board follows CLOCK_MONOTONIC; the
// process clocks are the C library's own.
#ifndef SIM_CLOCK_H
#define SIM_CLOCK_H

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

// Virtual mode under the preload: the program's CLOCK_MONOTONIC (and its
// sleeps) follow the time line too, and every read of it takes a little
// time, so that a busy-wait on it comes to an end.
void followMonotonic(bool on);
bool followsMonotonic();
uint64_t programMonotonicNs(); // what the program's CLOCK_MONOTONIC reads now
int64_t programWallNs();       // what its CLOCK_REALTIME reads now

// The C library's clocks, whatever the mode.
uint64_t realMonotonicNs();
int64_t realWallNs();

} // namespace clk
} // namespace sim

#endif
