// SPDX-License-Identifier: GPL-3.0-or-later
// The GPIO character device as the kernel board uses it: a chip opened by
// path, its lines found by name, single lines requested as an input or as an
// output and read or driven. libgpiod changed its API with 2.0 (Debian 13
// ships 2.2, Debian 12 ships 1.6); this layer is the one place that knows
// both: kernel_lines_gpiod1.cpp and kernel_lines_gpiod2.cpp, of which the
// build compiles the one that fits the installed libgpiod.
#ifndef KERNEL_LINES_H
#define KERNEL_LINES_H

#include <stddef.h>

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
// no bias asked for; NULL with errno set when the kernel refuses.
struct DEV_KernelLine* DEV_LinesRequest(struct gpiod_chip* chip, unsigned offset, int output, int value,
                                        const char* consumer);
void DEV_LinesRelease(struct DEV_KernelLine* line);
void DEV_LinesSet(struct DEV_KernelLine* line, int value);
int DEV_LinesGet(struct DEV_KernelLine* line); // 0 or 1; -1 when it cannot be read

#endif
