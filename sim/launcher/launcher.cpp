// SPDX-License-Identifier: GPL-3.0-or-later
// The launchers' common part: the program's architecture, its preload
// library, the sealed mount namespace, the start and the handshake (see
// launcher.h).
#include "launcher.h"

#include <dirent.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "preload.h"

namespace sim {
namespace launcher {
namespace {

const Machine* g_machine = nullptr;
pid_t g_child = -1;

[[noreturn]] void refuse(const std::string& why)
{
    fprintf(stderr, "%s: %s\n", g_machine->name, why.c_str());
    exit(kRefused);
}

std::string errorText(int e)
{
    return strerror(e);
}

// ---- The program's architecture --------------------------------------------

struct Arch {
    uint16_t machine;
    unsigned char elfClass;
    bool hardFloat; // 32-bit ARM: the hard-float ABI (armhf), else armel
    const char* triplet;
    const char* debian; // the Debian architecture, for the messages
    const char* qemu;
};

constexpr Arch kArches[] = {
    {EM_X86_64, ELFCLASS64, false, "x86_64-linux-gnu", "amd64", "qemu-x86_64"},
    {EM_AARCH64, ELFCLASS64, false, "aarch64-linux-gnu", "arm64", "qemu-aarch64"},
    {EM_ARM, ELFCLASS32, true, "arm-linux-gnueabihf", "armhf", "qemu-arm"},
    {EM_ARM, ELFCLASS32, false, "arm-linux-gnueabi", "armel", "qemu-arm"},
    {EM_386, ELFCLASS32, false, "i386-linux-gnu", "i386", "qemu-i386"},
};

const Arch* ownArch()
{
#if defined(__x86_64__)
    return &kArches[0];
#elif defined(__aarch64__)
    return &kArches[1];
#elif defined(__arm__) && defined(__ARM_PCS_VFP)
    return &kArches[2];
#elif defined(__arm__)
    return &kArches[3];
#elif defined(__i386__)
    return &kArches[4];
#else
#error "a launcher for this architecture needs its entry in kArches"
#endif
}

std::string onPath(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return name;
    const char* path = getenv("PATH");
    std::stringstream dirs(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

struct Program {
    std::string path;
    const Arch* arch = nullptr; // null: not an ELF program of a known kind
    bool script = false;        // started through its "#!" interpreter
    std::string loader;         // its dynamic loader (PT_INTERP), "" if static
};

// The dynamic loader an ELF program names, from its program headers.
template <typename Ehdr, typename Phdr> std::string loaderOf(const unsigned char* file, size_t size)
{
    Ehdr h;
    memcpy(&h, file, sizeof h);
    for (unsigned i = 0; i < h.e_phnum; ++i) {
        size_t at = (size_t)h.e_phoff + (size_t)i * sizeof(Phdr);
        if (at + sizeof(Phdr) > size)
            break;
        Phdr ph;
        memcpy(&ph, file + at, sizeof ph);
        if (ph.p_type == PT_INTERP && ph.p_offset + ph.p_filesz <= size && ph.p_filesz > 1)
            return std::string((const char*)file + ph.p_offset, (size_t)ph.p_filesz - 1);
    }
    return "";
}

// The architecture of `path`, or of the interpreter of a "#!" script, and
// its dynamic loader.
const Arch* archOf(const std::string& path, int depth, bool* script, std::string* loader)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    static unsigned char head[8192];
    ssize_t n = read(fd, head, sizeof head - 1);
    close(fd);
    if (n >= 2 && head[0] == '#' && head[1] == '!' && depth == 0) {
        head[n] = 0;
        const char* p = (const char*)head + 2;
        while (*p == ' ' || *p == '\t')
            ++p;
        size_t len = strcspn(p, " \t\n");
        *script = true;
        return archOf(std::string(p, len), depth + 1, script, loader);
    }
    if (n < (ssize_t)sizeof(Elf32_Ehdr) || memcmp(head, ELFMAG, SELFMAG) != 0)
        return nullptr;
    unsigned char elfClass = head[EI_CLASS];
    uint16_t machine;
    uint32_t flags = 0;
    if (elfClass == ELFCLASS64 && n >= (ssize_t)sizeof(Elf64_Ehdr)) {
        Elf64_Ehdr h;
        memcpy(&h, head, sizeof h);
        machine = h.e_machine;
        *loader = loaderOf<Elf64_Ehdr, Elf64_Phdr>(head, (size_t)n);
    } else if (elfClass == ELFCLASS32) {
        Elf32_Ehdr h;
        memcpy(&h, head, sizeof h);
        machine = h.e_machine;
        flags = h.e_flags;
        *loader = loaderOf<Elf32_Ehdr, Elf32_Phdr>(head, (size_t)n);
    } else {
        return nullptr;
    }
    // An ARM program says which float ABI it was built for; one that says
    // neither predates the distinction and runs as armhf.
    bool hard = (flags & EF_ARM_ABI_FLOAT_HARD) || !(flags & EF_ARM_ABI_FLOAT_SOFT);
    for (const Arch& a : kArches)
        if (a.machine == machine && a.elfClass == elfClass && (machine != EM_ARM || a.hardFloat == hard))
            return &a;
    return nullptr;
}

// ---- The preload library ------------------------------------------------------

std::string launcherDir()
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        refuse("cannot tell where the launcher lies (/proc/self/exe: " + errorText(errno) + ")");
    self[n] = 0;
    std::string dir(self);
    return dir.substr(0, dir.rfind('/'));
}

std::string preloadFor(const Arch& arch, const std::string& program)
{
    const std::string dir = launcherDir();
    const std::string places[] = {
        dir + "/../lib/" + arch.triplet + "/ads1256-emulator/" + g_machine->library,
        dir + "/ads1256-emulator/" + arch.triplet + "/" + g_machine->library,
    };
    for (const std::string& p : places)
        if (access(p.c_str(), R_OK) == 0)
            return p;
    refuse(std::string("no emulation library for ") + arch.debian + " programs (" + places[0] + " or " +
           places[1] + "): refusing to start " + program);
}

// qemu-user for a program of another architecture, and the options that
// give the preload to the guest alone (qemu's own loader must not try to
// load a library of another architecture).
std::vector<std::string> qemuPrefix(const Arch& arch, const std::string& preload, const std::string& program,
                                    const std::string& loader)
{
    std::string qemu = onPath(arch.qemu);
    if (qemu.empty())
        qemu = onPath(std::string(arch.qemu) + "-static");
    if (qemu.empty())
        refuse(program + " is an " + arch.debian + " program, and " + arch.qemu +
               " is not installed (apt-get install qemu-user): refusing to start it");
    std::vector<std::string> args = {qemu};
    // The target's loader and C library: the multiarch ones at / where they
    // are installed, else the cross toolchain's (qemu's -L, which also
    // shows the guest every path that exists under it in place of the
    // host's, "/" included: only when needed), or wherever QEMU_LD_PREFIX
    // says.
    std::string sysroot = std::string("/usr/") + arch.triplet;
    if (!getenv("QEMU_LD_PREFIX") && !loader.empty() && access(loader.c_str(), R_OK) != 0 &&
        access((sysroot + loader).c_str(), R_OK) == 0)
        args.insert(args.end(), {"-L", sysroot});
    args.insert(args.end(), {"-E", "LD_PRELOAD=" + preload});
    return args;
}

// ---- The sealed mount namespace ---------------------------------------------

// The host's nodes that reach a Pi's pins and buses (one directory's entries).
bool hardwareNode(const char* name)
{
    return strcmp(name, "mem") == 0 || strncmp(name, "gpiomem", 7) == 0 ||
           strncmp(name, "gpiochip", 8) == 0 || strncmp(name, "spidev", 6) == 0;
}

struct Mount {
    std::string root, point, type;
};

std::string unescape(const std::string& s)
{
    // mountinfo writes space, tab, newline and backslash as \ooo.
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            out += (char)strtol(s.substr(i + 1, 3).c_str(), nullptr, 8);
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<Mount> mounts()
{
    std::vector<Mount> all;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string id, parent, dev, root, point, field;
        f >> id >> parent >> dev >> root >> point;
        while (f >> field && field != "-") {
        }
        std::string type;
        f >> type;
        all.push_back(Mount{unescape(root), unescape(point), type});
    }
    return all;
}

// Where the host's hardware nodes may be met: /dev and every other mount of
// the kernel's device file system (a chroot's /dev), /sys/class/gpio and that
// of every other sysfs mount.
void hardwareDirs(std::set<std::string>* devDirs, std::set<std::string>* gpioDirs)
{
    devDirs->insert("/dev");
    gpioDirs->insert("/sys/class/gpio");
    for (const Mount& m : mounts()) {
        if (m.root != "/")
            continue;
        if (m.type == "devtmpfs")
            devDirs->insert(m.point);
        else if (m.type == "sysfs")
            gpioDirs->insert(m.point == "/" ? "/class/gpio" : m.point + "/class/gpio");
    }
}

// The first of the host's hardware nodes, or "".
std::string hostHardware()
{
    std::set<std::string> devDirs, gpioDirs;
    hardwareDirs(&devDirs, &gpioDirs);
    for (const std::string& dir : devDirs) {
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d)) {
                if (hardwareNode(e->d_name)) {
                    std::string found = dir + "/" + e->d_name;
                    closedir(d);
                    return found;
                }
            }
            closedir(d);
        }
    }
    for (const std::string& dir : gpioDirs) {
        struct stat st;
        if (lstat(dir.c_str(), &st) == 0)
            return dir;
    }
    return "";
}

