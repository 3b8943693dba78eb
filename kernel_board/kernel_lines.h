// SPDX-License-Identifier: GPL-3.0-or-later
// The GPIO character device as the kernel board uses it: a chip opened by
// path, its lines found by name, single lines requested as an input or as an
// output and read or driven, and an input's falling edges as the kernel
// time-stamped them. libgpiod changed its API with 2.0 (Debian 13
// ships 2.2, Debian 12 ships 1.6); this layer is the one place that knows
// both: kernel_lines_gpiod1.cpp and kernel_lines_gpiod2.cpp, of which the
// build compiles the one that fits the installed libgpiod.
#ifndef KERNEL_LINES_H
#define KERNEL_LINES_H

#include <stddef.h>
#include <stdint.h>

struct gpiod_chip;
struct DEV_KernelLine; // one requested line

// The chip at `path`, or NULL with errno set (ENOENT: no such chip).
struct gpiod_chip* DEV_LinesOpenChip(const char* path);
void DEV_LinesCloseChip(struct gpiod_chip* chip);
// The offset of the line named `name` on the chip, or -1.
int DEV_LinesFind(struct gpiod_chip* chip, const char* name);
// 1 when a program or a kernel driver holds the line (its consumer's name
// copied to `consumer`, "" when it gives none), 0 when it is free, -1 when
// the line cannot be read.
int DEV_LinesUsed(struct gpiod_chip* chip, unsigned offset, char* consumer, size_t size);
// The line requested as an output starting at `value` or as an input, with
// no bias asked for; an input with `falls` also has the kernel queue its
// falling edges, time-stamped on CLOCK_MONOTONIC (DEV_LinesReadFalls). NULL
// with errno set when the kernel refuses.
struct DEV_KernelLine* DEV_LinesRequest(struct gpiod_chip* chip, unsigned offset, int output, int value,
                                        int falls, const char* consumer);
void DEV_LinesRelease(struct DEV_KernelLine* line);
void DEV_LinesSet(struct DEV_KernelLine* line, int value);
int DEV_LinesGet(struct DEV_KernelLine* line); // 0 or 1; -1 when it cannot be read

// What the kernel queued of an input's falling edges.
struct DEV_LineFalls {
    unsigned count;   // edges read
    int64_t newestNs; // the newest one's time stamp, CLOCK_MONOTONIC
    // The newest one's number among all the line's edges since the request
    // (the kernel's line_seqno, libgpiod 2); 0 where the interface numbers
    // none (libgpiod 1 reads the first version's events).
    uint64_t seqno;
    // The queue was full: the kernel may have dropped edges, and where it
    // drops the new ones (the first version), the newest read is not the
    // line's last.
    int full;
};
// The descriptor that poll() finds readable while edges are queued.
int DEV_LinesEventFd(struct DEV_KernelLine* line);
// Every edge queued now, without waiting: their count (0: none queued), or
// -1 with errno set.
int DEV_LinesReadFalls(struct DEV_KernelLine* line, struct DEV_LineFalls* falls);

#endif
