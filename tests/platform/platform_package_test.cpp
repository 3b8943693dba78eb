// SPDX-License-Identifier: GPL-3.0-or-later
// The Debian package of the real-board programs, as a Pi user gets it:
// unpacked the way dpkg installs it, its ad_scan started on this machine,
// which has no /dev/mem, must say why the library failed and stop. The
// kernel board's package: its programs run on the emulated kernel devices.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <set>
#include <sstream>
#include <string>

#include "run_program.h"

using namespace testsupport;

namespace {

// The one package cpack wrote into the build directory ("" if none or many).
std::string packageFile()
{
    std::string found;
    int n = 0;
    if (DIR* d = opendir(PACKAGE_DIR)) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.rfind(PACKAGE_NAME "_", 0) == 0 && name.size() > 4 &&
                name.substr(name.size() - 4) == ".deb") {
                found = std::string(PACKAGE_DIR) + "/" + name;
                n++;
            }
        }
        closedir(d);
    }
    return n == 1 ? found : "";
}

std::string shell(const std::string& command)
{
    std::string text;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            text.append(buf, n);
        if (pclose(p) != 0)
            text += "\n(command failed)";
    }
    return text;
}

class DebPackage : public ::testing::Test {
protected:
    void SetUp() override
    {
        deb_ = packageFile();
        ASSERT_FALSE(deb_.empty()) << "no single " PACKAGE_NAME "_*.deb in " PACKAGE_DIR;
    }
    std::string field(const char* name)
    {
        return shell(std::string(DPKG_DEB) + " -f '" + deb_ + "' " + name);
    }
    // The package unpacked the way dpkg installs it.
    std::string unpacked()
    {
        std::string root = tempDir("deb-root");
        EXPECT_EQ(shell(std::string(DPKG_DEB) + " -x '" + deb_ + "' '" + root + "'"), "");
        return root;
    }
    std::string deb_;
};

// The package names of a Depends field ("libc6 (>= 2.34), libgpiod2 (>= 1.1)").
std::set<std::string> dependedOn(const std::string& depends)
{
    std::set<std::string> names;
    std::istringstream in(depends);
    std::string item;
    while (std::getline(in, item, ',')) {
        size_t from = item.find_first_not_of(" \n");
        if (from == std::string::npos)
            continue;
        size_t to = item.find_first_of(" (\n", from);
        names.insert(item.substr(from, to == std::string::npos ? std::string::npos : to - from));
    }
    return names;
}

// Whether dpkg here installs packages of the package's architecture: its
// own, or a foreign one added (a cross build's armhf or arm64).
bool installsArchitecture()
{
    std::string native = shell("dpkg --print-architecture");
    std::string foreign = "\n" + shell("dpkg --print-foreign-architectures");
    return native == PACKAGE_ARCH "\n" || foreign.find("\n" PACKAGE_ARCH "\n") != std::string::npos;
}

// The package as apt would install it on this machine, simulated: the
// dependencies dpkg-shlibdeps wrote must be met by this release's packages.
// The build needed the -dev packages, which pull in the run-time libraries,
// so nothing else is to be installed with it and nothing removed.
TEST_F(DebPackage, InstallsOnTheReleaseItWasBuiltOn)
{
    if (shell("command -v apt-get").empty())
        GTEST_SKIP() << "no apt-get here";
    if (!installsArchitecture())
        GTEST_SKIP() << "dpkg here does not install " PACKAGE_ARCH " packages";
    std::string out =
        shell("LC_ALL=C apt-get install --simulate --no-install-recommends '" + deb_ + "' 2>&1");
    std::set<std::string> installed, removed;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string action, name;
        words >> action >> name;
        name = name.substr(0, name.find(':'));
        if (action == "Inst")
            installed.insert(name);
        else if (action == "Remv" && name != "ads1256-logger")
            removed.insert(name); // the kernel board's package replaces the other board's
    }
    EXPECT_EQ(installed, std::set<std::string>{PACKAGE_NAME}) << out;
    EXPECT_TRUE(removed.empty()) << out;
    EXPECT_EQ(out.find("(command failed)"), std::string::npos) << out;
}

// Either board's package: the manual pages, the copyright file and the
// changelog where Debian keeps them, and the service.
TEST_F(DebPackage, CarriesItsDocumentsAndTheService)
{
    std::string files = shell(std::string(DPKG_DEB) + " -c '" + deb_ + "'");
    for (const char* prog : {"ad_scan", "ad_logger", "ad_logger_3col"})
        EXPECT_NE(files.find(std::string("./usr/share/man/man1/") + prog + ".1.gz\n"), std::string::npos)
            << prog << "\n"
            << files;
    for (const char* file :
         {"./usr/share/doc/" PACKAGE_NAME "/copyright\n", "./usr/share/doc/" PACKAGE_NAME "/changelog.gz\n",
          "./usr/lib/systemd/system/ads1256-logger.service\n"})
        EXPECT_NE(files.find(file), std::string::npos) << file << files;
}

