// SPDX-License-Identifier: GPL-3.0-or-later
// A statically linked program, which no preload library reaches: tells
// whether it could still gain the right to open /dev/mem.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main()
{
    FILE* f = std::fopen("/proc/self/status", "r");
    char line[256];
    while (f && std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "CapBnd:", 7) == 0) {
            unsigned long long caps = std::strtoull(line + 7, nullptr, 16);
            std::printf("CAP_SYS_RAWIO: %s\n", caps & (1ull << 17) ? "in the bounding set" : "not in the bounding set");
            return 0;
        }
    }
    std::printf("CAP_SYS_RAWIO: unknown\n");
    return 0;
}
