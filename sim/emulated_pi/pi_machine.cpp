// SPDX-License-Identifier: GPL-3.0-or-later
// The emulated Raspberry Pi: /dev/mem, /dev/gpiomem and the device-tree
// ranges file as the bcm2835 library expects them, and the fault handler
// that turns every access to the mapped peripheral block into an access to
// the emulated registers.
//
// The library gets a mapping without any access rights. Each load or store
// it makes to a register faults; the handler decodes the faulting
// instruction, checks that it names the faulting address, performs the
// access on the emulated register (a load's result goes into the
// instruction's destination register) and moves the program counter past
// it. The page never opens, so no access can slip by unseen. On armhf and
// arm64 it then runs on the instructions that follow while they are in the
// exactly emulated subset of interpret.h (the accesses to registers among
// them performed as their faults would have been), and returns where the
// first one outside it stands.
//
// What the handler reads is published to it as the language requires: the
// handler runs in the thread it interrupts, but the compiler knows nothing
// of that, and may move plain stores past the access that faults (GCC 14
// did, at -O2, with the self-test's region). So a region's fields are
// written before the region is counted in, by a release store of the count
// that the handler loads with acquire, and the fault counter is an atomic;
// both are lock-free, which is what makes atomics usable in a signal
// handler. Everything else the handler reaches (the emulated registers, the
// board, its clock) is changed outside the handler only by this library's
// own entry points, which the program calls (an opaque call: no access of
// the program moves across it), and the signal fences at the handler's
// entry and exit, and around the self-test's probe, order the rest.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "bcm2835_block.h"
#include "decode.h"
#include "interpret.h"
#include "preload.h"
#include "board.h"

