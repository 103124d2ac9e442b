// The narrated AT channel run at the shell: its command line, and a whole run on a pty.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_run.h"

namespace {

using addons::testing::case_mismatch;
using addons::testing::CommandLineCase;

TEST(AtchannelDemoCommandLine, AnswersEachCaseWithItsStatusAndReason) {
    const CommandLineCase cases[] = {
        {{"--help"}, {0, "usage: atchannel_demo\n", ""}},
        {{"--version"}, {0, "atchannel_demo " ADDONS_VERSION "\n", ""}},
        {{"--frob"}, {2, "", "atchannel_demo: unknown option --frob\nusage: atchannel_demo"}},
        {{"/dev/ttyUSB2"}, {2, "", "atchannel_demo: unexpected argument /dev/ttyUSB2\nusage:"}},
        {{}, {0, "AT channel demo finished.\n", ""}},
    };
    for (const CommandLineCase& c : cases) {
        EXPECT_EQ(case_mismatch(ATCHANNEL_DEMO, c), "") << ::testing::PrintToString(c.args);
    }
}

}  // namespace
