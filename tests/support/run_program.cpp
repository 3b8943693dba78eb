// SPDX-License-Identifier: GPL-3.0-or-later
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <random>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#ifndef TEST_BUILD_DIR
#error "TEST_BUILD_DIR must name the build directory"
#endif

namespace testsupport {

namespace {

// Seconds on a clock that changes to the wall time do not move, so a deadline computed from it
// stays valid. Only differences between two calls mean anything.
double monotonicSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void mkdirs(const std::string& path)
{
    std::string partial;
    std::stringstream ss(path);
    std::string piece;
    if (!path.empty() && path[0] == '/')
        partial = "/";
    while (std::getline(ss, piece, '/')) {
        if (piece.empty())
            continue;
        partial += piece + "/";
        mkdir(partial.c_str(), 0777);
    }
}

// Waits (at most 10 s) until the process's main thread sleeps in the
// kernel: state S in /proc/PID/stat. Under qemu-user the guest's thread is
// the emulator's main thread, so the same holds there.
void waitUntilSleeping(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    for (int i = 0; i < 10000; i++) {
        std::string stat = readFile(path);
        size_t end = stat.rfind(')'); // the command name may hold spaces
        // In "123 (ad_scan) S 1" the state stands two characters after the last ')'. A process
        // that is gone gives an empty text and ends the wait too.
        if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] == 'S')
            return;
        usleep(1000);
    }
}

// The directories tempDir made for the test that is running (or, before
// the first test and after the last, for the program): removed when it
// passes, kept and named when it fails, so that a whole suite leaves
// nothing behind but the files of its failures.
class TempDirs : public ::testing::EmptyTestEventListener {
public:
    void add(const std::string& dir)
    {
        std::lock_guard<std::mutex> hold(lock_);
        dirs_.push_back(dir);
    }

private:
    // Right after the failure's own message: the files to look at.
    void OnTestPartResult(const ::testing::TestPartResult& result) override
    {
        if (result.failed())
            name();
    }
    void OnTestEnd(const ::testing::TestInfo& test) override { settle(test.result()->Failed()); }
    void OnTestProgramEnd(const ::testing::UnitTest& unit) override { settle(unit.Failed()); }

    void name()
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (; named_ < dirs_.size(); ++named_)
            std::printf("Kept for the failure: %s\n", dirs_[named_].c_str());
        std::fflush(stdout);
    }

    void settle(bool failed)
    {
        if (failed) {
            name();
        } else {
            std::lock_guard<std::mutex> hold(lock_);
            for (const std::string& dir : dirs_)
                removeTree(dir);
        }
        std::lock_guard<std::mutex> hold(lock_);
        dirs_.clear();
        named_ = 0;
    }

    // A test may leave a directory without write or search permission (a
    // log that cannot be opened): given back to its owner first.
    static void removeTree(const std::string& dir)
    {
        namespace fs = std::filesystem;
        std::error_code ec;
        if (fs::remove_all(dir, ec) != static_cast<std::uintmax_t>(-1) && !ec)
            return;
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
        for (auto it = fs::recursive_directory_iterator(dir, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code ignored;
            if (it->is_directory(ignored) && !it->is_symlink(ignored))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
        fs::remove_all(dir, ec);
        if (ec)
            std::printf("Could not remove %s: %s\n", dir.c_str(), ec.message().c_str());
    }

    std::mutex lock_;
    std::vector<std::string> dirs_;
    size_t named_ = 0; // dirs_[0, named_) have been named for a failure
};

// Registered with the test program once, by the first tempDir: the
// listeners belong to GoogleTest, which deletes them at the end.
TempDirs& tempDirs()
{
    static TempDirs* dirs = [] {
        auto* d = new TempDirs;
        ::testing::UnitTest::GetInstance()->listeners().Append(d);
        return d;
    }();
    return *dirs;
}

} // namespace

