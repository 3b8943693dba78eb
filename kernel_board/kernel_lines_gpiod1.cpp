// SPDX-License-Identifier: GPL-3.0-or-later
// The kernel board's GPIO lines on libgpiod 1.x (Debian 12): a line object
// per line of the chip, requested and driven through the object itself.
// Edges come as the kernel's first version of line events: time-stamped,
// not numbered.
#include <errno.h>
#include <fcntl.h>
#include <gpiod.h>
#include <stdio.h>
#include <string.h>

#include "kernel_lines.h"

// The first version's queue of a line's events: 16, and a full one drops
// the new ones.
#define DEV_LINES_QUEUE 16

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
                                        int falls, const char* consumer)
{
    struct gpiod_line* line = gpiod_chip_get_line(chip, offset);
    if (!line)
        return nullptr;
    int rc;
    if (output)
        rc = gpiod_line_request_output(line, consumer, value);
    else if (falls)
        rc = gpiod_line_request_falling_edge_events(line, consumer);
    else
        rc = gpiod_line_request_input(line, consumer);
    if (rc < 0)
        return nullptr;
    // The events are read only while some are queued: a read finding none
    // says so instead of waiting.
    if (falls && !output) {
        const int fd = gpiod_line_event_get_fd(line);
        if (fd < 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0) {
            const int error = errno;
            gpiod_line_release(line);
            errno = error;
            return nullptr;
        }
    }
    return reinterpret_cast<struct DEV_KernelLine*>(line);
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

int DEV_LinesEventFd(struct DEV_KernelLine* line)
{
    return gpiod_line_event_get_fd(DEV_LinesOf(line));
}

int DEV_LinesReadFalls(struct DEV_KernelLine* line, struct DEV_LineFalls* falls)
{
    memset(falls, 0, sizeof *falls);
    const int fd = gpiod_line_event_get_fd(DEV_LinesOf(line));
    struct gpiod_line_event events[DEV_LINES_QUEUE];
    for (;;) {
        const int n = gpiod_line_event_read_fd_multiple(fd, events, DEV_LINES_QUEUE);
        if (n < 0) {
            if (errno == EAGAIN)
                break;
            return -1;
        }
        if (n == 0)
            break;
        const struct timespec* at = &events[n - 1].ts;
        falls->newestNs = (int64_t)at->tv_sec * 1000000000 + at->tv_nsec;
        falls->count += (unsigned)n;
        // Fewer than a queue's worth: none is left.
        if (n < DEV_LINES_QUEUE)
            break;
    }
    falls->full = falls->count >= DEV_LINES_QUEUE;
    return (int)falls->count;
}