bool writeFile(const char* path, const std::string& text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    return ok;
}

// ADS1256_SIM_NETWORK: "loopback" (the default), a network namespace of the
// program's own with nothing but loopback; "host", this machine's network.
bool hostNetwork()
{
    const char* s = getenv(kNetworkVariable);
    if (!s || strcmp(s, "loopback") == 0)
        return false;
    if (strcmp(s, "host") == 0)
        return true;
    fprintf(stderr, "%s: %s: bad value '%s' (loopback or host)\n", g_machine->name, kNetworkVariable, s);
    exit(2);
}

// Private mount and network namespaces (the PID namespace comes with the
// program's first process, startFirst), or false with the reason.
bool privateNamespace(bool network, std::string* why)
{
    uid_t uid = geteuid();
    gid_t gid = getegid();
    const int flags = CLONE_NEWNS | (network ? 0 : CLONE_NEWNET);
    int plain = 0;
    if (uid == 0) {
        if (unshare(flags) == 0)
            return true;
        plain = errno;
    }
    if (unshare(CLONE_NEWUSER | flags) != 0) {
        *why = errorText(plain ? plain : errno);
        return false;
    }
    // The program keeps its own user and group (root stays root).
    if (!writeFile("/proc/self/setgroups", "deny") ||
        !writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
        !writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
        refuse("cannot map the user into the new user namespace (" + errorText(errno) + ")");
    return true;
}

// Nothing mounted in the namespace may reach the host's mounts (a host whose
// "/" is shared would otherwise get every cover). Where "/" is no mount of
// its own (a chroot into a plain directory, as pbuilder makes), every mount
// the program can see is made private one by one; the mount that holds "/"
// lies outside its view and stays as it is, so that nothing may be mounted
// on it.
struct PrivateMounts {
    bool all = false;                // "/" and everything below it
    std::vector<std::string> points; // every mount point in view
    std::set<std::string> done;      // those made private

    // True when the mount that holds `path` is private: the one of the
    // longest mount point above it.
    bool holds(const std::string& path) const
    {
        if (all)
            return true;
        const std::string* best = nullptr;
        for (const std::string& p : points)
            if (p == "/" || path == p || (path.compare(0, p.size(), p) == 0 && path[p.size()] == '/'))
                if (!best || p.size() > best->size())
                    best = &p;
        return best && done.count(*best);
    }
};

PrivateMounts makePrivate(const std::string& program)
{
    PrivateMounts m;
    for (const Mount& mount : mounts())
        m.points.push_back(mount.point);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
        m.all = true;
        return m;
    }
    if (errno != EINVAL)
        refuse("cannot make the mount namespace private (" + errorText(errno) + "): refusing to start " +
               program);
    // A mount hidden under another, or one whose point is gone, is not
    // made private; nothing is mounted on it.
    for (const std::string& p : m.points)
        if (mount(nullptr, p.c_str(), nullptr, MS_PRIVATE, nullptr) == 0)
            m.done.insert(p);
    return m;
}