RunResult run(const std::string& programPath, const RunOptions& opts)
{
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    if (opts.ttyOutput) {
        // out[0] is the master, out[1] the slave.
        if (openpty(&out[0], &out[1], nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        termios raw;
        tcgetattr(out[1], &raw);
        cfmakeraw(&raw);
        tcsetattr(out[1], TCSANOW, &raw);
        fcntl(out[0], F_SETFD, FD_CLOEXEC);
        fcntl(out[1], F_SETFD, FD_CLOEXEC);
    } else if (pipe2(out, O_CLOEXEC)) {
        throw std::runtime_error("pipe failed");
    }
    if (!opts.workdir.empty())
        mkdirs(opts.workdir);

    std::vector<std::string> envStrings = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    envStrings.insert(envStrings.end(), opts.env.begin(), opts.env.end());
    auto given = [&opts](const std::string& name) {
        for (const auto& e : opts.env)
            if (e.rfind(name + "=", 0) == 0)
                return true;
        return false;
    };
    // The programs read only on a low DRDY, and each result once: held to it.
    if (!given("ADS1256_SIM_STRICT"))
        envStrings.push_back("ADS1256_SIM_STRICT=drdy");
    // Sanitizer builds: pass their options through; and the emulator's
    // root of the target's libraries, unless the run names another (a
    // client of another package set).
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "QEMU_LD_PREFIX"}) {
        if (const char* v = getenv(name); v && !given(name))
            envStrings.push_back(std::string(name) + "=" + v);
    }
    // The kernel board's programs reach the machine's GPIO and SPI devices:
    // they only ever run with the emulated devices preloaded.
    std::string preloadSetting;
#ifdef TEST_PROGRAM_PRELOAD
    if (access(TEST_PROGRAM_PRELOAD, R_OK) != 0)
        throw std::runtime_error("the emulated devices are missing: " TEST_PROGRAM_PRELOAD);
    preloadSetting = "LD_PRELOAD=" TEST_PROGRAM_PRELOAD;
#endif
    std::vector<char*> envp;
    for (auto& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // Cross builds run under a user-mode emulator: the tests' children
    // must be started through it as well (a preload then goes to the
    // emulated program, not to the emulator).
    const char* emulator = getenv("TEST_PROGRAM_EMULATOR");
    std::vector<char*> argv;
    if (emulator && *emulator) {
        argv.push_back(const_cast<char*>(emulator));
        if (!preloadSetting.empty()) {
            argv.push_back(const_cast<char*>("-E"));
            argv.push_back(preloadSetting.data());
        }
    } else if (!preloadSetting.empty()) {
        envp.insert(envp.end() - 1, preloadSetting.data());
    }
    argv.push_back(const_cast<char*>(programPath.c_str()));
    for (const auto& a : opts.args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!opts.workdir.empty() && chdir(opts.workdir.c_str()) != 0)
            _exit(126);
        rlimit cap{opts.maxFileBytes, opts.maxFileBytes};
        setrlimit(RLIMIT_FSIZE, &cap);
        for (const auto& [resource, value] : opts.rlimits) {
            rlimit rl{value, value};
            setrlimit(resource, &rl);
        }
        // Whatever the test runner was started with (a shell's background
        // job ignores SIGINT and SIGQUIT): the signals a test sends work.
        for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE})
            signal(sig, SIG_DFL);
        if (opts.ignoreSigxfsz)
            signal(SIGXFSZ, SIG_IGN);
        for (int sig : opts.ignoredSignals)
            signal(sig, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int sig : opts.pendingSignals)
            sigaddset(&blocked, sig);
        sigprocmask(SIG_SETMASK, &blocked, nullptr);
        for (int sig : opts.pendingSignals)
            kill(getpid(), sig);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (opts.onStart)
        opts.onStart(pid);

    // The child may end without reading its input: never die of SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    int inFd = in[1];
    if (opts.input.empty() && opts.closeInput) {
        close(inFd);
        inFd = -1;
    } else {
        fcntl(inFd, F_SETFL, O_NONBLOCK);
    }

    RunResult result;
    const double deadline = monotonicSeconds() + opts.timeoutSec;
    bool outOpen = true, errOpen = true;
    char buf[65536];
    while (outOpen || errOpen) {
        pollfd fds[3];
        int n = 0;
        int outIdx = -1, errIdx = -1, inIdx = -1;
        if (outOpen) {
            fds[n] = {out[0], POLLIN, 0};
            outIdx = n++;
        }
        if (errOpen) {
            fds[n] = {err[0], POLLIN, 0};
            errIdx = n++;
        }
        if (inFd >= 0 && written < opts.input.size()) {
            fds[n] = {inFd, POLLOUT, 0};
            inIdx = n++;
        }
        int left = static_cast<int>((deadline - monotonicSeconds()) * 1000);
        if (left <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        int r = poll(fds, n, left < 1000 ? left : 1000);
        if (r < 0 && errno != EINTR)
            break;
        if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write(inFd, opts.input.data() + written, opts.input.size() - written);
            if (w > 0)
                written += static_cast<size_t>(w);
            else if (w < 0 && errno != EAGAIN)
                written = opts.input.size();
            if (written == opts.input.size() && opts.closeInput) {
                close(inFd);
                inFd = -1;
            }
        }
        if (outIdx >= 0 && (fds[outIdx].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t got = read(out[0], buf, sizeof buf);
            if (got > 0) {
                result.out.append(buf, static_cast<size_t>(got));
                if (opts.interruptWhen && !result.interrupted && opts.interruptWhen(result.out)) {
                    if (opts.interruptDelayMs > 0)
                        usleep(static_cast<useconds_t>(opts.interruptDelayMs) * 1000);
                    if (opts.interruptWhenWaiting)
                        waitUntilSleeping(pid);
                    kill(pid, opts.interruptSignal);
                    result.interrupted = true;
                }
                if (opts.closeOutputAfter > 0 && result.out.size() >= opts.closeOutputAfter)
                    outOpen = false; // closed below: the display has gone away
            } else {
                outOpen = false;
            }
            if (!outOpen) {
                close(out[0]);
                out[0] = -1;
            }
        }
        if (errIdx >= 0 && (fds[errIdx].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t got = read(err[0], buf, sizeof buf);
            if (got > 0)
                result.err.append(buf, static_cast<size_t>(got));
            else
                errOpen = false;
        }
        if (result.out.size() + result.err.size() > opts.maxOutputBytes) {
            result.outputCapped = true;
            kill(pid, SIGKILL);
            break;
        }
    }
    if (inFd >= 0)
        close(inFd);
    if (out[0] >= 0)
        close(out[0]);
    close(err[0]);

    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        result.signal = WTERMSIG(wstatus);
    return result;
}

RunOptions simulated(std::vector<std::string> extra)
{
    RunOptions o;
    o.env = {"ADS1256_SIM_TIME=virtual"};
    o.env.insert(o.env.end(), extra.begin(), extra.end());
    o.timeoutSec = 120;
    return o;
}

std::string threadsCannotRun(const std::string& program)
{
    const char* emulator = getenv("TEST_PROGRAM_EMULATOR");
    if (!emulator || !*emulator)
        return "";
    // Dynamically linked: the ELF file names a program interpreter.
    const std::string elf = readFile(program);
    bool dynamic = false;
    if (elf.size() >= 0x40 && elf.compare(0, 4,
                                          "\x7f"
                                          "ELF") == 0) {
        const bool is64 = elf[4] == 2;
        auto word = [&](size_t at, size_t bytes) {
            uint64_t v = 0;
            for (size_t i = 0; i < bytes && at + i < elf.size(); ++i)
                v |= (uint64_t)(uint8_t)elf[at + i] << (8 * i);
            return v;
        };
        const uint64_t phoff = is64 ? word(0x20, 8) : word(0x1C, 4);
        const uint64_t phentsize = is64 ? word(0x36, 2) : word(0x2A, 2);
        const uint64_t phnum = is64 ? word(0x38, 2) : word(0x2C, 2);
        for (uint64_t i = 0; i < phnum; ++i)
            if (word(phoff + i * phentsize, 4) == 3) // PT_INTERP
                dynamic = true;
    }
    if (!dynamic)
        return "";
    FILE* version = popen((std::string("'") + emulator + "' --version 2>/dev/null").c_str(), "r");
    int major = 0;
    if (version) {
        if (fscanf(version, "qemu-%*s version %d", &major) != 1)
            major = 0;
        pclose(version);
    }
    if (major == 0 || major >= 8)
        return "";
    return std::string(emulator) + " (qemu " + std::to_string(major) +
           ") hangs dynamically linked programs that start a thread: " + program;
}

std::string program(const char* name)
{
    return std::string(TEST_BUILD_DIR) + "/" + name;
}

std::string tempDir(const char* tag)
{
    static std::atomic<int> serial{0};
    const char* root = getenv("TMPDIR");
    std::string dir = std::string(root && *root ? root : "/tmp") + "/ads1256-test-" +
                      std::to_string(getpid()) + "-" + std::to_string(serial++) + "-" + tag;
    // Removed in-process, not by a shell: TMPDIR comes from outside and
    // must not turn into a command.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec)
        throw std::runtime_error("cannot clear " + dir + ": " + ec.message());
    mkdirs(dir);
    tempDirs().add(dir);
    return dir;
}

std::string readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            result.push_back(text.substr(start));
            break;
        }
        result.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return result;
}

size_t count(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + needle.size()))
        n++;
    return n;
}

bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string lastBytes(const std::string& text, size_t n)
{
    return text.size() > n ? text.substr(text.size() - n) : text;
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

unsigned testSeed()
{
    const char* given = getenv("ADS1256_TEST_SEED");
    unsigned seed;
    if (given && *given) {
        char* end = nullptr;
        errno = 0;
        unsigned long v = strtoul(given, &end, 10);
        if (*end != '\0' || errno != 0 || v > UINT_MAX)
            throw std::runtime_error(std::string("ADS1256_TEST_SEED is not a seed: ") + given);
        seed = (unsigned)v;
    } else {
        seed = std::random_device{}();
    }
    std::printf("ADS1256_TEST_SEED=%u%s\n", seed,
                given && *given ? " (given)" : " (set it to replay this run)");
    std::fflush(stdout);
    return seed;
}

} // namespace testsupport
