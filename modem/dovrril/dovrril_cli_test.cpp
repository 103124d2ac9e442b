// The dovrril driver at the shell: its answers to bad command lines, and a service that fails
// (no modem device on this machine) reported on standard error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_run.h"

namespace {

using addons::testing::case_mismatch;
using addons::testing::CommandLineCase;

TEST(DovrrilCommandLine, AnswersEachCaseWithItsStatusAndReason) {
    const CommandLineCase cases[] = {
        {{}, {2, "", "dovrril: no service given\nusage: dovrril imsi"}},
        {{"--help"}, {0, "cave RANDU    the CAVE computation", ""}},
        {{"--version"}, {0, "dovrril " ADDONS_VERSION "\n", ""}},
        {{"--frob"}, {2, "", "dovrril: unknown service --frob\nusage:"}},
        {{"pin"}, {2, "", "dovrril: unknown service pin\n"}},
        {{"imsi", "x"}, {2, "", "dovrril: no argument after imsi\n"}},
        {{"uimauth", "x"}, {2, "", "dovrril: no argument after uimauth\n"}},
        {{"cave"}, {2, "", "dovrril: cave takes one RANDU\n"}},
        {{"md5", "a", "b"}, {2, "", "dovrril: md5 takes one CHAP\n"}},
        // No /dev/mux_qsc3 here: the library fails and the driver says which service did.
        {{"imsi"}, {1, "", "dovrril: imsi failed\n"}},
        {{"cave", "8F3C1A52"}, {1, "", "dovrril: cave failed\n"}},
    };
    for (const CommandLineCase& c : cases) {
        EXPECT_EQ(case_mismatch(DOVRRIL_CLI, c), "") << ::testing::PrintToString(c.args);
    }
}

}  // namespace
