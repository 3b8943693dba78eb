// SPDX-License-Identifier: GPL-3.0-or-later
// The emulated kernel devices as clients written outside this project see
// them: the GPIO (v1 and v2) and SPI ioctls at the bottom (uapi_client),
// Debian's gpiod tools of the release's libgpiod, python3-libgpiod's own
// examples and a small ADS1256 client in Python, natively and under qemu
// (the ARM builds of the same packages); and the report, which belongs to
// the program under a wrapper.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "run_program.h"

using namespace testsupport;

namespace {

RunOptions onDevices(const std::string& dir, std::vector<std::string> args = {},
                     std::vector<std::string> extra = {})
{
    RunOptions o;
    o.args = std::move(args);
    o.env = {"ADS1256_SIM_TIME=virtual", "ADS1256_SIM_TRACE=" + dir + "/trace.txt",
             "ADS1256_SIM_REPORT=" + dir + "/report.txt"};
    o.env.insert(o.env.end(), extra.begin(), extra.end());
    o.workdir = dir;
    o.timeoutSec = 60;
    return o;
}

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Where Debian's client programs come from: the machine's own natively;
// under qemu the client root, the target's packages unpacked into a
// directory of their own (ADS1256_CLIENT_ROOT), whose libraries qemu loads
// in place of the cross toolchain's (-L, QEMU_LD_PREFIX) and whose python3
// finds its modules beside itself. `why` says why there are none.
struct Clients {
    std::string root; // prefix of the clients' absolute paths
    std::string why;  // not empty: the clients cannot run
};

Clients clients()
{
#if CROSS_CLIENTS
    const std::string root = CLIENT_ROOT;
    if (root.empty())
        return {"", "no client root of the target's gpiod tools and Python (ADS1256_CLIENT_ROOT is empty; "
                    "./run.sh test-arm unpacks one)"};
    for (const char* needed : {"/usr/bin/gpiodetect", "/usr/bin/python3"}) {
        if (access((root + needed).c_str(), X_OK) != 0)
            return {"", "the client root " + root + " has no " + needed + " (./run.sh test-arm unpacks it)"};
    }
    return {root, ""};
#else
    return {"", ""};
#endif
}

// Runs a client program (its absolute path on the target) on the devices.
RunResult runClient(const Clients& c, const std::string& path, RunOptions o)
{
    if (!c.root.empty())
        o.env.push_back("QEMU_LD_PREFIX=" + c.root);
    return run(c.root + path, o);
}

} // namespace

