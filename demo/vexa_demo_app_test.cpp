// The sample application at the shell: its command line, the failures of its set-up, and the
// commands it reads, against the daemon stand-in hosting the built plug-in on a private bus.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bus_and_daemon_test_fixture.h"
#include "program_run.h"

namespace {

using addons::testing::ChildProcess;
using addons::testing::CommandLineCase;
using addons::testing::ProgramRun;
using addons::testing::run_mismatch;
using addons::testing::run_program;

// Puts the program's own path in front of args and points it at the given bus through the
// environment, so a test never touches the machine's real system bus.
ProgramRun run_app(std::vector<std::string> args, const std::string& bus_address,
                   const std::optional<std::string>& input = {}) {
    ChildProcess::Options options;
    options.argv = {VEXA_DEMO_APP};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus_address}};
    return run_program(options, input);
}

// The address leads to no socket, so only the case without arguments gets as far as the bus and
// fails there. The others pass only if the command line is judged first. "--help" with a second
// word is refused because the option is accepted only on its own.
TEST(VexaDemoAppCommandLine, AnswersHelpVersionAndBadArgumentsWithoutABus) {
    const CommandLineCase cases[] = {
        {{"--help"}, {0, "indicate ADDRESS VALUE", ""}},
        {{"--version"}, {0, "vexa_demo_app " ADDONS_VERSION "\n", ""}},
        {{"--frob"}, {2, "", "vexa_demo_app: unknown option --frob\nusage: vexa_demo_app"}},
        {{"hci0"}, {2, "", "vexa_demo_app: unexpected argument hci0\nusage:"}},
        {{"--help", "more"}, {2, "", "unknown option --help"}},
        {{}, {1, "", "vexa_demo_app: cannot reach the system bus: "}},
    };
    for (const CommandLineCase& c : cases) {
        EXPECT_EQ(
            run_mismatch(run_app(c.args, "unix:path=/nonexistent/vexa-demo-app-test"), c.expected),
            "")
            << ::testing::PrintToString(c.args);
    }
}

// The bus, the stand-in (started by each test with its options) and its clean end at TearDown.
using VexaDemoApp = addons::sim::BusAndDaemonTest;

TEST_F(VexaDemoApp, SaysWhichStepOfItsSetUpFailed) {
    ASSERT_NO_FATAL_FAILURE(StartDaemon());  // no plug-in: nobody serves "org.bluez.vexa"
    // The set-up should fail before any input is read. The "quit" is there so that a set-up that
    // wrongly succeeds ends the program and fails the test, instead of leaving it waiting.
    ProgramRun run = run_app({}, bus_->address(), std::string("quit\n"));
    EXPECT_EQ(
        run_mismatch(run, {1, "", "vexa_demo_app: Register failed: org.freedesktop.DBus.Error."}),
        "");
    // One failure, one line: call_daemon names the failed step, and neither set_up nor main may
    // add a second message on the way out.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

// The good notify comes after all the bad lines, so its "app:" line shows that each of them was
// skipped and that the program was still serving commands.
TEST_F(VexaDemoApp, ReportsEachBadCommandOnStandardErrorAndGoesOn) {
    ASSERT_NO_FATAL_FAILURE(StartDaemon({"--plugin-dir", VEXA_PLUGIN_DIR}));
    // 4294967296 is one above the largest uint32_t. The bytes FF FE are never valid UTF-8 and must
    // be stopped before libdbus sees them. "notify nonsense" is well formed for the program, so it
    // is the plug-in that refuses it. The blank line should cause no message.
    const std::string input =
        "bogus\n"
        "indicate FF:FF:FF:FF:FF:FF -1\n"
        "indicate FF:FF:FF:FF:FF:FF 4294967296\n"
        "indicate FF:FF:FF:FF:FF:FF\n"
        "notify\n"
        "notify \xff\xfe\n"
        "notify nonsense\n"
        "\n"
        "notify FF:FF:FF:FF:FF:FF\n"
        "quit\n";
    ProgramRun run = run_app({}, bus_->address(), input);
    EXPECT_EQ(
        run_mismatch(run, {0, "app: SendNotification of level 100% to FF:FF:FF:FF:FF:FF", ""}), "");
    // Each reason is searched for separately, so the test doesn't depend on the order of the
    // messages.
    for (const char* reason : {
             "vexa_demo_app: unknown command bogus (notify ADDRESS, indicate ADDRESS VALUE, "
             "quit)\n",
             "vexa_demo_app: indicate: VALUE -1 is not a number from 0 to 4294967295\n",
             "vexa_demo_app: indicate: VALUE 4294967296 is not a number from",
             "vexa_demo_app: indicate: wants ADDRESS VALUE\n",
             "vexa_demo_app: notify: wants ADDRESS\n",
             "vexa_demo_app: a command line that is not text, skipped\n",
             "vexa_demo_app: SendNotification failed: org.bluez.Error.",
         }) {
        EXPECT_NE(run.err.find(reason), std::string::npos) << reason << "\n" << run.err;
    }
    // Failures belong on standard error alone; a script reading the "app:" lines must not find
    // them there.
    EXPECT_EQ(run.out.find("failed"), std::string::npos) << run.out;
}

}  // namespace
