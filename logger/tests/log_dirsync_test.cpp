// SPDX-License-Identifier: GPL-3.0-or-later
// The name of a new log file survives a power loss from its first block:
// the block writer with write, fdatasync, fsync and close wrapped
// (sync_count.cpp), which reports every directory synced by its inode.
// The append that creates the file syncs the directory that holds it, once;
// appends to a file that exists do not; a failed directory sync is a failed
// append.
#include "LOG_Block.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "run_program.h"

using namespace testsupport;

namespace {

const std::string kDirSynced = "sync-count: directory synced ";

// Inode number of a directory, as the wrapper names it.
std::string inodeOf(const std::string& dir)
{
    struct stat st;
    EXPECT_EQ(stat(dir.c_str(), &st), 0) << dir;
    return std::to_string((unsigned long long)st.st_ino);
}

// A fresh directory with a subdirectory "sub", the working directory
// restored at the end; a block of one sweep ready to append.
class LogDirectorySync : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
        dir_ = tempDir("dirsync");
        ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0777), 0);
        unsetenv("SYNC_COUNT_FAIL_DIRECTORY_SYNC");
        LOG_BlockClear();
        const int32_t sweep[] = {1024};
        const float offset[] = {0.0f};
        ASSERT_EQ(LOG_BlockAddSweep(LOG_TWO_COLUMN, sweep, 1, 0, 1.0, offset), 0);
    }
    void TearDown() override
    {
        unsetenv("SYNC_COUNT_FAIL_DIRECTORY_SYNC");
        ASSERT_EQ(chdir(previous_), 0);
    }

    // What the wrapper reported while f ran.
    template <typename F> static std::string reported(F f)
    {
        ::testing::internal::CaptureStderr();
        f();
        return ::testing::internal::GetCapturedStderr();
    }

    std::string dir_;
    char previous_[4096];
};

// The log's path as the append is given it, and the directory it names.
struct PathCase {
    const char* name;
    const char* cwd;  // working directory, under the test's directory
    const char* path; // "" + the test's directory when it starts with '/'
    const char* dir;  // the directory that holds the file, under the test's
};

void PrintTo(const PathCase& c, std::ostream* os)
{
    *os << c.name;
}

class LogDirectorySyncPath : public LogDirectorySync, public ::testing::WithParamInterface<PathCase> {};

TEST_P(LogDirectorySyncPath, FirstAppendOfANewFileSyncsItsDirectoryOnly)
{
    const PathCase& c = GetParam();
    ASSERT_EQ(chdir((dir_ + c.cwd).c_str()), 0);
    const std::string path = c.path[0] == '/' ? dir_ + c.path : c.path;
    const std::string synced = kDirSynced + inodeOf(dir_ + c.dir) + "\n";

    int err = -1;
    std::string first = reported([&] { err = LOG_BlockAppend(path.c_str(), 7); });
    ASSERT_EQ(err, 0);
    EXPECT_EQ(count(first, kDirSynced), 1u) << first;
    EXPECT_EQ(count(first, synced), 1u) << "not the directory that holds the file: " << first;
    EXPECT_EQ(count(first, "sync-count: block synced\n"), 1u) << first;

    std::string later = reported([&] { err = LOG_BlockAppend(path.c_str(), 8); });
    ASSERT_EQ(err, 0);
    EXPECT_EQ(count(later, kDirSynced), 0u) << "a later block synced the directory again: " << later;
    EXPECT_EQ(count(later, "sync-count: block synced\n"), 1u) << later;
    EXPECT_EQ(readFile(dir_ + c.dir + "/MyFile2.csv"), "0,1024.000000\n,,7\n0,1024.000000\n,,8\n");
}

const PathCase kPaths[] = {
    {"absolute", "", "/sub/MyFile2.csv", "/sub"},
    {"relative", "", "sub/MyFile2.csv", "/sub"},
    {"bare_name", "/sub", "MyFile2.csv", "/sub"},
    {"at_the_root_of_the_working_directory", "", "./MyFile2.csv", ""},
};
INSTANTIATE_TEST_SUITE_P(Paths, LogDirectorySyncPath, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; });

// The log's name is a dangling symbolic link: the append follows it and
// creates the file it names, so the new entry is in the directory of the
// link's target (through every link of a chain), not in the link's own.
struct LinkCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> links; // under the test's directory: name, target
    const char* file; // where the log is made, under the test's directory
    const char* dir;  // the directory that holds it
};

void PrintTo(const LinkCase& c, std::ostream* os)
{
    *os << c.name;
}

// Made by the start-of-recording check, or by the first block.
class LogDirectorySyncLink : public LogDirectorySync,
                             public ::testing::WithParamInterface<std::tuple<LinkCase, bool>> {};

