// SPDX-License-Identifier: GPL-3.0-or-later
// The kernel board's GPIO lines on libgpiod 2.x (Debian 13): a line is a
// request of one offset, built from settings, a line config and a request
// config, and read or driven through the request by its offset. Edges come
// as the kernel's second version of line events: time-stamped on the clock
// asked for, and numbered.
#include <errno.h>
#include <fcntl.h>
#include <gpiod.h>
#include <stdio.h>
#include <string.h>

#include "kernel_lines.h"

// The kernel's queue of a one-line request: 16 events unless asked
// otherwise; a full one drops the oldest.
#define DEV_LINES_QUEUE 16

// The one request whose falling edges are read, and the buffer they are
// read into: made with the request, so that reading allocates nothing.
static struct {
    struct gpiod_line_request* request;
    struct gpiod_edge_event_buffer* buffer;
} DEV_LINES_FALLS = {nullptr, nullptr};

static struct gpiod_line_request* DEV_LinesOf(struct DEV_KernelLine* line)
{
    return reinterpret_cast<struct gpiod_line_request*>(line);
}

// The one offset a request of this layer holds.
static unsigned int DEV_LinesOffset(struct gpiod_line_request* request)
{
    unsigned int offset = 0;
    gpiod_line_request_get_requested_offsets(request, &offset, 1);
    return offset;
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
    return gpiod_chip_get_line_offset_from_name(chip, name);
}

int DEV_LinesUsed(struct gpiod_chip* chip, unsigned offset, char* consumer, size_t size)
{
    struct gpiod_line_info* info = gpiod_chip_get_line_info(chip, offset);
    if (!info)
        return -1;
    int used = gpiod_line_info_is_used(info);
    if (used) {
        const char* name = gpiod_line_info_get_consumer(info);
        snprintf(consumer, size, "%s", name ? name : "");
    }
    gpiod_line_info_free(info);
    return used;
}

struct DEV_KernelLine* DEV_LinesRequest(struct gpiod_chip* chip, unsigned offset, int output, int value,
                                        int falls, const char* consumer)
{
    falls = falls && !output;
    if (falls && DEV_LINES_FALLS.request) {
        errno = EBUSY; // one line's edges at a time
        return nullptr;
    }
    struct gpiod_line_settings* settings = gpiod_line_settings_new();
    struct gpiod_line_config* lines = gpiod_line_config_new();
    struct gpiod_request_config* config = gpiod_request_config_new();
    struct gpiod_line_request* request = nullptr;
    if (settings && lines && config) {
        gpiod_line_settings_set_direction(settings,
                                          output ? GPIOD_LINE_DIRECTION_OUTPUT : GPIOD_LINE_DIRECTION_INPUT);
        if (output)
            gpiod_line_settings_set_output_value(settings,
                                                 value ? GPIOD_LINE_VALUE_ACTIVE : GPIOD_LINE_VALUE_INACTIVE);
        int set = 0;
        if (falls) {
            // CLOCK_MONOTONIC is the kernel's default; asked for all the
            // same, since the time stamps are compared with it.
            set = gpiod_line_settings_set_edge_detection(settings, GPIOD_LINE_EDGE_FALLING) |
                  gpiod_line_settings_set_event_clock(settings, GPIOD_LINE_CLOCK_MONOTONIC);
        }
        gpiod_request_config_set_consumer(config, consumer);
        if (set == 0 && gpiod_line_config_add_line_settings(lines, &offset, 1, settings) == 0)
            request = gpiod_chip_request_lines(chip, config, lines);
    }
    int error = errno;
    if (request && falls) {
        // Events are read only while some are queued: a read finding none
        // says so instead of waiting.
        const int fd = gpiod_line_request_get_fd(request);
        DEV_LINES_FALLS.buffer = gpiod_edge_event_buffer_new(DEV_LINES_QUEUE);
        if (!DEV_LINES_FALLS.buffer || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0) {
            error = DEV_LINES_FALLS.buffer ? errno : ENOMEM;
            gpiod_edge_event_buffer_free(DEV_LINES_FALLS.buffer);
            DEV_LINES_FALLS.buffer = nullptr;
            gpiod_line_request_release(request);
            request = nullptr;
        } else {
            DEV_LINES_FALLS.request = request;
        }
    }
    gpiod_request_config_free(config);
    gpiod_line_config_free(lines);
    gpiod_line_settings_free(settings);
    errno = error;
    return reinterpret_cast<struct DEV_KernelLine*>(request);
}

void DEV_LinesRelease(struct DEV_KernelLine* line)
{
    struct gpiod_line_request* request = DEV_LinesOf(line);
    if (request == DEV_LINES_FALLS.request) {
        gpiod_edge_event_buffer_free(DEV_LINES_FALLS.buffer);
        DEV_LINES_FALLS.buffer = nullptr;
        DEV_LINES_FALLS.request = nullptr;
    }
    gpiod_line_request_release(request);
}

void DEV_LinesSet(struct DEV_KernelLine* line, int value)
{
    struct gpiod_line_request* request = DEV_LinesOf(line);
    gpiod_line_request_set_value(request, DEV_LinesOffset(request),
                                 value ? GPIOD_LINE_VALUE_ACTIVE : GPIOD_LINE_VALUE_INACTIVE);
}

int DEV_LinesGet(struct DEV_KernelLine* line)
{
    struct gpiod_line_request* request = DEV_LinesOf(line);
    return gpiod_line_request_get_value(request, DEV_LinesOffset(request));
}

int DEV_LinesEventFd(struct DEV_KernelLine* line)
{
    return gpiod_line_request_get_fd(DEV_LinesOf(line));
}

int DEV_LinesReadFalls(struct DEV_KernelLine* line, struct DEV_LineFalls* falls)
{
    memset(falls, 0, sizeof *falls);
    struct gpiod_line_request* request = DEV_LinesOf(line);
    if (request != DEV_LINES_FALLS.request) {
        errno = EINVAL;
        return -1;
    }
    for (;;) {
        const int n = gpiod_line_request_read_edge_events(request, DEV_LINES_FALLS.buffer, DEV_LINES_QUEUE);
        if (n < 0) {
            if (errno == EAGAIN)
                break;
            return -1;
        }
        if (n == 0)
            break;
        struct gpiod_edge_event* newest =
            gpiod_edge_event_buffer_get_event(DEV_LINES_FALLS.buffer, (unsigned long)n - 1);
        falls->newestNs = (int64_t)gpiod_edge_event_get_timestamp_ns(newest);
        falls->seqno = gpiod_edge_event_get_line_seqno(newest);
        falls->count += (unsigned)n;
        if (n < DEV_LINES_QUEUE)
            break;
    }
    // A full queue has dropped its oldest: the newest is the line's last,
    // and the numbers tell how many came.
    falls->full = falls->count >= DEV_LINES_QUEUE;
    return (int)falls->count;
}