unsigned long lockedFlags(const std::string& path)
{
    // A remount in a user namespace must keep the flags it may not change.
    struct statvfs vfs;
    if (statvfs(path.c_str(), &vfs) != 0)
        return MS_RELATIME;
    unsigned long flags = 0;
    if (vfs.f_flag & ST_NOATIME)
        flags |= MS_NOATIME;
    else if (vfs.f_flag & ST_RELATIME)
        flags |= MS_RELATIME;
    else
        flags |= MS_STRICTATIME;
    if (vfs.f_flag & ST_NODIRATIME)
        flags |= MS_NODIRATIME;
    return flags;
}

// The node stays where it is, with its name and numbers, on a mount of its
// own that allows no device access: opening it fails with EACCES, for root
// as well. A FIFO or a socket gets the null device in its place, on such a
// mount: it opens with EACCES, a connect is refused.
void coverNode(const std::string& path, const char* with)
{
    unsigned long keep = lockedFlags(path);
    if (mount(with, path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, path.c_str(), nullptr,
              MS_REMOUNT | MS_BIND | MS_NODEV | MS_NOSUID | MS_NOEXEC | MS_RDONLY | keep, nullptr) != 0)
        refuse("cannot cover the host's " + path + " (" + errorText(errno) +
               "): refusing to start the program");
}

