/*
 * Preloaded into the test programs of a cross build while they run under
 * qemu-user (7.2, as shipped with Debian 12): there a child made by glibc's
 * fork() dies in glibc's own after-fork bookkeeping (SIGSEGV on armhf, a busy
 * loop on arm64) before it reaches its first line, whereas the bare clone
 * system call works. The tests' children only set up descriptors, limits and
 * signals and then exec a program, so the bookkeeping is not needed: fork()
 * here is the bare system call.
 */
#define _GNU_SOURCE
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

/* Loaded through LD_PRELOAD: take it out of the environment again, so that
 * host programs started through system() (a native /bin/sh) do not try to
 * preload an ARM library. */
__attribute__((constructor)) static void emulated_fork_init(void)
{
    unsetenv("LD_PRELOAD");
}

pid_t fork(void)
{
    return (pid_t)syscall(SYS_clone, (long)SIGCHLD, 0L, 0L, 0L, 0L);
}