TEST_P(LogDirectorySyncLink, NewFileBehindADanglingLinkSyncsTheTargetsDirectory)
{
    const auto& [c, check] = GetParam();
    ASSERT_EQ(mkdir((dir_ + "/deep").c_str(), 0777), 0);
    for (const auto& [name, target] : c.links) {
        const std::string to = target[0] == '/' ? dir_ + target : target;
        ASSERT_EQ(symlink(to.c_str(), (dir_ + "/" + name).c_str()), 0) << name;
    }
    const std::string path = dir_ + "/MyFile2.csv";
    const std::string synced = kDirSynced + inodeOf(dir_ + c.dir) + "\n";

    int err = -1;
    std::string out =
        reported([&] { err = check ? LOG_CheckAppendable(path.c_str()) : LOG_BlockAppend(path.c_str(), 7); });
    ASSERT_EQ(err, 0);
    EXPECT_EQ(access((dir_ + c.file).c_str(), F_OK), 0) << "the log is not where the link leads";
    EXPECT_EQ(count(out, kDirSynced), 1u) << out;
    EXPECT_EQ(count(out, synced), 1u) << "not the directory that holds the file: " << out;
}

const LinkCase kLinks[] = {
    {"relative_target", {{"MyFile2.csv", "sub/new.csv"}}, "/sub/new.csv", "/sub"},
    {"absolute_target", {{"MyFile2.csv", "/sub/new.csv"}}, "/sub/new.csv", "/sub"},
    // The second link's target is relative to the directory that holds it.
    {"chain_of_links",
     {{"MyFile2.csv", "sub/hop"}, {"sub/hop", "../deep/new.csv"}},
     "/deep/new.csv",
     "/deep"},
};
INSTANTIATE_TEST_SUITE_P(Links, LogDirectorySyncLink,
                         ::testing::Combine(::testing::ValuesIn(kLinks), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<LogDirectorySyncLink::ParamType>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_appendable_check" : "_first_block");
                         });

// A file that exists already, made by someone else: no directory sync.
TEST_F(LogDirectorySync, AppendToAFileThatExistsSyncsNoDirectory)
{
    const std::string path = dir_ + "/MyFile2.csv";
    {
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
    }
    int err = -1;
    std::string out = reported([&] { err = LOG_BlockAppend(path.c_str(), 7); });
    ASSERT_EQ(err, 0);
    EXPECT_EQ(count(out, kDirSynced), 0u) << out;
    EXPECT_EQ(count(out, "sync-count: block synced\n"), 1u) << out;
}

// The start-of-recording check creates the empty log: it syncs the
// directory then, and the first block finds a file whose name is durable.
TEST_F(LogDirectorySync, AppendableCheckThatCreatesTheFileSyncsItsDirectory)
{
    const std::string path = dir_ + "/sub/MyFile2.csv";
    const std::string synced = kDirSynced + inodeOf(dir_ + "/sub") + "\n";
    int err = -1;
    std::string check = reported([&] { err = LOG_CheckAppendable(path.c_str()); });
    ASSERT_EQ(err, 0);
    EXPECT_EQ(count(check, synced), 1u) << check;
    EXPECT_EQ(count(check, kDirSynced), 1u) << check;

    std::string again = reported([&] { err = LOG_CheckAppendable(path.c_str()); });
    ASSERT_EQ(err, 0);
    std::string block = reported([&] { err = LOG_BlockAppend(path.c_str(), 7); });
    ASSERT_EQ(err, 0);
    EXPECT_EQ(count(again + block, kDirSynced), 0u) << again << block;
}

// The directory cannot be synced: the append that created the file fails
// with the sync's errno and cuts its block back off (the file is left empty,
// as the check leaves one), errno itself untouched. An append that needs no
// directory sync is not affected.
TEST_F(LogDirectorySync, FailedDirectorySyncIsAFailedAppend)
{
    const std::string path = dir_ + "/MyFile2.csv";
    setenv("SYNC_COUNT_FAIL_DIRECTORY_SYNC", "1", 1);

    errno = 1234;
    EXPECT_EQ(LOG_BlockAppend(path.c_str(), 7), EIO);
    EXPECT_EQ(errno, 1234);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(readFile(path), "") << "the block was not cut back";

    EXPECT_EQ(LOG_BlockAppend(path.c_str(), 8), 0) << "the file exists now: nothing to sync but its data";
    EXPECT_EQ(readFile(path), "0,1024.000000\n,,8\n");

    EXPECT_EQ(LOG_CheckAppendable((dir_ + "/sub/new.csv").c_str()), EIO);
    EXPECT_EQ(LOG_CheckAppendable(path.c_str()), 0);
}

} // namespace
