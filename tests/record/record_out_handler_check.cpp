// SPDX-License-Identifier: GPL-3.0-or-later
// Linked into the test build ad_record_handlercheck: every signal handler
// the program installs (its sigaction calls wrapped at link time) runs
// inside a wrapper that counts it, and the C allocator's entry points are
// taken over (handing on to glibc's __libc_* ones) to count every call made
// while a handler runs. When the process ends:
//   "handler-check: handlers <n> allocations <m>\n"
// on standard error, and each allocation in a handler is named on the spot.
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
int __real_sigaction(int, const struct sigaction*, struct sigaction*);
}

namespace {

std::atomic<unsigned long> handlersRun{0}, allocations{0};
thread_local int inHandler;
void (*installed[NSIG])(int);

void putText(const char* s)
{
    for (size_t n = strlen(s); n > 0;) {
        const ssize_t w = write(2, s, n);
        if (w <= 0)
            return;
        s += w;
        n -= (size_t)w;
    }
}

void count(const char* what)
{
    if (inHandler == 0)
        return;
    ++allocations;
    putText("handler-check: ");
    putText(what);
    putText(" in a signal handler\n");
}

extern "C" void wrapped(int sig)
{
    ++inHandler;
    ++handlersRun;
    installed[sig](sig);
    --inHandler;
}

char* putNumber(char* p, unsigned long v)
{
    char tmp[24];
    int n = 0;
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n > 0)
        *p++ = tmp[--n];
    return p;
}

struct Report {
    ~Report()
    {
        char line[96] = "handler-check: handlers ";
        char* p = putNumber(line + strlen(line), handlersRun.load());
        memcpy(p, " allocations ", 13);
        p = putNumber(p + 13, allocations.load());
        *p++ = '\n';
        *p = '\0';
        putText(line);
    }
} report;

} // namespace

extern "C" int __wrap_sigaction(int sig, const struct sigaction* act, struct sigaction* old)
{
    if (!act || (act->sa_flags & SA_SIGINFO) || act->sa_handler == SIG_IGN || act->sa_handler == SIG_DFL ||
        sig <= 0 || sig >= NSIG)
        return __real_sigaction(sig, act, old);
    struct sigaction mine = *act;
    installed[sig] = act->sa_handler;
    mine.sa_handler = wrapped;
    return __real_sigaction(sig, &mine, old);
}

extern "C" void* malloc(size_t n)
{
    count("malloc");
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size)
{
    count("calloc");
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n)
{
    count("realloc");
    return __libc_realloc(p, n);
}
extern "C" void free(void* p)
{
    count("free");
    __libc_free(p);
}
extern "C" void* memalign(size_t align, size_t n)
{
    count("memalign");
    return __libc_memalign(align, n);
}
extern "C" void* aligned_alloc(size_t align, size_t n)
{
    count("aligned_alloc");
    return __libc_memalign(align, n);
}
extern "C" int posix_memalign(void** out, size_t align, size_t n)
{
    count("posix_memalign");
    void* p = __libc_memalign(align, n);
    if (!p)
        return 12; // ENOMEM
    *out = p;
    return 0;
}
