// The narrated AT channel run at the shell: its command line, and a whole run on a pty.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_run.h"

namespace {

using addons::testing::ExpectedRun;
using addons::testing::Mismatch;
using addons::testing::RunProgram;

TEST(AtchannelDemoCommandLine, AnswersEachCaseWithItsStatusAndReason) {
    struct Case {
        std::vector<std::string> args;
        ExpectedRun expected;
    };
    const Case cases[] = {
        {{"--help"}, {0, "usage: atchannel_demo\n", ""}},
        {{"--version"}, {0, "atchannel_demo " ADDONS_VERSION "\n", ""}},
        {{"--frob"}, {2, "", "atchannel_demo: unknown option --frob\nusage: atchannel_demo"}},
        {{"/dev/ttyUSB2"}, {2, "", "atchannel_demo: unexpected argument /dev/ttyUSB2\nusage:"}},
        {{}, {0, "AT channel demo finished.\n", ""}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {ATCHANNEL_DEMO};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(Mismatch(RunProgram(argv), c.expected), "") << ::testing::PrintToString(c.args);
    }
}

}  // namespace