// What a package's manual pages and changelog say of its board: one fact
// per case, a text the file must hold or must not.
struct DocFact {
    const char* name;
    const char* file; // gzipped, in the package
    const char* present;
    const char* absent;
};

void PrintTo(const DocFact& f, std::ostream* os)
{
    *os << f.name;
}

class PackageDocs : public DebPackage, public ::testing::WithParamInterface<DocFact> {};

TEST_P(PackageDocs, TrueOfTheBoard)
{
    const DocFact& f = GetParam();
    std::string text = shell(std::string(DPKG_DEB) + " --fsys-tarfile '" + deb_ + "' | tar -xO ./usr/share/" +
                             f.file + " | gzip -dc");
    ASSERT_EQ(text.find("(command failed)"), std::string::npos) << f.file << "\n" << text;
    if (*f.present) {
        EXPECT_NE(text.find(f.present), std::string::npos) << f.file << " lacks: " << f.present;
    }
    if (*f.absent) {
        EXPECT_EQ(text.find(f.absent), std::string::npos) << f.file << " says: " << f.absent;
    }
}

#define PAGE(prog) "man/man1/" prog ".1.gz"
#define CHANGELOG "doc/" PACKAGE_NAME "/changelog.gz"
const DocFact kBoardFacts[] = {
#ifdef PACKAGE_FOR_KERNEL_BOARD
    {"ScanWithoutSudo", PAGE("ad_scan"), ".B ad_scan\n", "sudo"},
    {"LoggerWithoutSudo", PAGE("ad_logger"), ".B ad_logger\n", "sudo"},
    {"Logger3colWithoutSudo", PAGE("ad_logger_3col"), ".B ad_logger_3col\n", "sudo"},
    {"ScanNamesTheSpiDevice", PAGE("ad_scan"), ".I /dev/spidev0.0\n", "/dev/mem"},
    {"LoggerNamesTheGpioChips", PAGE("ad_logger"), ".I /dev/gpiochip*\n", "must run as root"},
    {"ScanNamesTheGroups", PAGE("ad_scan"), ".B spi\nand\n.B gpio\n", ""},
    {"ScanRunsOnThePi5", PAGE("ad_scan"), "the Pi 5 included", "does not support"},
    {"ScanGivesTheSpiFailure", PAGE("ad_scan"), "SPI start failed, see the reason above !!!",
     "not run as root"},
    {"ScanGivesTheBusyLine", PAGE("ad_scan"), "is in use by", ""},
    {"ServiceRunsAsItsOwnUser", PAGE("ad_logger_3col"), "DynamicUser", "CAP_SYS_RAWIO"},
    {"ChangelogNamesTheDevices", CHANGELOG, "/dev/spidev0.0", "linked statically"},
#else
    {"ScanWithSudo", PAGE("ad_scan"), ".B sudo ad_scan\n", "spidev"},
    {"LoggerNamesDevMem", PAGE("ad_logger"), ".I /dev/mem\n", "gpiochip"},
    {"ScanWithoutThePi5", PAGE("ad_scan"), "does not support the\nRaspberry Pi 5", "Pi 5 included"},
    {"ServiceKeepsRawIo", PAGE("ad_logger_3col"), "CAP_SYS_RAWIO", "DynamicUser"},
    {"ChangelogNamesTheLibrary", CHANGELOG, "linked statically with the bcm2835 library", "spidev"},
#endif
};
#undef PAGE
#undef CHANGELOG
INSTANTIATE_TEST_SUITE_P(Board, PackageDocs, ::testing::ValuesIn(kBoardFacts),
                         [](const ::testing::TestParamInfo<DocFact>& i) {
                             return std::string(i.param.name);
                         });

