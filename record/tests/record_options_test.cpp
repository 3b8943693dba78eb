// SPDX-License-Identifier: GPL-3.0-or-later
// ad_record's command line, parsed as a function: what each option sets,
// and the message a bad one gets.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "ADS1256.h"
#include "record_options.h"

namespace {

// Builds the argument vector a main would receive and hands it to the parser. The words are taken
// by value because the program name is added to them and argv points into their own characters,
// which must stay alive and writable for the whole call.
std::variant<rec::Settings, rec::Exit> parse(std::vector<std::string> args)
{
    // Inserted before any pointer is taken: inserting moves the strings, and a pointer taken
    // earlier could dangle.
    args.insert(args.begin(), "ad_record");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    // The closing null that argv[argc] must hold. It is not counted: {"-q"} gives argc 2 and three
    // pointers.
    argv.push_back(nullptr);
    // The last argument is the stem of the default output path, fixed here so that the tests can
    // expect "ad_record-stem" plus an extension.
    return rec::parseOptions((int)args.size(), argv.data(), "ad_record-stem");
}

// For command lines that must be accepted. A refusal is recorded as a failure with its message,
// and default settings are returned: the ASSERT macros cannot be used in a function that returns a
// value.
rec::Settings settings(std::vector<std::string> args)
{
    auto r = parse(args);
    if (auto* e = std::get_if<rec::Exit>(&r)) {
        ADD_FAILURE() << e->text;
        return {};
    }
    return std::get<rec::Settings>(r);
}

} // namespace

TEST(RecordOptions, Defaults)
{
    const rec::Settings s = settings({});
    // Fatal, because inputs[0] is read next.
    ASSERT_EQ(s.inputs.size(), 1u);
    EXPECT_EQ(s.inputs[0].mux(), 0x08); // AIN0 against AINCOM
    EXPECT_STREQ(s.rate.text, "1000");
    EXPECT_EQ(s.rate.code, ADS1256_DRATE_E[ADS1256_1000SPS]);
    EXPECT_EQ(s.gain, 1);
    EXPECT_FALSE(s.buffer);
    EXPECT_TRUE(s.calibration);
    EXPECT_FALSE(s.count);
    EXPECT_FALSE(s.duration);
    EXPECT_EQ(s.output, "ad_record-stem.csv");
    EXPECT_TRUE(s.outputDefault);
    EXPECT_FALSE(s.unixTime);
    EXPECT_FALSE(s.realtime);
}

// Every rate of the driver by its text, with the driver's register code.
TEST(RecordOptions, RatesAreTheDrivers)
{
    // The order matters: index i picks both the text here and the code in the driver's table.
    const char* const texts[ADS1256_DRATE_MAX] = {"30000", "15000", "7500", "3750", "2000", "1000",
                                                  "500",   "100",   "60",   "50",   "30",   "25",
                                                  "15",    "10",    "5",    "2.5"};
    for (size_t i = 0; i < ADS1256_DRATE_MAX; ++i) {
        const rec::Settings s = settings({"--rate", texts[i]});
        EXPECT_EQ(s.rate.code, ADS1256_DRATE_E[i]) << texts[i];
        EXPECT_DOUBLE_EQ(s.rate.sps, std::stod(texts[i])) << texts[i];
    }
}

TEST(RecordOptions, EveryOptionTakesEffect)
{
    // Inputs are accepted as a pair, a single pin or a pin with COM, in either case. The positive
    // pin is the mux's high four bits and the negative its low four, with 8 for AINCOM: 0-1 gives
    // 0x01, AIN7 gives 0x78, ain2-com gives 0x28.
    const rec::Settings s =
        settings({"-i", "0-1,AIN7,ain2-com", "-r", "60", "-g", "64", "--buffer", "--no-calibration", "-n",
                  "12", "-d", "0.5", "-o", "x.csv", "--unix-time", "--realtime", "-q"});
    ASSERT_EQ(s.inputs.size(), 3u);
    EXPECT_EQ(s.inputs[0].mux(), 0x01);
    EXPECT_EQ(s.inputs[1].mux(), 0x78);
    EXPECT_EQ(s.inputs[2].mux(), 0x28);
    EXPECT_EQ(s.rate.code, 0x72);
    EXPECT_EQ(s.gain, 64);
    EXPECT_TRUE(s.buffer);
    EXPECT_FALSE(s.calibration);
    EXPECT_EQ(s.count, 12u);
    EXPECT_EQ(s.duration, 0.5);
    EXPECT_EQ(s.output, "x.csv");
    EXPECT_FALSE(s.outputDefault);
    EXPECT_TRUE(s.unixTime && s.realtime && s.quiet);
    // Of two opposite switches the later one wins.
    EXPECT_EQ(settings({"--buffer", "--no-buffer"}).buffer, false);
    // The format alone changes the default path's extension; a lone "-" given as the output is
    // kept as it is.
    EXPECT_EQ(settings({"-f", "binary"}).output, "ad_record-stem.bin");
    EXPECT_EQ(settings({"-o", "-"}).output, "-");
}

