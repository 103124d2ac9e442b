// cortex_command at the shell: its answers to bad command lines, and a failed call on the
// controller stand-in (no controller) reported on standard error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_run.h"

namespace {

using addons::testing::case_mismatch;
using addons::testing::ChildProcess;
using addons::testing::CommandLineCase;

TEST(CortexCommandLine, AnswersEachCaseWithItsStatusAndReason) {
    const CommandLineCase cases[] = {
        {{}, {2, "", "cortex_command: no NUMBER given\nusage: cortex_command NUMBER"}},
        {{"--help"}, {0, "11 CVSD, 12 mSBC", ""}},
        {{"--version"}, {0, "cortex_command " ADDONS_VERSION "\n", ""}},
        {{"twelve"}, {2, "", "not a NUMBER up to 0xFFFFFFFF: twelve\nusage:"}},
        {{""}, {2, "", "not a NUMBER up to 0xFFFFFFFF: \n"}},
        {{"--frob"}, {2, "", "not a NUMBER up to 0xFFFFFFFF: --frob"}},
        // strtoul took "-1" for 0xFFFFFFFF, and where long is 32 bits 2^32 as well.
        {{"-1"}, {2, "", "not a NUMBER up to 0xFFFFFFFF: -1"}},
        {{"4294967296"}, {2, "", "not a NUMBER up to 0xFFFFFFFF: 4294967296"}},
        {{"0x100000000"}, {2, "", "not a NUMBER up to 0xFFFFFFFF: 0x100000000"}},
        {{" 1"}, {2, "", "not a NUMBER"}},
        {{"1", "2"}, {2, "", "one NUMBER only, not also 2"}},
        {{"0x0c"},
         {1, "set_cortex_command(12) = -1, errno 19 (No such device)\n",
          "cortex_command: set_cortex_command(12) failed: -1, errno 19 (No such device)\n"}},
    };
    ChildProcess::Options options;
    options.argv = {CORTEX_COMMAND};
    options.env = {{"LD_PRELOAD", HCI_SIM_LIBRARY}, {"HCI_SIM_CONTROLLER", "absent"}};
    for (const CommandLineCase& c : cases) {
        EXPECT_EQ(case_mismatch(options, c), "") << ::testing::PrintToString(c.args);
    }
}

}  // namespace