// Every step of the interfaces answers as the kernel does: the checks of a
// request, the Pi's pulls and bias flags, SET_CONFIG on both versions,
// edge events at the converter's pace, several spidev users, a message of
// several transfers timed by its delays, half-duplex read and write, and
// a loud ENOTTY for what is not emulated.
TEST(KernelDevices, AnswerTheUapiAsTheKernelDoes)
{
    std::string dir = tempDir("kernel-uapi");
    RunResult r = run(program("uapi_client"), onDevices(dir));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "v2 info 8: GPIO8 \"spi0 CS0\" used=1 out=1\n"
                     "v2 info with padding: EINVAL\n"
                     "v2 input and output: EINVAL\n"
                     "v2 edge on an output: EINVAL\n"
                     "v2 two biases: EINVAL\n"
                     "v2 bias without a direction: EINVAL\n"
                     "v2 hardware time stamps: EOPNOTSUPP\n"
                     "v2 spi0's chip select: EBUSY\n"
                     "pulls 4 9 23: 1 0 0\n"
                     "the same line twice: EBUSY\n"
                     "set values of inputs: EPERM\n"
                     "v2 set config: ok\n"
                     "after set config 4 9 23: 0 0 0\n"
                     "v2 info 9: \"uapi\" pull-up=1 active-low=1\n"
                     "v2 set config to outputs: ok\n"
                     "outputs 4 9 23: 0 0 1\n"
                     "v1 handle: ok\n"
                     "v1 5 pulled down: 0\n"
                     "v1 set config: ok\n"
                     "v1 5 as an output: 1\n"
                     "v2 poll: 1\n"
                     "v2 events: 48 48 falling=1 offset=17 seqno=1,2\n"
                     "v2 event spacing us: 33\n"
                     "v2 short read: EINVAL\n"
                     "v2 non-blocking read: EAGAIN\n"
                     "v1 event request: ok\n"
                     "v1 events: 16 16, both edges=1\n"
                     "v1 events on an output: EINVAL\n"
                     "spidev opened twice: 1\n"
                     "mode seen by the other: 1\n"
                     "message of two transfers: 3 bytes, identity 0x30\n"
                     "message with cs_change: identity 0x30\n"
                     "write and read: 2 1\n"
                     "read above spidev's buffer: EMSGSIZE\n"
                     "message above spidev's buffer: EMSGSIZE\n"
                     "unemulated ioctl: ENOTTY\n"
                     "unemulated ioctl again: ENOTTY\n");
    // Named once on standard error, and in the report.
    EXPECT_EQ(r.err,
              "ads1256 kernel devices: /dev/gpiochip0: GPIO_GET_LINEINFO_UNWATCH_IOCTL is not emulated: "
              "Inappropriate ioctl for device\n");
    std::string report = readFile(dir + "/report.txt");
    EXPECT_TRUE(has(report, "GPIO_GET_LINEINFO_UNWATCH_IOCTL")) << report;
    // The message without its t6 delay and the write/read pair without one
    // clock data too early; those with the delay or cs_change between the
    // transfers do not.
    EXPECT_TRUE(has(report, "data before t6: 2,")) << report;
    std::string trace = readFile(dir + "/trace.txt");
    EXPECT_TRUE(has(trace, "CALL request GPIO17 input falling \"uapi\"")) << trace;
    EXPECT_TRUE(has(trace, "CALL config GPIO9 input pull-up active-low")) << trace;
}

// A wrapper that runs the program (here timeout, which carries the preload
// too) leaves the program's report and trace as the program wrote them.
TEST(KernelDevices, TheReportBelongsToTheProgramUnderAWrapper)
{
#if CROSS_CLIENTS
    GTEST_SKIP() << "under qemu-user a program that executes another of the target's programs needs "
                    "binfmt_misc for it, which a machine need not have";
#endif
    std::string dir = tempDir("kernel-wrapper");
    RunResult r = run("/usr/bin/timeout", onDevices(dir, {"60", program("uapi_client")}));
    EXPECT_EQ(r.status, 0);
    std::string report = readFile(dir + "/report.txt");
    EXPECT_TRUE(has(report, "GPIO_GET_LINEINFO_UNWATCH_IOCTL")) << report;
    EXPECT_FALSE(has(report, "breaches: 0\n")) << report;
    EXPECT_TRUE(has(readFile(dir + "/trace.txt"), "CALL open /dev/spidev0.0"));
}

// Debian's gpiod tools, of the libgpiod this build uses: they find the
// chips by listing /dev, read the Pi's pulls and bias flags, drive a line
// and see DRDY's falling edges at 30,000 samples per second.
struct ToolCase {
    std::vector<std::string> command;
    std::vector<std::string> out; // each a line, or part of the output
};

static void PrintTo(const ToolCase& c, std::ostream* os)
{
    for (const std::string& word : c.command)
        *os << word << ' ';
}

