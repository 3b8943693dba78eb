// SPDX-License-Identifier: GPL-3.0-or-later
// What the launchers of the emulated machines share (pi_emulator for the
// emulated Pi, kernel_emulator for the emulated kernel devices): each starts
// one program, native or of another architecture, with its machine's
// preload library, sealed from the hardware of the machine it runs on.
//
//   1. The program's architecture comes from its ELF header (a script's from
//      its interpreter's). A program of the launcher's own architecture runs
//      directly; an armhf, arm64 (or x86) one through qemu-user (qemu-arm,
//      qemu-aarch64), found on PATH. A launcher that itself runs under
//      qemu-user, where the kernel cannot run its own architecture, falls
//      back to qemu the same way.
//   2. The preload library for that architecture's multiarch triplet T is
//      looked up beside the launcher, never at a path fixed at build time:
//        <launcher's directory>/../lib/T/ads1256-emulator/<library>  installed
//        <launcher's directory>/ads1256-emulator/T/<library>         build tree
//      (the build links there its own library and those of the builds of
//      the other architectures).
//   3. The program runs sealed from the host, by construction: in mount,
//      PID and network namespaces of its own (a user namespace as well when
//      the launcher is not root, or when root may not make them alone).
//      - Mounts: the host's /dev/mem, /dev/gpiomem*, /dev/gpiochip*,
//        /dev/spidev* and /sys/class/gpio cannot be opened, whatever way the
//        program takes (a static program, a raw system call): every such
//        node is covered by a mount of itself that allows no device access
//        (nodev), the sysfs directories by an empty read-only tmpfs; every
//        FIFO and socket through which a daemon could drive the hardware
//        (any under /dev but the system log's, those of pigpio, lgpio and
//        any other named for GPIO or SPI under /run) by the null device on
//        such a mount. The mounts are private before the first cover, so
//        that none shows on the host; in a chroot whose "/" is no mount of
//        its own, each mount in view is made private instead, and a node
//        on the outer mount is refused.
//      - PID: the program is process 2 of its own namespace, under a
//        process 1 that passes signals on and reaps; every /proc mount is
//        replaced by one of that namespace (in a mount namespace of those
//        two, so that the launcher keeps its own /proc), so that no other
//        process, nor its root directory (/proc/PID/root/dev/mem), can be
//        reached. The launcher itself stays outside it.
//      - Network: loopback alone (up), unless kNetworkVariable is "host":
//        then the host's network, and with it any daemon on its ports
//        (pigpiod's 8888), is reachable, and the launcher says so.
//      The covers are made before the program starts and it has no right to
//      remove them: not root, it has no capability left after its exec; as
//      root it loses CAP_SYS_ADMIN, CAP_MKNOD, CAP_SYS_RAWIO and
//      CAP_SYS_PTRACE for good (bounding set), and no program it starts can
//      gain a privilege (no_new_privs: set-user-ID bits do nothing).
//      Where no namespace can be made, the launcher refuses to start the
//      program if the host has any of those devices, and starts it as it is
//      where the host has none.
//   4. It waits for the emulation's handshake (preload.h, kReadyFdVariable)
//      and ends with the program's status: 125 and one line on standard
//      error when the launcher refused or the emulation did not take hold
//      (a static program, which no preload reaches, runs sealed and is then
//      reported), 127 when the program cannot be started, 2 for a usage
//      error or a malformed setting. (An emulation that stops a run ends it
//      with a status of its own, 69: see the machines.)
#ifndef SIM_LAUNCHER_H
#define SIM_LAUNCHER_H

namespace sim {
namespace launcher {

struct Machine {
    const char* name;    // the launcher's name in its messages: "pi_emulator"
    const char* library; // its preload library's file name
    const char* what;    // "the emulated Pi", for the messages
    const char* usage;   // the lines after "usage: NAME PROGRAM [ARGS...]"
    // GLIBC_TUNABLES for an x86-64 program, added to the caller's, or null.
    const char* x86Tunables;
};

// Status of a refused start.
constexpr int kRefused = 125;

// The program's network: "loopback" (the default) or "host".
constexpr const char* kNetworkVariable = "ADS1256_SIM_NETWORK";

// The whole launcher: never returns but through the program's status.
int run(const Machine& machine, int argc, char** argv);

} // namespace launcher
} // namespace sim

#endif
