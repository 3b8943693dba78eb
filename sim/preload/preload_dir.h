// SPDX-License-Identifier: GPL-3.0-or-later
// Directory listings and sysfs links of an emulated machine: what a program
// that looks for devices finds before it opens them. libgpiod lists /dev
// with scandir (1.6 and 2.x), 2.x tells a GPIO chip by
// realpath("/sys/dev/char/MAJOR:MINOR/subsystem") == "/sys/bus/gpio", and
// Python's os.listdir reads a directory with opendir and readdir.
#ifndef SIM_PRELOAD_DIR_H
#define SIM_PRELOAD_DIR_H

namespace sim {
namespace preload {

// `name` appears in listings of the directory `dir` (no trailing slash), of
// type `type` (DT_CHR, DT_LNK, DT_DIR), besides the real directory's own
// entries; the real entries that are the machine's paths (its hidden
// families: the host's devices) are left out. A directory that does not
// exist on the host lists the machine's entries only. The strings must
// outlive the process.
void addListing(const char* dir, const char* name, unsigned char type);
// realpath(path) gives `target`: a sysfs link of the machine.
void addLink(const char* path, const char* target);

} // namespace preload
} // namespace sim

#endif