// One refused command line. The name becomes part of the test's name, so it must be unique and
// made of letters and digits; said is how the message must go on after "ad_record: ".
struct Refused {
    const char* name;
    std::vector<std::string> args;
    const char* said;
};

class RecordOptionsRefused : public ::testing::TestWithParam<Refused> {};

// Status 2, and the message names the word that was wrong.
TEST_P(RecordOptionsRefused, NamesTheRightArgument)
{
    auto r = parse(GetParam().args);
    ASSERT_TRUE(std::holds_alternative<rec::Exit>(r));
    const rec::Exit& e = std::get<rec::Exit>(r);
    EXPECT_EQ(e.status, 2);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and the rest of the message is free.
    EXPECT_EQ(e.text.rfind(std::string("ad_record: ") + GetParam().said, 0), 0u) << e.text;
}

// The semicolon in the expected text ends the option's name: for -zq the message must name -z, not
// the whole group. In 0-COM,0 both entries mean AIN0 against AINCOM, so it is a duplicate spelt
// two ways.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordOptionsRefused,
    ::testing::Values(Refused{"GroupAfterAValue", {"-i", "0", "-zq"}, "unknown option -z;"},
                      Refused{"GroupFirst", {"-qz"}, "unknown option -z;"},
                      Refused{"LongWithValue", {"-r", "100", "--colour=red"}, "unknown option --colour;"},
                      Refused{"ShortMissingValue", {"-q", "-r"}, "-r: a value is missing"},
                      Refused{"GroupMissingValue", {"-qr"}, "-r: a value is missing"},
                      Refused{"LongMissingValue", {"-i", "0", "--rate"}, "--rate: a value is missing"},
                      Refused{"Gain128", {"--gain", "128"}, "--gain 128: not a gain"},
                      Refused{"Gain0", {"--gain", "0"}, "--gain 0: not a gain"},
                      Refused{"RateWithComma", {"--rate", "2,5"}, "--rate 2,5: not a data rate"},
                      Refused{"InputTwiceAsCom", {"--inputs", "0-COM,0"}, "--inputs 0-COM,0: not a list"},
                      Refused{"ComAlone", {"--inputs", "COM"}, "--inputs COM: not a list"},
                      Refused{"CountFraction", {"--count", "1.5"}, "--count 1.5: not a count"},
                      Refused{"DurationInfinite", {"--duration", "inf"}, "--duration inf: not a duration"},
                      Refused{"DurationZero", {"--duration", "0"}, "--duration 0: not a duration"},
                      Refused{"EmptyOutput", {"--output="}, "--output: an empty path"},
                      Refused{"UnixTimeBinary", {"-f", "binary", "--unix-time"}, "--unix-time: a CSV column"},
                      Refused{"Stray", {"-q", "stray"}, "unexpected argument stray"}),
    [](const ::testing::TestParamInfo<Refused>& i) { return std::string(i.param.name); });

TEST(RecordOptions, HelpAndVersionEndWithStatus0)
{
    for (const char* word : {"--help", "--version"}) {
        auto r = parse({"-q", word});
        ASSERT_TRUE(std::holds_alternative<rec::Exit>(r)) << word;
        EXPECT_EQ(std::get<rec::Exit>(r).status, 0) << word;
    }
    // The text is moved into a string of its own, so it outlives the temporary result.
    const std::string help = std::get<rec::Exit>(parse({"--help"})).text;
    for (const char* option : {"--unix-time", "--realtime", "--inputs", "--output"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
}