#if ADS1256_GPIOD_API == 1
const ToolCase kToolCases[] = {
    {{"gpiodetect"},
     {"gpiochip0 [pinctrl-bcm2711] (58 lines)\ngpiochip1 [raspberrypi-exp-gpio] (8 lines)\n"}},
    {{"gpioinfo"}, {"gpiochip1 - 8 lines:", "\"GPIO8\"   \"spi0 CS0\"  output  active-high [used]"}},
    {{"gpiofind", "GPIO17"}, {"gpiochip0 17\n"}},
    {{"gpioget", "gpiochip0", "4", "9", "23"}, {"1 0 0\n"}},
    {{"gpioget", "--bias=pull-up", "gpiochip0", "9"}, {"1\n"}},
    {{"gpioget", "--bias=pull-down", "gpiochip0", "4"}, {"0\n"}},
    {{"gpioset", "--mode=exit", "gpiochip0", "23=1"}, {""}},
    {{"gpiomon", "--num-events=3", "--falling-edge", "gpiochip0", "17"}, {"event: FALLING EDGE offset: 17"}},
};
#else
const ToolCase kToolCases[] = {
    {{"gpiodetect"},
     {"gpiochip0 [pinctrl-bcm2711] (58 lines)\ngpiochip1 [raspberrypi-exp-gpio] (8 lines)\n"}},
    {{"gpioinfo"}, {"gpiochip1 - 8 lines:", "\"GPIO8\"", "consumer=\"spi0 CS0\""}},
    {{"gpioinfo", "GPIO17"}, {"gpiochip0 17\t\"GPIO17\""}},
    {{"gpioget", "-c", "gpiochip0", "4", "9", "23"}, {"\"4\"=active \"9\"=inactive \"23\"=inactive\n"}},
    {{"gpioget", "--bias=pull-up", "GPIO9"}, {"\"GPIO9\"=active\n"}},
    {{"gpioget", "--bias=pull-down", "GPIO4"}, {"\"GPIO4\"=inactive\n"}},
    {{"gpioset", "-t", "0", "GPIO23=1"}, {""}},
    {{"gpiomon", "--num-events=3", "--edges=falling", "--format=%e %o %S", "GPIO17"}, {"2 17 "}},
};
#endif

// A test name from a command line: its words joined, every other character an underscore.
static std::string commandName(const std::vector<std::string>& words)
{
    std::string name;
    for (const std::string& word : words) {
        if (!name.empty())
            name += '_';
        for (char ch : word)
            name += std::isalnum((unsigned char)ch) ? ch : '_';
    }
    return name;
}

class KernelDevicesTool : public ::testing::TestWithParam<ToolCase> {};

TEST_P(KernelDevicesTool, GpiodToolWorks)
{
    const Clients tools = clients();
    if (!tools.why.empty())
        GTEST_SKIP() << tools.why;
    const ToolCase& c = GetParam();
    const std::string name = c.command[0];
    std::string dir = tempDir("kernel-tools");
    std::vector<std::string> args(c.command.begin() + 1, c.command.end());
    RunResult r = runClient(tools, "/usr/bin/" + name, onDevices(dir, args));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const std::string& part : c.out) {
        if (part.empty()) {
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_TRUE(has(r.out, part)) << r.out;
        }
    }
    if (name == "gpiomon") {
        // Three falling edges of DRDY, one conversion (33.3 us) apart.
        std::vector<double> stamps;
        for (const std::string& line : lines(r.out)) {
            size_t at = line.find_last_of("[ ");
            stamps.push_back(std::atof(line.substr(at + 1).c_str()));
        }
        ASSERT_EQ(stamps.size(), 3u) << r.out;
        for (size_t i = 1; i < stamps.size(); ++i)
            EXPECT_NEAR((stamps[i] - stamps[i - 1]) * 1e6, 33.3, 0.5) << r.out;
    }
    if (name == "gpioset") {
        std::string trace = readFile(dir + "/trace.txt");
        EXPECT_TRUE(has(trace, "CALL request GPIO23 output 1 \"gpioset\"")) << trace;
    }
}

INSTANTIATE_TEST_SUITE_P(Debian, KernelDevicesTool, ::testing::ValuesIn(kToolCases),
                         [](const ::testing::TestParamInfo<ToolCase>& info) {
                             return commandName(info.param.command);
                         });

// python3-libgpiod's shipped examples, those that end by themselves (the
// gpioset example at its Enter).
struct ExampleCase {
    std::vector<std::string> args;
    std::string out;   // part of the output
    std::string trace; // part of the trace ("": none asked for)
};

static void PrintTo(const ExampleCase& c, std::ostream* os)
{
    *os << c.args[0];
}