void coverDir(const std::string& path)
{
    if (mount("ads1256-emulator", path.c_str(), "tmpfs", MS_RDONLY | MS_NODEV | MS_NOSUID | MS_NOEXEC,
              "size=4k,mode=0555") != 0)
        refuse("cannot cover the host's " + path + " (" + errorText(errno) +
               "): refusing to start the program");
}

// A FIFO or socket of a GPIO or SPI daemon: any in a device directory but
// the system log's, elsewhere (/run) those whose path names one (pigpio's
// pipes, lgpio's and rgpiod's, any *gpio* or *spi*).
bool daemonEndpoint(bool deviceDir, int level, const std::string& path, const char* name)
{
    if (deviceDir)
        return !(level == 0 && strcmp(name, "log") == 0);
    return path.find("gpio") != std::string::npos || path.find("spi") != std::string::npos ||
           path.find("/pig") != std::string::npos;
}

// Every FIFO and socket under `dir` (to `depth` levels) that a daemon could
// serve the hardware through.
void daemonEndpoints(const std::string& dir, bool deviceDir, int level, int depth,
                     std::vector<std::string>* out)
{
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    std::vector<std::string> below;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2])))
            continue;
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if ((S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) &&
            daemonEndpoint(deviceDir, level, path, e->d_name))
            out->push_back(path);
        else if (S_ISDIR(st.st_mode) && level + 1 < depth)
            below.push_back(path);
    }
    closedir(d);
    for (const std::string& b : below)
        daemonEndpoints(b, deviceDir, level + 1, depth, out);
}

