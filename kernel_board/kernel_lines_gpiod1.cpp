// SPDX-License-Identifier: GPL-3.0-or-later
// The kernel board's GPIO lines on libgpiod 1.x (Debian 12): a line object
// per line of the chip, requested and driven through the object itself.
#include <gpiod.h>
#include <stdio.h>

#include "kernel_lines.h"

static struct gpiod_line* DEV_LinesOf(struct DEV_KernelLine* line)
{
    return reinterpret_cast<struct gpiod_line*>(line);
}

struct gpiod_chip* DEV_LinesOpenChip(const char* path)
{
    return gpiod_chip_open(path);
}

void DEV_LinesCloseChip(struct gpiod_chip* chip)
{
    gpiod_chip_close(chip);
}

int DEV_LinesFind(struct gpiod_chip* chip, const char* name)
{
    struct gpiod_line* line = gpiod_chip_find_line(chip, name);
    return line ? (int)gpiod_line_offset(line) : -1;
}

int DEV_LinesUsed(struct gpiod_chip* chip, unsigned offset, char* consumer, size_t size)
{
    struct gpiod_line* line = gpiod_chip_get_line(chip, offset);
    if (!line)
        return -1;
    if (!gpiod_line_is_used(line))
        return 0;
    const char* name = gpiod_line_consumer(line);
    snprintf(consumer, size, "%s", name ? name : "");
    return 1;
}

struct DEV_KernelLine* DEV_LinesRequest(struct gpiod_chip* chip, unsigned offset, int output, int value,
                                        const char* consumer)
{
    struct gpiod_line* line = gpiod_chip_get_line(chip, offset);
    if (!line)
        return nullptr;
    int rc =
        output ? gpiod_line_request_output(line, consumer, value) : gpiod_line_request_input(line, consumer);
    return rc < 0 ? nullptr : reinterpret_cast<struct DEV_KernelLine*>(line);
}

void DEV_LinesRelease(struct DEV_KernelLine* line)
{
    gpiod_line_release(DEV_LinesOf(line));
}

void DEV_LinesSet(struct DEV_KernelLine* line, int value)
{
    gpiod_line_set_value(DEV_LinesOf(line), value);
}

int DEV_LinesGet(struct DEV_KernelLine* line)
{
    return gpiod_line_get_value(DEV_LinesOf(line));
}