namespace sim {
namespace {

using preload::die;
using preload::say;

// A region's fields do not change while it is counted in g_regionCount
// (live is the machine's own, never read by the handler).
struct Region {
    uintptr_t start = 0;
    size_t length = 0;
    uint32_t firstOffset = 0; // offset in the peripheral block of the region's first byte
    bool live = false;        // munmap not yet called
    bool probe = false;       // the self-test's page: loads give kProbeValue
};

constexpr uint32_t kProbeValue = 0x1256ABCD;

constexpr int kMaxRegions = 4;
Region g_regions[kMaxRegions];
// The regions the handler may look at: g_regions[0, count). Stored with
// release once a region's fields are written, loaded with acquire.
std::atomic<int> g_regionCount{0};
const pi::Model* g_model = nullptr;
// Faults handled, each a register access.
std::atomic<uint64_t> g_faults{0};
// Instructions run on after a fault, and the register accesses among them.
std::atomic<uint64_t> g_runOn{0};
std::atomic<uint64_t> g_runOnAccesses{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free,
              "the fault handler needs lock-free atomics");

// Hexadecimal without stdio, for the messages of the fault handler.
void hex(char* out, uint64_t v)
{
    static const char digits[] = "0123456789abcdef";
    char tmp[17];
    int n = 0;
    do {
        tmp[n++] = digits[v & 15];
        v >>= 4;
    } while (v);
    out[0] = '0';
    out[1] = 'x';
    for (int i = 0; i < n; ++i)
        out[2 + i] = tmp[n - 1 - i];
    out[2 + n] = '\0';
}

[[noreturn]] void stopRun(const char* line);

// An access the handler cannot perform (an instruction it does not decode):
// the run ends as for an unemulated register, one line naming the
// instruction by its address and first bytes, the report written.
[[noreturn]] void stop(const char* what, uintptr_t pc, uintptr_t addr)
{
    static char line[256];
    static const char digits[] = "0123456789abcdef";
    char a[24], b[24];
    hex(a, pc);
    hex(b, addr);
    size_t n = 0;
    auto put = [&](const char* s) {
        while (*s && n + 1 < sizeof line)
            line[n++] = *s++;
    };
    put("instruction not emulated: ");
    put(what);
    put(" (");
    const uint8_t* code = reinterpret_cast<const uint8_t*>(pc);
#if defined(__x86_64__)
    const int kShown = 8; // the decoder looks at up to 15; the start names it
#else
    const int kShown = 4;
#endif
    for (int i = 0; i < kShown; ++i) {
        char byte[4] = {digits[code[i] >> 4], digits[code[i] & 15], i + 1 < kShown ? ' ' : '\0', '\0'};
        put(byte);
    }
    put(" at ");
    put(a);
    put(", address ");
    put(b);
    put(")");
    line[n] = '\0';
    stopRun(line);
}

Region* regionAt(uintptr_t addr)
{
    int count = g_regionCount.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
        Region& r = g_regions[i];
        if (addr >= r.start && addr - r.start < r.length)
            return &r;
    }
    return nullptr;
}

void* mapBlock(size_t length, off_t offset, bool wholeBlock)
{
    // /dev/mem: the block at its physical address. /dev/gpiomem: the GPIO
    // block at offset 0, whatever the model.
    if (wholeBlock ? (uint64_t)offset != g_model->base || length > g_model->size : offset != 0) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    int count = g_regionCount.load(std::memory_order_relaxed);
    if (count == kMaxRegions) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    void* p = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return p;
    Region& r = g_regions[count];
    r.start = (uintptr_t)p;
    r.length = length;
    r.firstOffset = wholeBlock ? 0 : pi::kGpioBlock;
    r.probe = false;
    r.live = true;
    pi::mapped(wholeBlock);
    // The region and the registers' new state, then the region counted in:
    // the program's first access (after this call returns) finds both.
    g_regionCount.store(count + 1, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return p;
}

void* mapMem(void*, size_t length, int, int, off_t offset)
{
    return mapBlock(length, offset, true);
}
void* mapGpioMem(void*, size_t length, int, int, off_t offset)
{
    return mapBlock(length, offset, false);
}
int openAllowed(void*, int)
{
    return 0;
}

// munmap of a region of ours: the registers are released, but the range
// stays reserved without access, so that a later access is caught and
// reported instead of landing in whatever the process maps there next.
bool unmapBlock(void* addr, size_t)
{
    Region* r = regionAt((uintptr_t)addr);
    if (!r || r->start != (uintptr_t)addr)
        return false;
    if (r->live) {
        r->live = false;
        pi::released();
        std::atomic_signal_fence(std::memory_order_seq_cst);
        // bcm2835_close: the programs' SIGINT handlers end with _exit right
        // after it, so the trace and the report are written now (and again
        // at a normal exit).
        if (board().writesFiles) {
            SignalHold hold(true);
            finishRun();
        } else {
            sayIfBehind(); // the one line of a run that writes no files
        }
    }
    return true;
}

// ---- The fault handler ------------------------------------------------------------

uint32_t perform(const decode::Access& a, const Region& region, uint32_t offset, uint32_t stored)
{
    if (region.probe)
        return kProbeValue;
    if (a.store) {
        pi::write(offset, stored);
        return 0;
    }
    return pi::read(offset);
}

// ---- Running on after a fault -----------------------------------------------------

// The handler runs on a stack of its own in the thread that installed it:
// the program's stack just below its stack pointer, where the kernel would
// otherwise put the signal frame, is where the instructions run on push.
// Other threads, and a handler of the program's that borrows this stack,
// are not run on.
alignas(16) char g_handlerStack[1 << 20];

// ADS1256_SIM_RUN_ON=0: every access by its own fault (set before the
// handler is installed, never changed after).
bool g_runOnEnabled = true;

#if defined(__arm__) || defined(__aarch64__)
// At most this many instructions a fault: a loop that never leaves the
// subset still returns from the signal, so that signals are taken and real
// time goes on.
constexpr unsigned kRunOnLimit = 2048;

bool onHandlerStack(uintptr_t a)
{
    return a - (uintptr_t)g_handlerStack < sizeof g_handlerStack;
}

bool plainMemory(void*, uint64_t address, unsigned size)
{
    return !regionAt((uintptr_t)address) && !regionAt((uintptr_t)(address + size - 1)) &&
           !onHandlerStack((uintptr_t)address) && !onHandlerStack((uintptr_t)(address + size - 1));
}

// Ordinary memory, as the instruction would access it: one access of its size.
uint64_t readMemory(void*, uint64_t address, unsigned size)
{
    const void* p = reinterpret_cast<const void*>((uintptr_t)address);
    switch (size) {
    case 1:
        return *static_cast<const volatile uint8_t*>(p);
    case 2: {
        uint16_t v;
        memcpy(&v, p, 2);
        return v;
    }
    case 4: {
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    }
    default: {
        uint64_t v;
        memcpy(&v, p, 8);
        return v;
    }
    }
}

void writeMemory(void*, uint64_t address, unsigned size, uint64_t value)
{
    void* p = reinterpret_cast<void*>((uintptr_t)address);
    switch (size) {
    case 1:
        *static_cast<volatile uint8_t*>(p) = (uint8_t)value;
        break;
    case 2: {
        uint16_t v = (uint16_t)value;
        memcpy(p, &v, 2);
        break;
    }
    case 4: {
        uint32_t v = (uint32_t)value;
        memcpy(p, &v, 4);
        break;
    }
    default:
        memcpy(p, &value, 8);
        break;
    }
}

bool deviceAccess(void*, uint64_t address, bool store, uint32_t& value)
{
    const Region* region = regionAt((uintptr_t)address);
    if (!region)
        return false; // no register: the handler's own stack
    decode::Access a;
    a.store = store;
    uint32_t v = perform(a, *region, region->firstOffset + (uint32_t)(address - region->start), value);
    if (!store)
        value = v;
    g_runOnAccesses.fetch_add(1, std::memory_order_relaxed);
    return true;
}

interpret::Memory runOnMemory()
{
    interpret::Memory m;
    m.plain = plainMemory;
    m.read = readMemory;
    m.write = writeMemory;
    m.device = deviceAccess;
    return m;
}

// Whether this fault may run on: the handler on its own stack, the program
// not.
bool mayRunOn(uintptr_t programSp)
{
    char here;
    return g_runOnEnabled && onHandlerStack((uintptr_t)&here) && !onHandlerStack(programSp) &&
           !onHandlerStack(programSp - 4096);
}
#endif

void onFault(int, siginfo_t* si, void* context)
{
    int savedErrno = errno;
    // Whatever the interrupted code stored before the faulting access is
    // seen here, and what the handler stores is seen after it returns.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    uintptr_t addr = (uintptr_t)si->si_addr;
    Region* region = regionAt(addr);
    if (!region) {
        // Not the peripheral block: the program's own fault takes its
        // default course once the instruction runs again.
        signal(SIGSEGV, SIG_DFL);
        errno = savedErrno;
        return;
    }
    ucontext_t* uc = static_cast<ucontext_t*>(context);
    uint32_t offset = region->firstOffset + (uint32_t)(addr - region->start);
#if defined(__x86_64__)
    static const int kRegs[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                                  REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
    greg_t* gr = uc->uc_mcontext.gregs;
    uint64_t regs[16];
    for (int i = 0; i < 16; ++i)
        regs[i] = (uint64_t)gr[kRegs[i]];
    uintptr_t pc = (uintptr_t)gr[REG_RIP];
    decode::Access a = decode::x86_64(reinterpret_cast<const uint8_t*>(pc), 15, regs, pc);
    if (a.refused)
        stop(a.refused, pc, addr);
    if (a.address != addr || (addr & 3))
        stop(addr & 3 ? "unaligned register access" : "decoded address is not the faulting one", pc, addr);
    uint32_t v = perform(a, *region, offset, a.reg < 0 ? a.immediate : (uint32_t)regs[a.reg]);
    if (!a.store)
        gr[kRegs[a.reg]] = (greg_t)(uint64_t)v; // a 32-bit load clears the upper half
    gr[REG_RIP] = (greg_t)(pc + a.length);
    g_faults.fetch_add(1, std::memory_order_relaxed);
#elif defined(__arm__)
    mcontext_t& m = uc->uc_mcontext;
    unsigned long* r = &m.arm_r0; // r0 to r10, fp, ip, sp, lr, pc in order
    uint32_t regs[16];
    for (int i = 0; i < 16; ++i)
        regs[i] = (uint32_t)r[i];
    uintptr_t pc = m.arm_pc;
    if (!(m.arm_cpsr & 0x20))
        stop("register access from an ARM-state instruction (only Thumb-2 is decoded)", pc, addr);
    decode::Access a = decode::thumb(reinterpret_cast<const uint8_t*>(pc), 4, regs);
    if (a.refused)
        stop(a.refused, pc, addr);
    if (a.address != addr || (addr & 3))
        stop(addr & 3 ? "unaligned register access" : "decoded address is not the faulting one", pc, addr);
    uint32_t v = perform(a, *region, offset, regs[a.reg]);
    if (!a.store)
        r[a.reg] = v;
    m.arm_pc = pc + a.length;
    m.arm_cpsr = decode::advanceIt((uint32_t)m.arm_cpsr);
    // Counted before running on: the code that follows may look at it.
    g_faults.fetch_add(1, std::memory_order_relaxed);
    if (mayRunOn(m.arm_sp)) {
        interpret::Thumb s;
        for (int i = 0; i < 16; ++i)
            s.r[i] = (uint32_t)r[i];
        s.cpsr = (uint32_t)m.arm_cpsr;
        interpret::Memory mem = runOnMemory();
        unsigned n = interpret::thumb(s, mem, kRunOnLimit);
        for (int i = 0; i < 16; ++i)
            r[i] = s.r[i];
        m.arm_cpsr = s.cpsr;
        g_runOn.fetch_add(n, std::memory_order_relaxed);
    }
#elif defined(__aarch64__)
    mcontext_t& m = uc->uc_mcontext;
    uint64_t regs[32];
    for (int i = 0; i < 31; ++i)
        regs[i] = m.regs[i];
    regs[31] = m.sp;
    uintptr_t pc = m.pc;
    uint32_t insn;
    memcpy(&insn, reinterpret_cast<const void*>(pc), 4);
    decode::Access a = decode::a64(insn, regs);
    if (a.refused)
        stop(a.refused, pc, addr);
    if (a.address != addr || (addr & 3))
        stop(addr & 3 ? "unaligned register access" : "decoded address is not the faulting one", pc, addr);
    uint32_t v = perform(a, *region, offset, a.reg < 0 ? 0 : (uint32_t)regs[a.reg]);
    if (!a.store && a.reg >= 0)
        m.regs[a.reg] = v;
    m.pc = pc + 4;
    // Counted before running on: the code that follows may look at it.
    g_faults.fetch_add(1, std::memory_order_relaxed);
    if (mayRunOn(m.sp)) {
        interpret::A64 s;
        for (int i = 0; i < 31; ++i)
            s.x[i] = m.regs[i];
        s.sp = m.sp;
        s.pc = m.pc;
        s.nzcv = m.pstate & 0xF0000000u;
        interpret::Memory mem = runOnMemory();
        unsigned n = interpret::a64(s, mem, kRunOnLimit);
        for (int i = 0; i < 31; ++i)
            m.regs[i] = s.x[i];
        m.sp = s.sp;
        m.pc = s.pc;
        m.pstate = (m.pstate & ~0xF0000000ull) | (s.nzcv & 0xF0000000u);
        g_runOn.fetch_add(n, std::memory_order_relaxed);
    }
#else
#error "the emulated Pi decodes x86-64, Thumb-2 and AArch64 only"
#endif
    std::atomic_signal_fence(std::memory_order_seq_cst);
    errno = savedErrno;
}

// Before the program runs: a load from a page without access rights must
// come back through the handler with the emulated value, on this machine
// and under this emulator. Otherwise nothing the program does can be trusted.
void selfTest()
{
    void* p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    int count = g_regionCount.load(std::memory_order_relaxed);
    if (p == MAP_FAILED || count == kMaxRegions)
        die("ads1256 emulator: self-test: no page to test with\n");
    Region& r = g_regions[count];
    r.start = (uintptr_t)p;
    r.length = 4096;
    r.firstOffset = 0;
    r.live = false;
    r.probe = true;
    g_regionCount.store(count + 1, std::memory_order_release);
    uint64_t faults = g_faults.load(std::memory_order_relaxed);
    // The probe page is published before the load, and the load's result
    // and the handler's count are looked at after it.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    uint32_t v = *static_cast<volatile uint32_t*>(p);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (v != kProbeValue || g_faults.load(std::memory_order_relaxed) != faults + 1)
        die("ads1256 emulator: self-test: a register load did not come back through the fault handler\n");
    g_regionCount.store(count, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_faults.store(faults, std::memory_order_relaxed);
    r = Region();
    using Munmap = int (*)(void*, size_t);
    (void)reinterpret_cast<Munmap>(dlsym(RTLD_NEXT, "munmap"))(p, 4096);
}

void addReport(TextOut& o)
{
    pi::checkReport(o);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    o << "faults: ";
    o.dec(g_faults.load(std::memory_order_relaxed)) << "\n";
    o << "run on after a fault: ";
    o.dec(g_runOn.load(std::memory_order_relaxed)) << " instructions, ";
    o.dec(g_runOnAccesses.load(std::memory_order_relaxed)) << " register accesses\n";
}

// The run ends here: an unemulated register, or the watchdog. SIGSEGV is
// let through again, so that exit handlers that still release the board
// through its registers are served (the block only records those).
[[noreturn]] void stopRun(const char* line)
{
    say("ads1256 emulator: ");
    say(line);
    say("\n");
    sigset_t segv;
    sigemptyset(&segv);
    sigaddset(&segv, SIGSEGV);
    pthread_sigmask(SIG_UNBLOCK, &segv, nullptr);
    exit(pi::kStoppedStatus);
}

// ADS1256_SIM_WATCHDOG: seconds of board time, a decimal number, 0 for none.
bool parseSeconds(const char* name, uint64_t& outNs)
{
    const char* s = getenv(name);
    if (!s)
        return true;
    if (!*s || strspn(s, "0123456789.") != strlen(s) || strchr(s, '.') != strrchr(s, '.'))
        return false;
    double v = strtod(s, nullptr);
    if (v > 1e6)
        return false;
    outNs = (uint64_t)(v * 1e9 + 0.5);
    return true;
}

bool parseFlag(const char* name, bool& out)
{
    const char* s = getenv(name);
    if (!s)
        return true;
    if (strcmp(s, "0") && strcmp(s, "1"))
        return false;
    out = s[0] == '1';
    return true;
}

// The device tree's soc/ranges: child bus address 0x7E000000, then the
// parent (physical) address and the size, big-endian; the Pi 4's parent
// address takes two cells.
unsigned char g_ranges[16];

void be32(unsigned char* p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

} // namespace

void machineStart()
{
    int number = 2;
    if (const char* s = getenv("ADS1256_SIM_PI")) {
        if (strlen(s) != 1 || !pi::model(s[0] - '0'))
            settingError(std::string("ADS1256_SIM_PI: bad value '") + s + "'");
        number = s[0] - '0';
    }
    preload::identifyBoard(number);
    pi::Settings settings;
    settings.model = g_model = pi::model(number);
    // The one precedence of the core clock: ADS1256_SIM_CORE_CLOCK when
    // given, otherwise the model's.
    settings.coreClockGiven = getenv("ADS1256_SIM_CORE_CLOCK") != nullptr;
    auto bad = [](const char* name) {
        settingError(std::string(name) + ": bad value '" + getenv(name) + "'");
    };
    if (!parseFlag("ADS1256_SIM_TRACE_REGISTERS", settings.traceRegisters))
        bad("ADS1256_SIM_TRACE_REGISTERS");
    if (const char* s = getenv("ADS1256_SIM_UNEMULATED")) {
        if (strcmp(s, "stop") && strcmp(s, "record"))
            bad("ADS1256_SIM_UNEMULATED");
        settings.stopOnUnemulated = strcmp(s, "stop") == 0;
    }
    if (!parseSeconds("ADS1256_SIM_WATCHDOG", settings.watchdogNs))
        bad("ADS1256_SIM_WATCHDOG");
    if (!parseFlag("ADS1256_SIM_RUN_ON", g_runOnEnabled))
        bad("ADS1256_SIM_RUN_ON");
    settings.stop = stopRun;
    pi::start(settings);

    const char* rangesPath = "/proc/device-tree/soc/ranges";
    be32(g_ranges, 0x7E000000u);
    if (g_model->rangesBytes == 12) {
        be32(g_ranges + 4, g_model->base);
        be32(g_ranges + 8, g_model->size);
        preload::addFile(rangesPath, g_ranges, 12);
    } else if (g_model->rangesBytes == 16) {
        be32(g_ranges + 4, 0);
        be32(g_ranges + 8, g_model->base);
        be32(g_ranges + 12, g_model->size);
        preload::addFile(rangesPath, g_ranges, 16);
    } else {
        preload::hidePath(rangesPath);
    }

    Fault fault = board().config.fault;
    if (fault == Fault::NoMem) {
        preload::hidePath("/dev/mem");
        preload::hidePath("/dev/gpiomem");
    } else {
        preload::Device mem{};
        mem.path = "/dev/mem";
        mem.open = openAllowed;
        mem.mmap = mapMem;
        preload::addDevice(mem);
        preload::Device gpiomem = mem;
        gpiomem.path = "/dev/gpiomem";
        gpiomem.mmap = mapGpioMem;
        preload::addDevice(gpiomem);
    }
    if (fault == Fault::NoRoot && !preload::uidSet())
        preload::setEmulatedUid(1000);
    preload::setUnmapHook(unmapBlock);

    stack_t st;
    memset(&st, 0, sizeof st);
    st.ss_sp = g_handlerStack;
    st.ss_size = sizeof g_handlerStack;
    if (sigaltstack(&st, nullptr) != 0)
        die("ads1256 emulator: cannot give the fault handler its stack\n");
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = onFault;
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    // Nothing may interrupt a register access half done: the program's
    // SIGINT handler releases the board through these same registers.
    sigfillset(&sa.sa_mask);
    if (sigaction(SIGSEGV, &sa, nullptr) != 0)
        die("ads1256 emulator: cannot install the fault handler\n");

    board().reportSection = addReport;
    selfTest();
}

} // namespace sim
