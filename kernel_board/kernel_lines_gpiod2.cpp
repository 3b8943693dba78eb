// SPDX-License-Identifier: GPL-3.0-or-later
// The kernel board's GPIO lines on libgpiod 2.x (Debian 13): a line is a
// request of one offset, built from settings, a line config and a request
// config, and read or driven through the request by its offset.
#include <gpiod.h>
#include <stdio.h>

#include "kernel_lines.h"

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
                                        const char* consumer)
{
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
        gpiod_request_config_set_consumer(config, consumer);
        if (gpiod_line_config_add_line_settings(lines, &offset, 1, settings) == 0)
            request = gpiod_chip_request_lines(chip, config, lines);
    }
    // The frees keep the request's errno: they make no system call.
    gpiod_request_config_free(config);
    gpiod_line_config_free(lines);
    gpiod_line_settings_free(settings);
    return reinterpret_cast<struct DEV_KernelLine*>(request);
}

void DEV_LinesRelease(struct DEV_KernelLine* line)
{
    gpiod_line_request_release(DEV_LinesOf(line));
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
