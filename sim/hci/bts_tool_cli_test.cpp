// bts_tool at the shell: its answers to every kind of bad command line and bad file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "program_run.h"

namespace {

using addons::testing::case_mismatch;
using addons::testing::CommandLineCase;

// Gives each test a fresh directory with one description that parses, one that does not, and a
// subdirectory to pass where a file is expected.
class BtsToolCommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/bts-tool-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        std::ofstream(dir_ + "/good.txt") << "command 0xfc01 01 02\n";
        std::ofstream(dir_ + "/bad.txt") << "command zz\n";
        ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
    }
    // Runs after failed tests as well, and removes whatever the tool wrote into the directory.
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string dir_;
};

TEST_F(BtsToolCommandLine, AnswersEachCaseWithItsStatusAndReason) {
    const std::string d = dir_;
    // Each case lists the arguments, then the exit status and the text looked for on standard
    // output and standard error. Status 2 marks a wrong command line, 1 a file that could not be
    // used. The order matters near the end: good.bts must be written before it is dumped. The dump
    // of bad.txt fails on the header, as its 11 bytes are fewer than 32.
    const CommandLineCase cases[] = {
        {{}, {2, "", "bts_tool: no command given\nusage: bts_tool write"}},
        {{"--help"}, {0, "usage: bts_tool write OUT.bts [DESCRIPTION]", ""}},
        {{"--version"}, {0, "bts_tool " ADDONS_VERSION "\n", ""}},
        {{"--frobnicate"}, {2, "", "unknown command --frobnicate\nusage:"}},
        {{"burn", "x"}, {2, "", "unknown command burn"}},
        {{"dump"}, {2, "", "dump takes one FILE.bts"}},
        {{"dump", "a", "b"}, {2, "", "dump takes one FILE.bts"}},
        {{"dump", ""}, {2, "", "file name is empty"}},
        {{"write"}, {2, "", "write takes OUT.bts"}},
        {{"write", d + "/o.bts", "a", "b"}, {2, "", "write takes OUT.bts"}},
        // A directory opens as a file would, and only its reading fails.
        {{"dump", d + "/sub"}, {1, "", "cannot read " + d + "/sub: Is a directory"}},
        {{"dump", d + "/none.bts"}, {1, "", "cannot read " + d + "/none.bts: No such file"}},
        {{"write", d + "/o.bts", d + "/sub"}, {1, "", "cannot read " + d + "/sub: Is a directory"}},
        {{"write", d + "/o.bts", d + "/none.txt"}, {1, "", "No such file or directory"}},
        {{"write", d + "/sub", d + "/good.txt"}, {1, "", "cannot write " + d + "/sub"}},
        {{"write", d + "/o.bts", d + "/bad.txt"}, {1, "", "line 1: command takes an opcode"}},
        {{"write", d + "/good.bts", d + "/good.txt"}, {0, "", ""}},
        {{"dump", d + "/good.bts"}, {0, "send command 0xfc01", ""}},
        {{"dump", d + "/bad.txt"}, {1, "header", "bad.txt: the loader would reject this script"}},
    };
    // Every failing write but the one onto the subdirectory names o.bts as its output, so the
    // single check after the loop covers them all.
    for (const CommandLineCase& c : cases) {
        std::string what;
        // Quotes each argument so that an empty one still shows in the failure message.
        for (const auto& a : c.args) what += " '" + a + "'";
        EXPECT_EQ(case_mismatch(BTS_TOOL, c), "") << "bts_tool" << what;
    }
    // A description that failed to read leaves no script behind.
    EXPECT_NE(access((d + "/o.bts").c_str(), F_OK), 0);
}

}  // namespace