#ifdef PACKAGE_FOR_KERNEL_BOARD
// The kernel board's package: instead of the bcm2835 one, with libgpiod,
// whose run-time package is named after its soname: libgpiod2 for 1.6,
// libgpiod3 for 2.x.
TEST_F(DebPackage, NeedsTheCLibraryAndLibgpiod)
{
    EXPECT_EQ(field("Package"), "ads1256-logger-kernel\n");
    std::set<std::string> names = dependedOn(field("Depends"));
    EXPECT_EQ(names.size(), 2u) << field("Depends");
    EXPECT_EQ(names.count("libc6"), 1u) << field("Depends");
    EXPECT_TRUE(names.count("libgpiod2") || names.count("libgpiod3")) << field("Depends");
    EXPECT_EQ(field("Conflicts"), "ads1256-logger\n");
    EXPECT_EQ(field("Replaces"), "ads1256-logger\n");
    std::string files = shell(std::string(DPKG_DEB) + " -c '" + deb_ + "'");
    for (const char* prog : {"ad_scan", "ad_logger", "ad_logger_3col"})
        EXPECT_NE(files.find(std::string("./usr/bin/") + prog + "\n"), std::string::npos) << prog << "\n"
                                                                                          << files;
}

// The installed programs on the emulated kernel devices: each identifies
// the converter and ends cleanly on Ctrl-C.
class DebPackageProgram : public DebPackage, public ::testing::WithParamInterface<std::string> {};

TEST_P(DebPackageProgram, InstalledRunsOnTheEmulatedDevices)
{
    std::string root = unpacked();
    RunOptions o;
    o.env = {"ADS1256_SIM_TIME=virtual"};
    o.input = "1\n";
    o.closeInput = false;
    o.workdir = root + "/run";
    o.interruptWhen = [](const std::string& out) {
        return out.find("ID Read success \r\n") != std::string::npos;
    };
    RunResult r = run(root + "/usr/bin/" + GetParam(), o);
    EXPECT_TRUE(r.interrupted) << r.out << r.err;
    const std::string head = "demo\r\nbcm2835 init success !!! \r\nID Read success \r\n";
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, DebPackageProgram,
                         ::testing::Values("ad_scan", "ad_logger", "ad_logger_3col"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });
#else

TEST_F(DebPackage, NeedsOnlyTheCLibrary)
{
    EXPECT_EQ(field("Package"), "ads1256-logger\n");
    // The bcm2835 library, the C++ runtime and libgcc are linked statically.
    EXPECT_EQ(dependedOn(field("Depends")), std::set<std::string>{"libc6"}) << field("Depends");
    std::string files = shell(std::string(DPKG_DEB) + " -c '" + deb_ + "'");
    for (const char* prog : {"ad_scan", "ad_logger", "ad_logger_3col"})
        EXPECT_NE(files.find(std::string("./usr/bin/") + prog + "\n"), std::string::npos) << prog << "\n"
                                                                                          << files;
}

// The programs carry the bcm2835 library's code: the package's copyright
// file must give its copyright notice, as Debian's copyright file of the
// library states it, and its licence beside the project's.
TEST_F(DebPackage, CopyrightNamesTheLinkedLibrary)
{
    std::string copyright = shell(std::string(DPKG_DEB) + " --fsys-tarfile '" + deb_ +
                                  "' | tar -xO ./usr/share/doc/" PACKAGE_NAME "/copyright");
    std::string library = readFile("/usr/share/doc/libbcm2835-dev/copyright");
    size_t own = library.find("\nFiles: *\nCopyright: ");
    ASSERT_NE(own, std::string::npos) << library;
    size_t from = own + std::strlen("\nFiles: *\nCopyright: ");
    std::string notice = library.substr(from, library.find('\n', from) - from);
    EXPECT_NE(copyright.find("\n " + notice + "\n"), std::string::npos) << notice << "\n" << copyright;
    EXPECT_NE(copyright.find("\nLicense: GPL-3+ and GPL-3\n"), std::string::npos) << copyright;
    EXPECT_NE(copyright.find("\nLicense: GPL-3\n"), std::string::npos) << copyright;
    EXPECT_NE(copyright.find("/usr/share/common-licenses/GPL-3"), std::string::npos) << copyright;
}

TEST_F(DebPackage, InstalledAdScanWithoutDevMemFailsCleanly)
{
    if (access("/dev/mem", F_OK) == 0)
        GTEST_SKIP() << "/dev/mem exists: not running the real-board program here";
    std::string root = unpacked();
    std::string adScan = root + "/usr/bin/ad_scan";
    struct stat st;
    ASSERT_EQ(stat(adScan.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);

    RunResult r = run(adScan, {});
    EXPECT_EQ(r.signal, 0) << strsignal(r.signal);
    const char* device = geteuid() == 0 ? "/dev/mem" : "/dev/gpiomem";
    EXPECT_EQ(r.err, std::string("bcm2835_init: Unable to open ") + device + ": " + strerror(ENOENT) + "\n");
    EXPECT_EQ(r.out, "demo\r\nbcm2835 init failed  !!! \r\n");
    EXPECT_EQ(r.status, 1);
}
#endif

} // namespace
