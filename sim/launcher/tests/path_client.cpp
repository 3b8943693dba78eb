// SPDX-License-Identifier: GPL-3.0-or-later
// A client that names the emulated devices in every way the kernel accepts,
// through every open call the interposition layer catches: run under
// kernel_emulator (KernelPaths) and pi_emulator (PiPaths), each spelling
// must reach the emulated device, never a node of the host (which the
// launcher's namespace keeps out of reach besides). A device is told from
// anything else by what only it answers: the GPIO chip's info ioctl, the
// SPI mode ioctl, a mapping of the GPIO block.
//
// Each entry point is called by its own name: a build with _FORTIFY_SOURCE
// (Debian's flags) would turn open and openat here into their checking
// variants, which are called by name below instead.
#undef _FORTIFY_SOURCE
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/spi/spidev.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

extern "C" int __open_2(const char* path, int flags);
extern "C" int __open64_2(const char* path, int flags);
extern "C" int __openat_2(int dirfd, const char* path, int flags);
extern "C" int __openat64_2(int dirfd, const char* path, int flags);

namespace {

// A scratch directory with links to the devices and to /dev, and the
// working directory the relative spellings start from.
class Scratch {
public:
    Scratch()
    {
        char tmpl[] = "/tmp/path-client-XXXXXX";
        dir_ = mkdtemp(tmpl);
        for (const char* node : {"gpiochip0", "spidev0.0", "gpiomem", "mem"})
            symlinkOrFail(std::string("/dev/") + node, dir_ + "/link-" + node);
        symlinkOrFail("/dev", dir_ + "/dev-link");
        // A relative link to that link.
        symlinkOrFail("./dev-link", dir_ + "/dev-link2");
    }
    ~Scratch()
    {
        for (const char* name :
             {"link-gpiochip0", "link-spidev0.0", "link-gpiomem", "link-mem", "dev-link", "dev-link2"})
            unlink((dir_ + "/" + name).c_str());
        rmdir(dir_.c_str());
    }
    const std::string& dir() const { return dir_; }

private:
    static void symlinkOrFail(const std::string& target, const std::string& link)
    {
        if (symlink(target.c_str(), link.c_str()) != 0)
            ADD_FAILURE() << "symlink " << link;
    }
    std::string dir_;
};

// What an open gave: a descriptor, or a stream and its descriptor.
struct Handle {
    int fd = -1;
    FILE* stream = nullptr;
    void close() const
    {
        if (stream)
            fclose(stream);
        else if (fd >= 0)
            ::close(fd);
    }
};

// One way to open.
struct Opener {
    const char* name;
    std::function<Handle(const std::string& path, int flags)> open;
};

Handle fd(int fd)
{
    return Handle{fd, nullptr};
}

Handle viaFopen(FILE* (*fn)(const char*, const char*), const std::string& path)
{
    FILE* f = fn(path.c_str(), "r+");
    return Handle{f ? fileno(f) : -1, f};
}

const std::vector<Opener>& openers()
{
    static const std::vector<Opener> all = {
        {"open", [](const std::string& p, int fl) { return fd(open(p.c_str(), fl)); }},
        {"open64", [](const std::string& p, int fl) { return fd(open64(p.c_str(), fl)); }},
        {"__open_2", [](const std::string& p, int fl) { return fd(__open_2(p.c_str(), fl)); }},
        {"__open64_2", [](const std::string& p, int fl) { return fd(__open64_2(p.c_str(), fl)); }},
        {"openat", [](const std::string& p, int fl) { return fd(openat(AT_FDCWD, p.c_str(), fl)); }},
        {"openat64", [](const std::string& p, int fl) { return fd(openat64(AT_FDCWD, p.c_str(), fl)); }},
        {"__openat_2", [](const std::string& p, int fl) { return fd(__openat_2(AT_FDCWD, p.c_str(), fl)); }},
        {"__openat64_2",
         [](const std::string& p, int fl) { return fd(__openat64_2(AT_FDCWD, p.c_str(), fl)); }},
        {"fopen", [](const std::string& p, int) { return viaFopen(fopen, p); }},
        {"fopen64", [](const std::string& p, int) { return viaFopen(fopen64, p); }},
    };
    return all;
}

// The spellings of /dev/<node>, each with the working directory it needs.
struct Spelling {
    std::string cwd, path;
};

std::vector<Spelling> spellings(const std::string& node, const std::string& scratch)
{
    return {
        {"/", "/dev/" + node},
        {"/", "/dev//" + node},
        {"/", "//dev///" + node},
        {"/", "/dev/./" + node},
        {"/", "/dev/../dev/" + node},
        {"/", "/../../dev/" + node},
        {"/dev", node},
        {"/dev", "./" + node},
        {"/tmp", "../dev/" + node},
        {"/", "dev/" + node},
        {"/", scratch + "/link-" + node},
        {scratch, "link-" + node},
        {"/", scratch + "/dev-link/" + node},
        {scratch, "dev-link2/./" + node},
    };
}

// Every spelling through every opener, and openat with a directory
// descriptor: each descriptor must be the emulated device's.
void expectEveryWayReaches(const std::string& node, const std::function<bool(int fd)>& isEmulated)
{
    Scratch scratch;
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    for (const Spelling& s : spellings(node, scratch.dir())) {
        ASSERT_EQ(chdir(s.cwd.c_str()), 0) << s.cwd;
        for (const Opener& o : openers()) {
            Handle h = o.open(s.path, O_RDWR);
            EXPECT_TRUE(h.fd >= 0 && isEmulated(h.fd)) << o.name << "(\"" << s.path << "\") from " << s.cwd
                                                       << ": " << (h.fd < 0 ? strerror(errno) : "");
            h.close();
        }
    }
    ASSERT_EQ(chdir(here), 0);
    // openat with a descriptor of /dev, of / and of the scratch directory.
    struct AtCase {
        std::string dir, path;
    };
    const std::vector<AtCase> atCases = {
        {"/dev", node}, {"/dev", "../dev/" + node}, {"/", "dev/" + node}, {scratch.dir(), "link-" + node}};
    for (const AtCase& c : atCases) {
        int dirfd = open(c.dir.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(dirfd, 0) << c.dir;
        for (auto at : {openat, openat64}) {
            int fd = at(dirfd, c.path.c_str(), O_RDWR, 0);
            char seen[4096] = "";
            ssize_t n = readlink(("/proc/self/fd/" + std::to_string(dirfd)).c_str(), seen, sizeof seen - 1);
            seen[n > 0 ? n : 0] = 0;
            EXPECT_TRUE(fd >= 0 && isEmulated(fd))
                << "openat(<" << c.dir << ">, \"" << c.path << "\"), the directory seen as " << seen << ": "
                << (fd < 0 ? strerror(errno) : "");
            if (fd >= 0)
                close(fd);
        }
        close(dirfd);
    }
}

bool isGpioChip(int fd)
{
    gpiochip_info info{};
    return ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info) == 0 && info.lines > 0;
}

bool isSpidev(int fd)
{
    uint8_t mode = 0xFF;
    return ioctl(fd, SPI_IOC_RD_MODE, &mode) == 0 && mode != 0xFF;
}

// The emulated Pi maps its blocks a few times per run only, so every other
// spelling is told by the descriptor the layer hands out for its devices: one
// of /dev/null (preload.h), where the host's node would be another device.
bool isLayerDescriptor(int fd)
{
    struct stat own, null;
    return fstat(fd, &own) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(own.st_mode) &&
           own.st_rdev == null.st_rdev;
}

TEST(KernelPaths, EverySpellingOfTheGpioChipReachesTheEmulatedChip)
{
    expectEveryWayReaches("gpiochip0", isGpioChip);
}

TEST(KernelPaths, EverySpellingOfTheSpiDeviceReachesTheEmulatedDevice)
{
    expectEveryWayReaches("spidev0.0", isSpidev);
}

TEST(PiPaths, EverySpellingOfGpiomemReachesTheEmulatedGpioBlock)
{
    int fd = open("/dev/.//gpiomem", O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    EXPECT_NE(p, MAP_FAILED) << strerror(errno);
    close(fd);
    expectEveryWayReaches("gpiomem", isLayerDescriptor);
}

// What a library looks at before it opens a chip: every stat call, however
// the path is given, shows the emulated GPIO chip as the kernel would: a
// character device of the GPIO major (254 on a Pi), minor 0 for chip 0;
// access agrees. (On armhf the plain names are the time64 ones,
// __stat64_time64 and the like: what trixie's libgpiod calls.)
TEST(KernelPaths, EveryStatCallShowsTheChipAsACharacterDevice)
{
    struct Seen {
        const char* call;
        int result;
        mode_t mode;
        dev_t rdev;
    };
    int dev = open("/dev", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dev, 0);
    std::vector<Seen> seen;
    auto plain = [&](const char* call, int r, const struct stat& st) {
        seen.push_back({call, r, st.st_mode, st.st_rdev});
    };
    struct stat st = {};
    struct stat64 st64 = {};
    plain("stat", stat("/dev/gpiochip0", &st), st);
    plain("lstat", lstat("/dev//gpiochip0", &st), st);
    plain("fstatat", fstatat(dev, "gpiochip0", &st, 0), st);
    plain("fstatat AT_FDCWD", fstatat(AT_FDCWD, "/dev/./gpiochip0", &st, AT_SYMLINK_NOFOLLOW), st);
    int r = stat64("/dev/gpiochip0", &st64);
    seen.push_back({"stat64", r, st64.st_mode, st64.st_rdev});
    r = fstatat64(dev, "../dev/gpiochip0", &st64, 0);
    seen.push_back({"fstatat64", r, st64.st_mode, st64.st_rdev});
    struct statx stx = {};
    r = statx(dev, "gpiochip0", 0, STATX_BASIC_STATS, &stx);
    seen.push_back({"statx", r, stx.stx_mode, makedev(stx.stx_rdev_major, stx.stx_rdev_minor)});
    for (const Seen& s : seen) {
        EXPECT_EQ(s.result, 0) << s.call << ": " << strerror(errno);
        EXPECT_TRUE(S_ISCHR(s.mode)) << s.call << " mode " << std::oct << s.mode;
        EXPECT_EQ(major(s.rdev), 254u) << s.call;
        EXPECT_EQ(minor(s.rdev), 0u) << s.call;
    }
    EXPECT_EQ(access("/dev/gpiochip0", R_OK | W_OK), 0) << strerror(errno);
    EXPECT_EQ(faccessat(dev, "gpiochip0", R_OK | W_OK, 0), 0) << strerror(errno);
    // A chip the machine does not have is absent to every call.
    errno = 0;
    EXPECT_EQ(fstatat(dev, "gpiochip9", &st, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(statx(AT_FDCWD, "/dev/gpiochip9", 0, STATX_BASIC_STATS, &stx), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(faccessat(dev, "gpiochip9", F_OK, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    close(dev);
}

// The kernel's older GPIO interface and the memory devices are none of the
// kernel devices' machine: however they are spelt, they are not there.
TEST(KernelPaths, HostHardwareIsAbsentHoweverSpelt)
{
    for (const char* path : {"/dev/mem", "/dev//gpiomem", "/dev/./gpiomem0", "/sys/class/gpio/export",
                             "/sys//class/gpio/../gpio/export", "/dev/gpiochip9", "/dev/spidev1.0"}) {
        errno = 0;
        EXPECT_EQ(open(path, O_RDWR), -1) << path;
        EXPECT_EQ(errno, ENOENT) << path;
        EXPECT_EQ(access(path, F_OK), -1) << path;
    }
}

} // namespace
