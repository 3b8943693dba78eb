// SPDX-License-Identifier: GPL-3.0-or-later
// pi_emulator PROGRAM [ARGS...]: runs a real-board program (the bcm2835
// library linked in) on the emulated Raspberry Pi.
//
// A real-board program started as root on a machine that has /dev/mem but is
// not a Pi would map real physical memory. So the launcher:
//   1. takes CAP_SYS_RAWIO out of the capability bounding set before it
//      starts the program: neither the program nor anything it starts can
//      open /dev/mem, whatever else goes wrong (as root, the launcher refuses
//      to go on when it cannot);
//   2. starts the program with the emulation preloaded (through qemu-user
//      for a cross build), and waits for the emulation's handshake, which it
//      sends from before the program's main once its fault handler has
//      passed a self-test;
//   3. ends with the program's status, or with status 125 and a message
//      when the handshake never came.
// Ctrl-C from a terminal reaches the program directly (same process group);
// a SIGINT, SIGTERM or SIGHUP sent to the launcher alone is passed on.
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "preload.h"

#ifndef ADS1256_EMULATOR_PRELOAD
#error "ADS1256_EMULATOR_PRELOAD: path of the emulation's preload library"
#endif

namespace {

constexpr int kRefused = 125;
pid_t g_child = -1;

void passOn(int sig, siginfo_t* si, void*)
{
    // A terminal's Ctrl-C comes from the kernel to the whole process group,
    // the program included; only a signal sent to the launcher alone needs
    // passing on.
    if (g_child > 0 && si->si_code <= 0)
        kill(g_child, sig);
}

[[noreturn]] void refuse(const std::string& why)
{
    fprintf(stderr, "pi_emulator: %s\n", why.c_str());
    exit(kRefused);
}

bool readyMessage(int fd)
{
    std::string got;
    char buf[64];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    return got == sim::preload::kReadyMessage;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: pi_emulator PROGRAM [ARGS...]\n"
                        "runs a real-board program on the emulated Raspberry Pi; the ADS1256_SIM_*\n"
                        "settings of the simulated board apply, with ADS1256_SIM_PI (1 to 4),\n"
                        "ADS1256_SIM_UID (the user the bcm2835 library sees) and\n"
                        "ADS1256_SIM_TRACE_REGISTERS (1: every register access in the trace) besides\n");
        return 2;
    }
    const std::string preload = ADS1256_EMULATOR_PRELOAD;
    if (access(preload.c_str(), R_OK) != 0)
        refuse("the emulation library " + preload + " is missing: refusing to start a real-board program");

    // 1. No way to /dev/mem for anything started from here.
    if (prctl(PR_CAPBSET_DROP, CAP_SYS_RAWIO, 0, 0, 0) != 0 && geteuid() == 0)
        refuse(std::string("cannot give up CAP_SYS_RAWIO (") + strerror(errno) +
               "): refusing to start a real-board program as root");

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        refuse(std::string("pipe: ") + strerror(errno));
    std::string readyFd = std::to_string(pipeFds[1]);

    std::vector<std::string> args;
#ifdef ADS1256_EMULATOR_QEMU
    // The emulation goes to the guest alone: qemu's own loader must not try
    // to preload a library of another architecture.
    args = {ADS1256_EMULATOR_QEMU, "-L", ADS1256_EMULATOR_SYSROOT, "-E", "LD_PRELOAD=" + preload};
#else
    std::string preloads = preload;
#ifdef ADS1256_EMULATOR_ASAN_RUNTIME
    // An emulation built with AddressSanitizer needs its runtime loaded first.
    preloads = std::string(ADS1256_EMULATOR_ASAN_RUNTIME) + ":" + preloads;
#endif
    setenv("LD_PRELOAD", preloads.c_str(), 1);
#endif
    setenv(sim::preload::kReadyFdVariable, readyFd.c_str(), 1);
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    std::vector<char*> cargs;
    for (std::string& a : args)
        cargs.push_back(&a[0]);
    cargs.push_back(nullptr);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = passOn;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);

    g_child = fork();
    if (g_child < 0)
        refuse(std::string("fork: ") + strerror(errno));
    if (g_child == 0) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            signal(sig, SIG_DFL);
        // The handshake descriptor is the one thing that crosses exec.
        fcntl(pipeFds[1], F_SETFD, 0);
        close(pipeFds[0]);
        execvp(cargs[0], cargs.data());
        fprintf(stderr, "pi_emulator: %s: %s\n", cargs[0], strerror(errno));
        _exit(127);
    }
    close(pipeFds[1]);
    bool ready = readyMessage(pipeFds[0]);
    close(pipeFds[0]);

    int status = 0;
    while (waitpid(g_child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ready) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
            return 127;
        // A malformed setting ends the program before the handshake, with
        // its own message and status 2.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
            return 2;
        refuse(std::string("the emulated Pi did not take hold in ") + argv[1] + ": its run does not count");
    }
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}