// Loopback up in the program's own network namespace (it starts down).
void loopbackUp()
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo");
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0 ||
        (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr)) != 0)
        refuse("cannot bring up the loopback of the program's network (" + errorText(errno) +
               "): refusing to start the program");
    close(s);
}

// Set before the program starts (by the launcher, in the namespace) and
// applied by the first process of the new PID namespace: a /proc of its own
// on every mount of the host's, so that no other process, and no other
// process's root directory, can be reached.
std::vector<std::string> g_procMounts;
bool g_pidNamespace = false; // the program's processes get a PID namespace of their own

void seal(const std::string& program)
{
    const bool network = hostNetwork();
    if (network)
        fprintf(stderr, "%s: %s=host: %s can reach this machine's network, and every daemon on its ports\n",
                g_machine->name, kNetworkVariable, program.c_str());
    std::string why;
    if (!privateNamespace(network, &why)) {
        std::string found = hostHardware();
        if (!found.empty())
            refuse("cannot make a private mount namespace (" + why + "), and this machine has " + found +
                   ": refusing to start " + program + ", which could reach it");
        // Nothing to hide: the program runs as it is.
    } else {
        const PrivateMounts privateMounts = makePrivate(program);
        std::vector<std::pair<std::string, const char*>> nodes;
        std::vector<std::string> dirs;
        std::set<std::string> devDirs, gpioDirs;
        hardwareDirs(&devDirs, &gpioDirs);
        for (const std::string& dir : devDirs) {
            if (DIR* d = opendir(dir.c_str())) {
                while (dirent* e = readdir(d))
                    if (hardwareNode(e->d_name))
                        nodes.emplace_back(dir + "/" + e->d_name, nullptr);
                closedir(d);
            }
        }
        std::vector<std::string> endpoints;
        for (const std::string& dir : devDirs)
            daemonEndpoints(dir, true, 0, 3, &endpoints);
        daemonEndpoints("/run", false, 0, 3, &endpoints);
        for (const std::string& e : endpoints)
            nodes.emplace_back(e, "/dev/null");
        for (const std::string& dir : gpioDirs) {
            struct stat st;
            if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                continue;
            // An exported line's controls lie elsewhere in sysfs, where the
            // class directory's links lead: covered as well.
            if (DIR* d = opendir(dir.c_str())) {
                while (dirent* e = readdir(d)) {
                    char real[4096];
                    std::string entry = dir + "/" + e->d_name;
                    if (e->d_name[0] != '.' && realpath(entry.c_str(), real) && stat(real, &st) == 0 &&
                        S_ISDIR(st.st_mode))
                        dirs.push_back(real);
                }
                closedir(d);
            }
            dirs.push_back(dir);
        }
        for (const Mount& m : mounts())
            if (m.type == "proc" && m.root == "/")
                g_procMounts.push_back(m.point);
        // On a mount that is not private (a chroot's outer one) a mount
        // would show on the host.
        auto onPrivate = [&](const std::string& path, const std::string& what) {
            if (!privateMounts.holds(path))
                refuse("cannot " + what + path +
                       " (its mount is not private: a mount there would show on the host): refusing to start "
                       "the program");
        };
        for (const auto& n : nodes)
            onPrivate(n.first, "cover the host's ");
        for (const std::string& d : dirs)
            onPrivate(d, "cover the host's ");
        for (const std::string& p : g_procMounts)
            onPrivate(p, "mount a /proc of the program's own on ");
        for (const auto& n : nodes)
            coverNode(n.first, n.second ? n.second : n.first.c_str());
        for (const std::string& d : dirs)
            coverDir(d);
        if (!network)
            loopbackUp();
        g_pidNamespace = true;
    }

    // Neither the program nor anything it starts may take the covers away,
    // make a node of its own, open /dev/mem or reach into another process's
    // view of the files, nor gain a privilege by its exec.
    bool dropped = true;
    for (int cap : {CAP_SYS_ADMIN, CAP_MKNOD, CAP_SYS_RAWIO, CAP_SYS_PTRACE})
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
            dropped = false;
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    if (!dropped && geteuid() == 0)
        refuse("cannot give up CAP_SYS_ADMIN, CAP_MKNOD, CAP_SYS_RAWIO and CAP_SYS_PTRACE (" +
               errorText(errno) + "): refusing to start " + program + " as root");
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        refuse("cannot set no_new_privs (" + errorText(errno) + "): refusing to start " + program);
}