#if ADS1256_GPIOD_API == 1
const ExampleCase kExampleCases[] = {
    {{"gpiodetect.py"},
     "gpiochip0 [pinctrl-bcm2711] (58 lines)\ngpiochip1 [raspberrypi-exp-gpio] (8 lines)\n",
     ""},
    {{"gpiofind.py", "GPIO17"}, "gpiochip0 17\n", ""},
    {{"gpioget.py", "gpiochip0", "4", "9"}, "1 0 \n", ""},
    {{"gpioset.py", "gpiochip0", "23=1"}, "", "PIN  23=1"},
    {{"gpioinfo.py"}, "BT_ON", ""},
};
#else
const ExampleCase kExampleCases[] = {
    {{"get_chip_info.py"}, "gpiochip0 [pinctrl-bcm2711] (58 lines)\n", ""},
    {{"find_line_by_name.py"}, "", ""},
    {{"get_line_value.py"}, "5=Value.ACTIVE\n", ""},
    // Its line 7 is spi0's CS1 on a Pi with SPI on: the kernel says busy.
    {{"get_multiple_line_values.py"}, "[Errno 16] Device or resource busy", ""},
    {{"get_line_info.py"}, "line   3:        GPIO3       unused    input active-high", ""},
    {{"reconfigure_input_to_output.py"},
     "5=Value.ACTIVE (input)\n5=Value.INACTIVE (output)\n",
     "CALL config GPIO5 output 0"},
};
#endif

class KernelDevicesExample : public ::testing::TestWithParam<ExampleCase> {};

TEST_P(KernelDevicesExample, PythonBindingExampleWorks)
{
    const Clients python = clients();
    if (!python.why.empty())
        GTEST_SKIP() << python.why;
    const ExampleCase& c = GetParam();
    const std::string examples = python.root + "/usr/share/doc/python3-libgpiod/examples/";
    ASSERT_EQ(access((examples + c.args[0]).c_str(), R_OK), 0) << "python3-libgpiod ships no " << c.args[0];
    std::string dir = tempDir("kernel-pyexamples");
    std::vector<std::string> args = c.args;
    args[0] = examples + args[0];
    RunOptions o = onDevices(dir, args);
    o.input = "\n";
    RunResult r = runClient(python, "/usr/bin/python3", o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(has(r.out, c.out)) << r.out;
    if (!c.trace.empty()) {
        EXPECT_TRUE(has(readFile(dir + "/trace.txt"), c.trace));
    }
}

INSTANTIATE_TEST_SUITE_P(PythonLibgpiod, KernelDevicesExample, ::testing::ValuesIn(kExampleCases),
                         [](const ::testing::TestParamInfo<ExampleCase>& info) {
                             return commandName(info.param.args);
                         });

namespace {
// The result code of an ideal converter at gain 1 with VREF 2.5 V.
long idealCode(double volts)
{
    return std::lround(volts * 8388607.0 / 5.0);
}
} // namespace

// A Python ADS1256 client on python3-spidev and python3-libgpiod reads the
// converter's identity and a result exact to the LSB, on every Pi model.
class KernelDevicesPython : public ::testing::TestWithParam<std::string> {};

TEST_P(KernelDevicesPython, ClientReadsTheConverter)
{
    const Clients python = clients();
    if (!python.why.empty())
        GTEST_SKIP() << python.why;
    std::string dir = tempDir("kernel-python");
    RunResult r = runClient(
        python, "/usr/bin/python3",
        onDevices(dir, {CLIENT_SCRIPT}, {"ADS1256_SIM_INPUTS=AIN0=1.25", "ADS1256_SIM_PI=" + GetParam()}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "identity 0x30\ncode " + std::to_string(idealCode(1.25)) + "\n") << r.err;
    std::string report = readFile(dir + "/report.txt");
    EXPECT_TRUE(has(report, "results read: 1\n")) << report;
    EXPECT_TRUE(has(report, "breaches: 0\n")) << report;
}

INSTANTIATE_TEST_SUITE_P(PiModels, KernelDevicesPython, ::testing::Values("4", "1", "5"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return "Pi" + info.param; });
