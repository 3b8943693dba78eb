// SPDX-License-Identifier: GPL-3.0-or-later
// The program's view of its signal dispositions. The board handles SIGTERM,
// SIGINT and SIGHUP itself where the program found the default (so that
// the trace and the report are written when one ends the run); a program
// that asks must still find the default there, or it behaves otherwise
// than on a Pi: Python, for one, installs its KeyboardInterrupt handler
// only over a default SIGINT.
#include "preload.h"

#include <dlfcn.h>
#include <signal.h>

#include "board.h"

extern "C" {
int simSigaction(int sig, const struct sigaction* act, struct sigaction* old) __asm__("sigaction");
sighandler_t simSignal(int sig, sighandler_t handler) __asm__("signal");
}

namespace {

using sim::preload::next;

bool boardsOwn(const struct sigaction& sa)
{
    return !(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == sim::endSignalHandler();
}

} // namespace

int simSigaction(int sig, const struct sigaction* act, struct sigaction* old)
{
    using Fn = int (*)(int, const struct sigaction*, struct sigaction*);
    static Fn real = next<Fn>("sigaction");
    int r = real(sig, act, old);
    if (r == 0 && old && boardsOwn(*old)) {
        old->sa_handler = SIG_DFL;
        old->sa_flags = 0;
        sigemptyset(&old->sa_mask);
    }
    return r;
}

sighandler_t simSignal(int sig, sighandler_t handler)
{
    using Fn = sighandler_t (*)(int, sighandler_t);
    static Fn real = next<Fn>("signal");
    sighandler_t previous = real(sig, handler);
    return previous == sim::endSignalHandler() ? SIG_DFL : previous;
}
