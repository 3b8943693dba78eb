// SPDX-License-Identifier: GPL-3.0-or-later
// Runs a built program as a child process, the way an operator would:
// stdin fed from a pipe, stdout and stderr captured, Ctrl-C (SIGINT) sent
// when the output seen so far says the program has reached a given point.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct RunOptions {
    std::vector<std::string> args; // command-line arguments after the program's name
    std::vector<std::string> env;  // extra "NAME=VALUE" on top of a minimal environment
    std::string input;             // written to the program's stdin
    bool closeInput = true;        // false: stdin stays open (the program waits at a prompt)
    std::string workdir;           // working directory; created if missing
    std::function<bool(const std::string& out)> interruptWhen; // SIGINT once this holds
    int interruptDelayMs = 0;                                  // ... and this long after it first holds
    int interruptSignal = 2;                                   // the signal sent then (2 = SIGINT)
    // ... and only once the program sleeps, i.e. waits for its input: a
    // prompt is printed before the read that allocates stdin's buffer, and
    // a signal inside that allocation would meet the simulated board's
    // trace writer (which allocates) in the handler with the heap locked.
    bool interruptWhenWaiting = false;
    // > 0: the display goes away once this many bytes of stdout have been
    // read (the read end is closed, as when `| head` ends).
    size_t closeOutputAfter = 0;
    std::function<void(pid_t)> onStart; // runs in the parent right after the spawn
    int timeoutSec = 300;
    std::vector<std::pair<int, rlim_t>> rlimits; // setrlimit(resource, value) in the child
    // No file the program writes grows past this (RLIMIT_FSIZE, unless
    // rlimits sets one): a run that should have been refused, and goes on
    // recording instead, fails at this size rather than filling the disk.
    rlim_t maxFileBytes = rlim_t(256) << 20;
    // ... and no run's standard output and error together: past this the
    // program is killed (RunResult::outputCapped), as after its timeout.
    size_t maxOutputBytes = size_t(512) << 20;
    bool ignoreSigxfsz = false;
    // Signals the program starts with ignored (as nohup leaves SIGHUP).
    std::vector<int> ignoredSignals;
    // Signals the program starts with blocked and already pending (sent in
    // the child before exec: a blocked signal stays pending across exec):
    // each is taken the instant the program unblocks it.
    std::vector<int> pendingSignals;
    // stdout on a pseudo-terminal in raw mode instead of a pipe: stdio then
    // line-buffers it, as for an operator, so every line is seen as soon as
    // it is printed (and nothing is translated).
    bool ttyOutput = false;
};

struct RunResult {
    std::string out, err;
    int status = -1;           // exit status, -1 when killed by a signal
    int signal = 0;            // the signal that ended it, if any
    bool timedOut = false;     // killed after timeoutSec
    bool outputCapped = false; // killed after maxOutputBytes of output
    bool interrupted = false;  // SIGINT was sent
};

RunResult run(const std::string& program, const RunOptions& opts);

// Options of a run on the simulated board in virtual time (whatever the
// converter waits for takes no real time), with further NAME=VALUE settings.
RunOptions simulated(std::vector<std::string> extra = {});

// Why a threaded program cannot be run here, or "" when it can: Debian 12's
// qemu-user (7.2) hangs or crashes a dynamically linked guest that starts a
// thread, at random (the cross builds link their own test programs
// statically for that reason). `program` is the file the emulator would
// run; statically linked programs, native runs and later qemu releases are
// fine.
std::string threadsCannotRun(const std::string& program);

// Full path of a program at the top of the build directory.
std::string program(const char* name);

// A fresh, empty directory for one test, in $TMPDIR (or /tmp). Removed when
// the test passes; kept when it fails, and named ("Kept for the failure:
// <dir>") right after the failure's message.
std::string tempDir(const char* tag);

// Reads a whole file ("" when missing).
std::string readFile(const std::string& path);

// Splits on '\n', dropping the empty piece after a final newline.
std::vector<std::string> lines(const std::string& text);

// Number of non-overlapping occurrences of needle in text.
size_t count(const std::string& text, const std::string& needle);

// Whether text ends with tail.
bool endsWith(const std::string& text, const std::string& tail);

// The last n bytes of text (all of it when shorter), for a failure message
// about an output that runs to megabytes.
std::string lastBytes(const std::string& text, size_t n = 300);

// Writes text to path, replacing what it held.
void writeFile(const std::string& path, const std::string& text);

// What every program prints as it ends on a stop signal or a failed start
// or append: "END" and 18 spaces on a line of their own.
inline const std::string kEndBanner = "\r\nEND                  \r\n";

// What a program prints first on a board that comes up: its own line and
// the board's. Then, once the converter has identified itself, its line.
inline const std::string kBoardStarted = "demo\r\nbcm2835 init success !!! \r\n";
inline const std::string kConverterStarted = kBoardStarted + "ID Read success \r\n";

// What the scanner prints after each sweep of its eight lines: the cursor
// back up eight lines, so that the next sweep overwrites them.
inline const std::string kUp8 = "\33[8A";

// The seed of a randomised test: ADS1256_TEST_SEED when it is set (a
// decimal number), otherwise a fresh one. Either way it is printed, as
// "ADS1256_TEST_SEED=<seed>", so that a failing run can be replayed with
// that setting.
unsigned testSeed();

} // namespace testsupport
