// SPDX-License-Identifier: GPL-3.0-or-later
// The board identification an emulated machine answers (preload.h,
// identifyBoard): what gpiozero, RPi.GPIO-style and lgpio-style libraries
// read to learn which Pi they run on, before they reach for its pins.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "preload.h"

namespace sim {
namespace preload {

namespace {

struct Board {
    int number;
    const char* model; // /proc/device-tree/model
    // The revision code (new style: memory size, maker, processor, type and
    // board revision in one word), as the firmware puts it in the device
    // tree and the kernel in /proc/cpuinfo.
    uint32_t revision;
};

// One common board of each model: a Pi 1 Model B+ 1.2 (512 MB), a Pi 2
// Model B 1.1 (1 GB), a Pi 3 Model B 1.2 (1 GB), a Pi 4 Model B 1.4 (4 GB),
// a Pi 5 1.0 (4 GB), all made by Sony UK.
constexpr Board kBoards[] = {
    {1, "Raspberry Pi Model B Plus Rev 1.2", 0x900032}, {2, "Raspberry Pi 2 Model B Rev 1.1", 0xa01041},
    {3, "Raspberry Pi 3 Model B Rev 1.2", 0xa02082},    {4, "Raspberry Pi 4 Model B Rev 1.4", 0xc03114},
    {5, "Raspberry Pi 5 Model B Rev 1.0", 0xc04170},
};

unsigned char g_revision[4];
// The host's /proc/cpuinfo (its processors are what the program runs on)
// with the lines the Pi's kernel adds after them.
char g_cpuinfo[256 * 1024];

size_t hostCpuinfo(char* out, size_t room)
{
    using OpenFn = int (*)(const char*, int, ...);
    using ReadFn = ssize_t (*)(int, void*, size_t);
    static OpenFn realOpen = next<OpenFn>("open");
    static ReadFn realRead = next<ReadFn>("read");
    int fd = realOpen("/proc/cpuinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t n = 0;
    ssize_t got;
    while (n < room && (got = realRead(fd, out + n, room - n)) > 0)
        n += (size_t)got;
    close(fd);
    // A cut file ends at the last whole processor.
    if (n == room) {
        while (n > 1 && !(out[n - 1] == '\n' && out[n - 2] == '\n'))
            --n;
    }
    return n;
}

} // namespace

void identifyBoard(int number)
{
    const Board* b = nullptr;
    for (const Board& k : kBoards)
        if (k.number == number)
            b = &k;
    if (!b)
        die("ads1256 emulator: no board identity for this Pi model\n");
    g_revision[0] = (unsigned char)(b->revision >> 24);
    g_revision[1] = (unsigned char)(b->revision >> 16);
    g_revision[2] = (unsigned char)(b->revision >> 8);
    g_revision[3] = (unsigned char)b->revision;
    // The device tree: a string property with its terminating NUL, a cell
    // in big-endian order; under /proc/device-tree and where it leads.
    for (const char* dir : {"/proc/device-tree", "/sys/firmware/devicetree/base"}) {
        static char paths[2][2][64];
        int i = dir[1] == 'p' ? 0 : 1;
        snprintf(paths[i][0], sizeof paths[i][0], "%s/model", dir);
        snprintf(paths[i][1], sizeof paths[i][1], "%s/system/linux,revision", dir);
        addFile(paths[i][0], b->model, strlen(b->model) + 1);
        addFile(paths[i][1], g_revision, sizeof g_revision);
    }
    const size_t tail = 256;
    size_t n = hostCpuinfo(g_cpuinfo, sizeof g_cpuinfo - tail);
    if (n > 0 && g_cpuinfo[n - 1] != '\n')
        g_cpuinfo[n++] = '\n';
    if (n > 0 && (n < 2 || g_cpuinfo[n - 2] != '\n'))
        g_cpuinfo[n++] = '\n';
    n += (size_t)snprintf(
        g_cpuinfo + n, tail - 2,
        "Hardware\t: BCM2835\nRevision\t: %06x\nSerial\t\t: 10000000e1256000\nModel\t\t: %s\n",
        (unsigned)b->revision, b->model);
    addFile("/proc/cpuinfo", g_cpuinfo, n);
}

} // namespace preload
} // namespace sim