// ---- The start ------------------------------------------------------------------

void passOn(int sig, siginfo_t* si, void*)
{
    // A terminal's Ctrl-C comes from the kernel to the whole process group,
    // the program included; only a signal sent to the launcher alone needs
    // passing on.
    if (g_child > 0 && si->si_code <= 0)
        kill(g_child, sig);
}

bool readyMessage(int fd)
{
    std::string got;
    char buf[64];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    return got == sim::preload::kReadyMessage;
}

// The program's first process: in a PID namespace of its own when the
// program is sealed. Made with clone, so that the launcher itself stays in
// its own namespace and can still start a process after the program's has
// ended (a sanitizer's leak check does, at exit); qemu-user passes no
// namespace flag of a fork on, and there the launcher's later children go
// into the program's namespace.
pid_t startFirst()
{
    if (!g_pidNamespace)
        return fork();
    long pid = syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, 0, 0, 0, 0);
    if (pid >= 0 || errno != EINVAL)
        return (pid_t)pid;
    if (unshare(CLONE_NEWPID) != 0)
        return -1;
    return fork();
}

std::vector<char*> pointers(std::vector<std::string>& args)
{
    std::vector<char*> out;
    for (std::string& a : args)
        out.push_back(&a[0]);
    out.push_back(nullptr);
    return out;
}

} // namespace

int run(const Machine& machine, int argc, char** argv)
{
    g_machine = &machine;
    if (argc < 2) {
        fprintf(stderr, "usage: %s PROGRAM [ARGS...]\n%s", machine.name, machine.usage);
        return 2;
    }
    Program prog;
    prog.path = onPath(argv[1]);
    if (prog.path.empty() || access(prog.path.c_str(), X_OK) != 0) {
        fprintf(stderr, "%s: %s: %s\n", machine.name, argv[1], strerror(prog.path.empty() ? ENOENT : errno));
        return 127;
    }
    prog.arch = archOf(prog.path, 0, &prog.script, &prog.loader);
    const Arch* own = ownArch();
    const Arch& arch = prog.arch ? *prog.arch : *own;
    if (prog.arch && prog.arch != own && prog.script)
        refuse(prog.path + " is a script for an " + arch.debian +
               " interpreter: start the interpreter itself");
    const std::string preload = preloadFor(arch, prog.path);

    seal(prog.path);

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        refuse("pipe: " + errorText(errno));
    const std::string readyFd = std::to_string(pipeFds[1]);

    std::vector<std::string> args;
    if (&arch != own) {
        args = qemuPrefix(arch, preload, prog.path, prog.loader);
    } else {
        std::string preloads = preload;
#ifdef ADS1256_EMULATOR_ASAN_RUNTIME
        // An emulation built with AddressSanitizer needs its runtime loaded first.
        preloads = std::string(ADS1256_EMULATOR_ASAN_RUNTIME) + ":" + preloads;
#endif
        setenv("LD_PRELOAD", preloads.c_str(), 1);
    }
    if (machine.x86Tunables && arch.machine == EM_X86_64) {
        const char* given = getenv("GLIBC_TUNABLES");
        std::string tunables =
            given && *given ? std::string(given) + ":" + machine.x86Tunables : machine.x86Tunables;
        setenv("GLIBC_TUNABLES", tunables.c_str(), 1);
    }
    setenv(sim::preload::kReadyFdVariable, readyFd.c_str(), 1);
    const size_t programAt = args.size();
    args.push_back(prog.path);
    for (int i = 2; i < argc; ++i)
        args.push_back(argv[i]);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = passOn;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);

    // The status of the program, from the first process of its PID
    // namespace (which, as process 1, cannot end by the program's signal).
    int statusFds[2];
    if (pipe2(statusFds, O_CLOEXEC) != 0)
        refuse("pipe: " + errorText(errno));

    g_child = startFirst();
    if (g_child < 0)
        refuse("cannot start the program's first process (" + errorText(errno) + ")");
    if (g_child == 0) {
        close(pipeFds[0]);
        close(statusFds[0]);
        if (g_pidNamespace) {
            // Process 1 of the namespace: mounts its /proc, starts the
            // program, passes signals on and collects every orphan until the
            // program ends. When it ends, so does everything the program
            // left running. Its /proc is in a mount namespace of its own,
            // so that the launcher keeps its own /proc (under qemu-user,
            // whose threads make a mount namespace impossible, the two
            // share it).
            (void)unshare(CLONE_NEWNS);
            for (const std::string& p : g_procMounts)
                if (mount("proc", p.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                    refuse("cannot mount a /proc of the program's own on " + p + " (" + errorText(errno) +
                           "): refusing to start the program");
            g_child = fork();
            if (g_child < 0)
                refuse("fork: " + errorText(errno));
        }
        if (g_child == 0) {
            for (int sig : {SIGINT, SIGTERM, SIGHUP})
                signal(sig, SIG_DFL);
            // The handshake descriptor is the one thing that crosses exec.
            fcntl(pipeFds[1], F_SETFD, 0);
            std::vector<char*> cargs = pointers(args);
            execv(cargs[0], cargs.data());
            if (errno == ENOEXEC && prog.arch == own) {
                // The launcher itself runs under qemu-user: the kernel cannot
                // run this architecture directly.
                unsetenv("LD_PRELOAD");
                std::vector<std::string> viaQemu = qemuPrefix(arch, preload, prog.path, prog.loader);
                viaQemu.insert(viaQemu.end(), args.begin() + (long)programAt, args.end());
                cargs = pointers(viaQemu);
                execv(cargs[0], cargs.data());
            }
            fprintf(stderr, "%s: %s: %s\n", machine.name, cargs[0], strerror(errno));
            _exit(127);
        }
        close(pipeFds[1]);
        int status = 0;
        for (;;) {
            pid_t done = waitpid(-1, &status, 0);
            if (done == g_child || (done < 0 && errno != EINTR))
                break;
        }
        ssize_t n = write(statusFds[1], &status, sizeof status);
        _exit(n == (ssize_t)sizeof status ? 0 : kRefused);
    }
    close(pipeFds[1]);
    close(statusFds[1]);
    bool ready = readyMessage(pipeFds[0]);
    close(pipeFds[0]);

    int status = 0;
    while (waitpid(g_child, &status, 0) < 0 && errno == EINTR) {
    }
    if (g_pidNamespace) {
        int programStatus;
        ssize_t n;
        while ((n = read(statusFds[0], &programStatus, sizeof programStatus)) < 0 && errno == EINTR) {
        }
        // Nothing: the first process refused, with its own line.
        if (n != (ssize_t)sizeof programStatus)
            return WIFEXITED(status) ? WEXITSTATUS(status) : kRefused;
        status = programStatus;
    }
    close(statusFds[0]);
    if (!ready) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
            return 127;
        // A malformed setting ends the program before the handshake, with
        // its own message and status 2.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
            return 2;
        refuse(std::string(machine.what) + " did not take hold in " + argv[1] + ": its run does not count");
    }
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

} // namespace launcher
} // namespace sim
